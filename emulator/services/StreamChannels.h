// Channels that are not tunnels of the transport: a connected socket or pipe descriptor (services hosted
// in-process, for tests and benchmarks) and a fixed byte string (feeding a service without any socket).
#pragma once

#include "emulator/ServiceHost.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// A blocking stream socket. Owns the descriptor when asked to.
class FdChannel : public Channel
{
public:
    explicit FdChannel(int fd, bool owns = true) : m_fd(fd), m_owns(owns) {}
    ~FdChannel() override;
    FdChannel(const FdChannel&) = delete;
    FdChannel& operator=(const FdChannel&) = delete;

    bool readExact(void* data, size_t size) override;
    bool writeAll(const void* data, size_t size) override;
    // Shuts the socket down both ways; the descriptor stays open until destruction.
    void close() override;

private:
    int m_fd;
    bool m_owns;
};

// Reads from a byte string given at construction; what is written is counted and, when asked, kept.
class MemoryChannel : public Channel
{
public:
    MemoryChannel(const uint8_t* data, size_t size, bool keepOutput = false)
        : m_data(data), m_size(size), m_keep(keepOutput)
    {}

    bool readExact(void* data, size_t size) override;
    bool writeAll(const void* data, size_t size) override;
    void close() override { m_closed = true; }

    bool closed() const { return m_closed; }
    uint64_t written() const { return m_written; }
    const std::string& output() const { return m_output; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_keep;
    bool m_closed = false;
    uint64_t m_written = 0;
    std::string m_output;
};

} // namespace emu
