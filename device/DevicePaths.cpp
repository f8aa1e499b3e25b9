/*
 * Splits an entry path at its slashes, checks the components and joins them again.
 */
#include "device/DevicePaths.h"

#include <QStringList>

std::string DevicePathFromEntry(const QString& entryPath)
{
    if (entryPath.contains(QChar(u'\0'))) {
        return {};
    }
    const QStringList components = entryPath.split(u'/', Qt::SkipEmptyParts);
    for (const QString& component : components) {
        if (component == u"." || component == u"..") {
            return {};
        }
    }
    // "/Documents//a.txt" has two components and gives "Documents/a.txt"; a path of slashes alone
    // has none and gives "".
    const QByteArray utf8 = components.join(u'/').toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}
