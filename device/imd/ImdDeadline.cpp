// The call deadline of the binding.
//
// libimobiledevice 1.3.0 waits at most 30 seconds for a reply, but a send has no time limit: once the socket
// buffers are full (a link that stopped moving bytes, a device that stopped reading), a large AFC write blocks until
// the device goes away, and the TLS handshake of a session loops on its reads for as long as the socket stays open.
// A watched call therefore registers its socket here; a single watchdog thread retires the socket when the call is
// still running at its deadline, which ends every blocked send and receive on it. The caller then treats the
// connection as broken.
//
// The same thread retires the socket of a watched call whose device end is gone (the device was unplugged, its
// connection dropped). With libusbmuxd 2.0 a send on such a socket fails, but libusbmuxd 2.1.0 reports the failure
// of a send as a positive number, which libimobiledevice takes for success with nothing sent: its send loop would
// try again for ever. The retired socket ends that loop (see Retire).
#include "device/imd/ImdInternal.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/service.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultDeadline{imd::kCallDeadlineMs};
// The watchdog thread ends after this long without watched calls and starts again with the next one.
constexpr auto kWatchdogLinger = std::chrono::seconds(10);
// How often the watchdog looks whether the device end of a watched socket is gone.
constexpr auto kPeerCheckInterval = std::chrono::milliseconds(50);

// CORVANE_CALL_DEADLINE_MS shortens (or lengthens) the deadline of a whole process, for tests that run the program
// against a device that stops answering; anything but a number from 100 to 600000 keeps the default.
std::int64_t DeadlineFromEnvironment()
{
    const char* text = std::getenv("CORVANE_CALL_DEADLINE_MS");
    if (text == nullptr || *text == '\0') {
        return kDefaultDeadline.count();
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value >= 100 && value <= 600000 ? value : kDefaultDeadline.count();
}

std::atomic<std::int64_t> g_deadlineMs{DeadlineFromEnvironment()};

struct Watch
{
    int socket = -1;
    Clock::time_point deadline;
    bool expired = false; // the deadline passed (the socket is retired)
    bool dropped = false; // the device end was gone and the socket is retired
};

// Takes what is written to a retired socket and throws it away, until the socket's owner closes it.
void Discard(int sink)
{
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(sink, buffer, sizeof buffer);
        if (count > 0 || (count < 0 && errno == EINTR)) {
            continue;
        }
        break; // the owner closed the retired number (end of stream), or the pair broke
    }
    ::close(sink);
}

// Ends every use of socket for good. The shutdown wakes a send or receive blocked in the kernel. Then the number is
// given one end of a fresh socket pair whose other end reads end of stream at once and takes every write, which a
// thread of its own discards. That is an answer every layer above ends on: libusbmuxd's wait for a writable socket
// (select or poll, which a full local socket never passes, shut down or not) returns at once; a send succeeds, so no
// send loop goes round again, whatever libusbmuxd makes of a failed send (2.1.0 reports it as a positive number,
// which libimobiledevice takes for "nothing sent, try again"); the next receive gets end of stream, which
// libimobiledevice, OpenSSL and the TLS handshake report as a failure. A call retired this way therefore fails, and
// a send that still went out was sent into nothing: the caller treats the connection as broken. The socket behind
// the number is closed by the dup; the number stays its owner's to close, and closing it ends the discarding thread.
// Without a socket pair or thread the shutdown alone still ends every call blocked in the kernel.
void Retire(int socket)
{
    ::shutdown(socket, SHUT_RDWR);
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return;
    }
    ::shutdown(pair[1], SHUT_WR); // the retired number reads end of stream
    try {
        std::thread(Discard, pair[1]).detach();
    } catch (const std::system_error&) {
        ::close(pair[1]); // writes then fail with EPIPE
    }
    ::dup3(pair[0], socket, O_CLOEXEC);
    ::close(pair[0]);
}

// True when the other end of a watched socket is gone (closed or reset: no byte can be sent any more) and nothing it
// sent is left to read. A call on it can only fail; libusbmuxd 2.1.0 would make its sends loop instead. While bytes
// are left, a receive still reads them, and the deadline stays in charge.
bool PeerGone(int socket)
{
    pollfd entry{socket, 0, 0};
    if (::poll(&entry, 1, 0) != 1 || (entry.revents & (POLLHUP | POLLERR)) == 0) {
        return false;
    }
    int unread = 0;
    return ::ioctl(socket, FIONREAD, &unread) == 0 && unread == 0;
}

// True when the other end of a socket is gone or has stopped sending (closed, reset, or shut for writing).
bool PeerClosing(int socket)
{
    pollfd entry{socket, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

class Watchdog
{
public:
    std::uint64_t Add(int socket)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(g_deadlineMs.load());
        std::lock_guard guard(m_lock);
        const std::uint64_t id = ++m_nextId;
        m_watches.emplace(id, Watch{socket, deadline, false});
        if (!m_running) {
            m_running = true;
            std::thread([this] { Run(); }).detach();
        } else if (std::min(deadline, Clock::now() + kPeerCheckInterval) < m_wakeAt) {
            m_wake.notify_one(); // the thread sleeps until later than this watch needs a look
        }
        return id;
    }

    // Ends the watch and tells whether its deadline passed or its device end was gone (its socket then retired).
    Watch Remove(std::uint64_t id)
    {
        std::lock_guard guard(m_lock);
        const auto found = m_watches.find(id);
        if (found == m_watches.end()) {
            return Watch{};
        }
        const Watch watch = found->second;
        m_watches.erase(found);
        return watch;
    }

private:
    void Run()
    {
        std::unique_lock lock(m_lock);
        auto idleSince = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto& [id, watch] : m_watches) {
                if (watch.expired) {
                    continue;
                }
                // The owner removes the watch, under this lock, before it closes anything, so the number still names
                // the call's socket here.
                if (watch.deadline <= now) {
                    if (!watch.dropped) {
                        Retire(watch.socket);
                    }
                    watch.expired = true;
                    continue;
                }
                if (!watch.dropped && PeerGone(watch.socket)) {
                    Retire(watch.socket);
                    watch.dropped = true;
                }
                next =
                    std::min(next, watch.dropped ? watch.deadline : std::min(watch.deadline, now + kPeerCheckInterval));
            }
            if (!m_watches.empty()) {
                idleSince = now;
            } else if (now - idleSince >= kWatchdogLinger) {
                m_running = false;
                return;
            }
            m_wakeAt = next == Clock::time_point::max() ? now + kWatchdogLinger : next;
            m_wake.wait_until(lock, m_wakeAt);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<std::uint64_t, Watch> m_watches;
    std::uint64_t m_nextId = 0;
    bool m_running = false;
    Clock::time_point m_wakeAt = Clock::time_point::max();
};

Watchdog& TheWatchdog()
{
    // Never destroyed: the detached thread may still be waiting while the program exits.
    static Watchdog* const watchdog = new Watchdog;
    return *watchdog;
}

// A socket, or -1 for anything else.
int CheckedSocket(idevice_connection_t connection)
{
    int fd = -1;
    if (connection == nullptr || idevice_connection_get_fd(connection, &fd) != IDEVICE_E_SUCCESS || fd < 0) {
        return -1;
    }
    struct stat info
    {};
    return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) ? fd : -1;
}

// libimobiledevice gives no access to the connection under a client. In the version the build requires (checked
// when it is configured), every client object begins with the client it runs over - AFC, house_arrest,
// installation_proxy and lockdown over a (property-list) service client - and a service client begins with its
// connection. With another version nothing is found and no call is watched.
template <typename Client>
void* FirstMember(Client client)
{
#if CORVANE_IMD_CLIENT_LAYOUT
    return client == nullptr ? nullptr : *reinterpret_cast<void**>(client);
#else
    (void)client;
    return nullptr;
#endif
}

} // namespace

namespace imd {

CallDeadline::CallDeadline(int socket)
{
    if (socket >= 0) {
        m_id = TheWatchdog().Add(socket);
    }
}

CallDeadline::~CallDeadline()
{
    Finish();
}

bool CallDeadline::Finish()
{
    if (m_id != 0) {
        const Watch watch = TheWatchdog().Remove(m_id);
        m_expired = watch.expired || m_expired;
        m_dropped = watch.dropped || m_dropped;
        m_id = 0;
    }
    return m_expired;
}

bool CallDeadline::CutOff()
{
    Finish();
    return m_expired || m_dropped;
}

void RetireSocket(int socket)
{
    if (socket >= 0) {
        Retire(socket);
    }
}

bool SocketDropped(int socket)
{
    return socket >= 0 && PeerClosing(socket);
}

std::chrono::milliseconds CallDeadlineLength()
{
    return std::chrono::milliseconds(g_deadlineMs.load());
}

int ClientSocket(service_client_t client)
{
    return CheckedSocket(static_cast<idevice_connection_t>(FirstMember(client)));
}
int ClientSocket(afc_client_t client)
{
    return ClientSocket(static_cast<service_client_t>(FirstMember(client)));
}
int ClientSocket(house_arrest_client_t client)
{
    // house_arrest -> property-list service client -> service client
    return ClientSocket(static_cast<service_client_t>(FirstMember(FirstMember(client))));
}
int ClientSocket(instproxy_client_t client)
{
    return ClientSocket(static_cast<service_client_t>(FirstMember(FirstMember(client))));
}
int ClientSocket(lockdownd_client_t client)
{
    return ClientSocket(static_cast<service_client_t>(FirstMember(FirstMember(client))));
}

void SetCallDeadlineForTesting(std::chrono::milliseconds deadline)
{
    g_deadlineMs = deadline.count() > 0 ? deadline.count() : DeadlineFromEnvironment();
}

} // namespace imd
