/*
 * Sets up the application's translation and font, then builds the host on the stack and returns
 * its run's result as the exit status.
 */
#include "app/CTarrowApp.h"

#include "app/CTarrowDlg.h"
#include "app/DialogUnits.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool InstallChineseTranslation(QCoreApplication& app)
{
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Chinese, QLocale::China),
                          QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

CTarrowApp::CTarrowApp(int& argc, char** argv) : QApplication(argc, argv) {}

int CTarrowApp::InitInstance()
{
    // A missing translation is not fatal: the result is ignored and the run goes on with Qt's
    // built-in texts.
    InstallChineseTranslation(*this);
    setFont(DialogFont());
    CTarrowDlg host;
    host.SetSingleWindow(true);
    host.SetStopSignals(true);
    return host.RunHost();
}
