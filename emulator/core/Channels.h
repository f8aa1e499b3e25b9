// Channel implementations (a plain socket is the services' FdChannel): a TLS session over a socket, and the cable
// between the host and the device (link faults: unplug after N bytes, throttle, stall).
#pragma once

#include "emulator/ServiceHost.h"
#include "emulator/core/Device.h"
#include "emulator/services/StreamChannels.h"

#include <openssl/ssl.h>

#include <chrono>
#include <functional>

namespace emu {

// TLS over a socket that the caller owns; the server handshake runs in accept().
class TlsChannel : public Channel
{
public:
    TlsChannel(SSL_CTX* ctx, int fd);
    ~TlsChannel() override;
    bool accept();
    // Ends TLS: true when both sides closed it and the connection goes on in the clear.
    bool shutdown();
    bool readExact(void* data, size_t size) override;
    bool writeAll(const void* data, size_t size) override;
    void close() override;

private:
    SSL* m_ssl = nullptr;
    int m_fd;
};

// Applies the device's link faults to the bytes that cross inner. onUnplug runs when the byte budget of
// an armed drop is used up (the caller detaches the device).
class LinkChannel : public Channel
{
public:
    LinkChannel(Channel& inner, LinkFaults& faults, std::function<void()> onUnplug);
    bool readExact(void* data, size_t size) override;
    bool writeAll(const void* data, size_t size) override;
    void close() override { m_inner->close(); }
    void setInner(Channel& inner) { m_inner = &inner; }

private:
    // Waits out a stall and the throttle for n bytes; returns how many of them may cross before an
    // armed drop fires (n when none), or -1 when the connection was cut.
    int64_t admit(size_t n);
    void unplug();

    Channel* m_inner;
    LinkFaults& m_faults;
    std::function<void()> m_onUnplug;
    uint64_t m_generation;
};

} // namespace emu
