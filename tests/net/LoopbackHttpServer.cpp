/*
 * Answers HTTP requests on the loopback interface from one background thread, one connection at a
 * time. Start opens a wake pipe and a listening socket, then launches Serve, which polls both and
 * hands accepted sockets to HandleConnection. That reads one request, records it under m_lock and
 * sends what the handler returns. Test threads follow progress through the recorded requests, and
 * the destructor writes to the pipe to end every wait before it joins the thread.
 */
#include "tests/net/LoopbackHttpServer.h"

#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kIdleMs = 15000; // a client that sends nothing for this long is dropped

bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

QByteArray reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

// Returns the first match. An absent header and one with an empty value both give an empty array;
// HasHeader tells them apart.
QByteArray CLoopbackHttpServer::Request::Header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

bool CLoopbackHttpServer::Request::HasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

CLoopbackHttpServer::CLoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) {}

CLoopbackHttpServer::~CLoopbackHttpServer()
{
    if (m_wakeFds[1] >= 0) {
        // The byte is never read, so the pipe stays readable and stops both the poll in Serve and
        // the one in ReadMore.
        const char stop = 's';
        (void)!::write(m_wakeFds[1], &stop, 1);
    }
    // Joined before any descriptor is closed, because the thread may still be using them. After
    // the join m_heldFds can be read without a lock.
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_heldFds)
        ::close(fd);
    for (int fd : {m_listenFd, m_wakeFds[0], m_wakeFds[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool CLoopbackHttpServer::Start()
{
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below fetches the number.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listenFd, 16) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        m_error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_port = ntohs(address.sin_port);
    // Started last, so the thread finds the sockets and port already set.
    m_thread = std::thread(&CLoopbackHttpServer::Serve, this);
    return true;
}

QString CLoopbackHttpServer::Address() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

std::vector<CLoopbackHttpServer::Request> CLoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

int CLoopbackHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_requests.size());
}

bool CLoopbackHttpServer::WaitForRequests(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The condition is tested before waiting, so requests recorded before the call count too.
    return m_arrived.wait_for(lock, timeout, [&] { return static_cast<int>(m_requests.size()) >= count; });
}

// Each line in extraHeaders must bring its own CRLF, since the blank line that ends the headers
// follows directly.
QByteArray CLoopbackHttpServer::Reply(int status, const QByteArray& body, const QByteArray& extraHeaders)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + extraHeaders +
           "\r\n" + body;
}

// For example, {} becomes xe30=.
QByteArray CLoopbackHttpServer::Envelope(const QByteArray& json)
{
    return 'x' + json.toBase64();
}

void CLoopbackHttpServer::Serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked first, so a stop wins over a waiting connection.
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                HandleConnection(fd);
        }
    }
}

// True means at least one byte was appended; false covers a closed peer, an error, the idle limit
// and a server stop.
bool CLoopbackHttpServer::ReadMore(int fd, QByteArray& buffer)
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, kIdleMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents != 0)
            return false;
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
        return true;
    }
}

void CLoopbackHttpServer::HandleConnection(int fd)
{
    Request request;
    QByteArray& raw = request.raw;
    bool complete = false;
    while (ReadMore(fd, raw)) {
        // Anything that does not start like a request line (a TLS handshake, say) is recorded and closed.
        if (!(raw[0] >= 'A' && raw[0] <= 'Z'))
            break;
        // Searches the whole buffer again after each read, so an end mark split between two reads
        // is still found.
        const qsizetype end = raw.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        const QList<QByteArray> lines = raw.left(end).split('\n');
        // value() yields an empty array for a missing part, so a short request line leaves fields
        // empty instead of indexing out of range.
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request.method = start.value(0);
        request.target = start.value(1);
        request.version = start.value(2);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = colon < 0 ? line : line.left(colon);
            const QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1).trimmed();
            request.headers.emplace_back(name, value);
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // With end at 100 and a length of 20, reading goes on until 124 bytes are in: headers,
        // four bytes of end mark, body.
        while (raw.size() < end + 4 + contentLength && ReadMore(fd, raw)) {
        }
        request.body = raw.mid(end + 4, contentLength);
        request.isHttp = true;
        // False when the client stopped before sending the whole body; the request is still
        // recorded but gets no reply.
        complete = request.body.size() == contentLength;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_requests.push_back(request);
    }
    m_arrived.notify_all();
    // Runs on the server thread with m_lock released, so a handler may call RequestCount without
    // deadlock. An empty reply means the connection is to be held open.
    const QByteArray reply = complete ? m_handler(request) : QByteArray();
    if (complete && reply.isEmpty()) {
        m_heldFds.push_back(fd); // never answered; closed when the server stops
        return;
    }
    if (!reply.isEmpty()) {
        sendAll(fd, reply);
        ::shutdown(fd, SHUT_WR);
        // Let the client read the reply and close first, so that the reply is not cut by a reset.
        QByteArray rest;
        // Ends when the client closes or goes idle, when the server stops, or once 1048576 bytes
        // have been discarded.
        while (ReadMore(fd, rest) && rest.size() < (1 << 20)) {
        }
    }
    ::close(fd);
}
