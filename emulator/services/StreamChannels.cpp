/*
 * Moves exact byte counts over a descriptor or a memory buffer, reporting each transfer as
 * complete or failed. Descriptor transfers loop over partial results, while the memory variant
 * advances a read position and counts its output.
 */
#include "emulator/services/StreamChannels.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace emu {

FdChannel::~FdChannel()
{
    if (m_owns && m_fd >= 0) {
        ::close(m_fd);
    }
}

bool FdChannel::readExact(void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(m_fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of stream; a partly filled buffer still counts as failure.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FdChannel::writeAll(const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(m_fd, p, size, MSG_NOSIGNAL);
        // Pipes reject send, so they go through write and then share the checks below.
        if (n < 0 && errno == ENOTSOCK) {
            n = ::write(m_fd, p, size);
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void FdChannel::close()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

bool MemoryChannel::readExact(void* data, size_t size)
{
    // m_pos never passes m_size, so the subtraction cannot wrap. With 10 bytes and m_pos at 8, a
    // read of 4 fails and discards the last 2.
    if (m_closed || size > m_size - m_pos) {
        m_pos = m_size;
        return false;
    }
    if (size > 0) {
        std::memcpy(data, m_data + m_pos, size);
    }
    m_pos += size;
    return true;
}

bool MemoryChannel::writeAll(const void* data, size_t size)
{
    if (m_closed) {
        return false;
    }
    m_written += size;
    if (m_keep) {
        m_output.append(static_cast<const char*>(data), size);
    }
    return true;
}

} // namespace emu
