// The application: Chinese texts for the standard buttons, the dialog font, and the host's run.
#pragma once

#include <QApplication>

class CTarrowApp : public QApplication
{
    Q_OBJECT

public:
    CTarrowApp(int& argc, char** argv);

    // Runs the program inside the host and returns the exit status.
    int InitInstance();
};

// Loads Qt's own Chinese translation (the box buttons read 确定, 是, 否) into the application. False when the
// translation is not installed.
bool InstallChineseTranslation(QCoreApplication& app);
