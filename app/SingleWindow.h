// One window per copy of the program (its executable and the game it carries), for this user: the first start holds
// a lock and listens on a local socket in the runtime folder; a later start finds the lock taken, asks the open
// window to come to the front, and ends. The command line does not take part.
#pragma once

#include "ops/SaveLock.h"

#include <QObject>
#include <QString>

class QLocalServer;

class SingleWindow : public QObject
{
    Q_OBJECT

public:
    explicit SingleWindow(QObject* parent = nullptr);
    ~SingleWindow() override;

    enum class Claim
    {
        First,  // this start opens the copy's window; RaiseRequested tells when a later start asks for it
        Raised, // the copy's window is open in another process, which confirmed it came to the front
        Alone,  // the claim could not be settled (no runtime folder, the open window does not answer): open anyway
    };
    Claim ClaimWindow(const QString& executable, const QString& bundleIdentifier);

signals:
    void RaiseRequested();

private:
    void Listen(const std::string& socketPath);

    SaveLock m_lock;
    QLocalServer* m_server = nullptr;
};
