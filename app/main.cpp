// Start-up check of a game copy: reads the save package appended to this executable and its configuration.
// On failure it prints the refusal text and ends with a non-zero status; otherwise it prints the game's name
// and version. The window takes over this file later.
#include "package/SavePackage.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

QString configText(CJson* config, const QString& group, const QString& member)
{
    CJson* node = config ? config->FindChild(group) : nullptr;
    node = node ? node->FindChild(member) : nullptr;
    return node ? node->GetValue() : QString();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CPackageHolder host;
    if (!LoadConfiguration(&host)) {
        std::fprintf(stderr, "%s\n", ToAnsi(QStringLiteral("程序校验异常,请重新下载")).constData());
        return 1;
    }
    const QString name = configText(host.m_pConfig, QStringLiteral("GAME"), QStringLiteral("NAME"));
    const QString version = configText(host.m_pConfig, QStringLiteral("GAME"), QStringLiteral("VERSION"));
    std::printf("%s %s\n", ToAnsi(name).constData(), ToAnsi(version).constData());
    return 0;
}
