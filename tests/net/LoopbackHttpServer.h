// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the info service tests. It records
// every request as it arrived and answers each with the bytes its handler gives. Connections are served one after
// another on the server's thread; one whose handler gives nothing stays open unanswered while the next ones are
// served, until the server stops.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class CLoopbackHttpServer
{
public:
    struct Request
    {
        QByteArray raw; // bytes as received (for a request that is not HTTP, what arrived before it was closed)
        bool isHttp = false;
        QByteArray method;
        QByteArray target;
        QByteArray version;
        std::vector<std::pair<QByteArray, QByteArray>> headers; // in order, names as sent
        QByteArray body;

        // Value of the first header of that name (case-insensitive); hasHeader tells an empty one from none.
        QByteArray Header(const QByteArray& name) const;
        bool HasHeader(const QByteArray& name) const;
    };
    // Gives the whole reply (status line, headers, body) for a request. An empty result leaves the
    // connection open without an answer until the server stops.
    using Handler = std::function<QByteArray(const Request&)>;

    explicit CLoopbackHttpServer(Handler handler);
    ~CLoopbackHttpServer();
    CLoopbackHttpServer(const CLoopbackHttpServer&) = delete;
    CLoopbackHttpServer& operator=(const CLoopbackHttpServer&) = delete;

    // Binds and starts serving; false (with the reason in Error()) when the socket cannot be set up.
    bool Start();
    QString Error() const { return m_error; }
    // "http://127.0.0.1:<port>"
    QString Address() const;
    quint16 Port() const { return m_port; }

    std::vector<Request> Requests() const;
    int RequestCount() const;
    // Waits until at least `count` requests arrived.
    bool WaitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // A complete reply with Content-Length and "Connection: close"; extraHeaders are whole lines with CR LF.
    static QByteArray Reply(int status, const QByteArray& body, const QByteArray& extraHeaders = QByteArray());
    // The info service's envelope: one leading character, then Base64 of the JSON text's bytes.
    static QByteArray Envelope(const QByteArray& json);

private:
    void Serve();
    void HandleConnection(int fd);
    // Reads more bytes into buffer; false on end of stream, error, stop or after the idle time.
    bool ReadMore(int fd, QByteArray& buffer);

    Handler m_handler;
    QString m_error;
    quint16 m_port = 0;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    std::thread m_thread;
    std::vector<int> m_heldFds; // server thread only

    mutable std::mutex m_lock;
    mutable std::condition_variable m_arrived;
    std::vector<Request> m_requests; // guarded by m_lock
};
