#include "emulator/core/Channels.h"

#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace emu {

TlsChannel::TlsChannel(SSL_CTX* ctx, int fd) : m_fd(fd)
{
    m_ssl = SSL_new(ctx);
    if (m_ssl) {
        SSL_set_fd(m_ssl, fd);
    }
}

// SSL_set_fd leaves the descriptor open when the SSL object is freed, so the caller still has to
// close it.
TlsChannel::~TlsChannel()
{
    SSL_free(m_ssl);
    ERR_clear_error();
}

bool TlsChannel::accept()
{
    const bool ok = m_ssl && SSL_accept(m_ssl) == 1;
    ERR_clear_error();
    return ok;
}

bool TlsChannel::shutdown()
{
    // Sends our close_notify, then takes the peer's, so that the connection continues in the clear. A
    // host that closes the socket instead (libimobiledevice 1.3.0 after StopSession) ends the connection.
    int result = m_ssl ? SSL_shutdown(m_ssl) : -1;
    // 0 means that our close_notify is out but the peer's has not been seen; the second call waits
    // for it and gives 1 when it arrives.
    if (result == 0) {
        result = SSL_shutdown(m_ssl);
    }
    ERR_clear_error();
    return result == 1;
}

bool TlsChannel::readExact(void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        size_t got = 0;
        if (SSL_read_ex(m_ssl, p, size, &got) != 1) {
            ERR_clear_error();
            return false;
        }
        p += got;
        size -= got;
    }
    return true;
}

bool TlsChannel::writeAll(const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        size_t sent = 0;
        if (SSL_write_ex(m_ssl, p, size, &sent) != 1) {
            ERR_clear_error();
            return false;
        }
        p += sent;
        size -= sent;
    }
    return true;
}

void TlsChannel::close()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

namespace {

// The credit an idle throttled link keeps (37 KB at USB 2.0 speed, about half a slice).
constexpr std::chrono::milliseconds kLinkSlack{1};

} // namespace

LinkChannel::LinkChannel(Channel& inner, LinkFaults& faults, std::function<void()> onUnplug)
    : m_inner(&inner), m_faults(faults), m_onUnplug(std::move(onUnplug)), m_generation(faults.cutGeneration.load())
{}

int64_t LinkChannel::admit(size_t n)
{
    if (m_faults.stalled.load()) {
        std::unique_lock lock(m_faults.mutex);
        m_faults.stallChanged.wait(
            lock, [&] { return !m_faults.stalled.load() || m_faults.cutGeneration.load() != m_generation; });
    }
    if (m_faults.cutGeneration.load() != m_generation) {
        return -1;
    }
    const uint64_t rate = m_faults.throttleBytesPerSecond.load();
    if (rate > 0) {
        std::chrono::steady_clock::time_point until;
        {
            // Every tunnel of the device takes its turn on one link. A link left idle keeps no credit beyond
            // kLinkSlack: enough that the lateness of the pacing sleep itself is not lost on every slice, too little
            // to let a burst pass.
            std::lock_guard lock(m_faults.mutex);
            const auto now = std::chrono::steady_clock::now();
            m_faults.linkFree = std::max(m_faults.linkFree, now - kLinkSlack) +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
            until = m_faults.linkFree;
        }
        std::this_thread::sleep_until(until);
    }
    std::lock_guard lock(m_faults.mutex);
    const int64_t left = m_faults.dropAfterBytes.load();
    if (left < 0) {
        return static_cast<int64_t>(n);
    }
    const int64_t allowed = std::min<int64_t>(left, static_cast<int64_t>(n));
    m_faults.dropAfterBytes.store(left - allowed);
    return allowed;
}

// Disarms the drop first, so that a later connection does not meet a used-up budget. The lock is
// released before the callback runs, because Device::cutConnections takes the link mutex itself.
void LinkChannel::unplug()
{
    {
        std::lock_guard lock(m_faults.mutex);
        m_faults.dropAfterBytes.store(-1);
    }
    if (m_onUnplug) {
        m_onUnplug();
    }
    m_inner->close();
}

// Bytes move in slices so that a throttle paces evenly and a drop cuts at the exact byte.
constexpr size_t kSlice = 64 * 1024;

bool LinkChannel::readExact(void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const size_t want = std::min(size, kSlice);
        const int64_t allowed = admit(want);
        if (allowed < 0) {
            return false;
        }
        if (allowed > 0 && !m_inner->readExact(p, static_cast<size_t>(allowed))) {
            return false;
        }
        if (static_cast<size_t>(allowed) < want) {
            unplug();
            return false;
        }
        p += want;
        size -= want;
    }
    return true;
}

bool LinkChannel::writeAll(const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const size_t want = std::min(size, kSlice);
        const int64_t allowed = admit(want);
        if (allowed < 0) {
            return false;
        }
        if (allowed > 0 && !m_inner->writeAll(p, static_cast<size_t>(allowed))) {
            return false;
        }
        if (static_cast<size_t>(allowed) < want) {
            unplug();
            return false;
        }
        p += want;
        size -= want;
    }
    return true;
}

} // namespace emu
