#include "app/SingleWindow.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace {

constexpr int kAnswerLimitMs = 5000; // a window busy starting up still answers well within this
const QByteArray kRaise = "raise\n";
const QByteArray kRaised = "raised\n";

// Asks the window listening at socketPath to come to the front; true once it confirmed.
bool AskToRaise(const QString& socketPath)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kAnswerLimitMs) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(1000)) {
            socket.write(kRaise);
            socket.waitForBytesWritten(1000);
            QByteArray answer;
            while (!answer.contains('\n') && clock.elapsed() < kAnswerLimitMs &&
                   socket.state() == QLocalSocket::ConnectedState) {
                if (socket.waitForReadyRead(200)) {
                    answer += socket.readAll();
                }
            }
            return answer == kRaised;
        }
        // The open window holds the lock but may not listen yet (it is still starting).
        QThread::msleep(50);
    }
    return false;
}

} // namespace

SingleWindow::SingleWindow(QObject* parent) : QObject(parent) {}

SingleWindow::~SingleWindow() = default;

SingleWindow::Claim SingleWindow::ClaimWindow(const QString& executable, const QString& bundleIdentifier)
{
    const std::string key = executable.toStdString() + '\n' + bundleIdentifier.toStdString();
    const std::string lockPath = SaveLock::RuntimePath("window-", key, ".lock");
    const std::string socketPath = SaveLock::RuntimePath("window-", key, ".sock");
    switch (m_lock.AcquireFile(lockPath)) {
    case SaveLock::State::Held:
        Listen(socketPath);
        return Claim::First;
    case SaveLock::State::Busy:
        return AskToRaise(QString::fromStdString(socketPath)) ? Claim::Raised : Claim::Alone;
    case SaveLock::State::Failed:
        break;
    }
    return Claim::Alone;
}

void SingleWindow::Listen(const std::string& socketPath)
{
    const QString path = QString::fromStdString(socketPath);
    // Holding the lock, this is the only window of the copy: a socket file left by one that was killed goes.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        return; // later starts then open their own window after waiting for an answer
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->readAll().contains('\n')) {
                    return;
                }
                emit RaiseRequested();
                socket->write(kRaised);
                socket->flush();
                socket->disconnectFromServer();
            });
        }
    });
}
