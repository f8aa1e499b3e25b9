// lockdownd on device port 62078: frames are a 4-byte big-endian length and a property list. The
// request handling is free of sockets: the connection loop feeds frames in and carries out the action
// each reply asks for (start or stop TLS, close).
#pragma once

#include "emulator/ServiceHost.h"
#include "emulator/core/Device.h"
#include "emulator/core/Plist.h"

#include <cstdint>
#include <string>

namespace emu {

constexpr uint16_t kLockdownPort = 62078;
// A lockdown message is a few kilobytes; anything beyond this closes the connection.
constexpr uint32_t kLockdownMaxFrame = 1u << 20;

uint32_t DecodeFrameLength(const uint8_t* bytes);
// 4-byte big-endian length + XML plist.
std::string EncodeFrame(plist_t dict);

// The services a device starts through lockdownd, and whether this device offers one.
bool IsKnownService(const std::string& service, bool jailbroken);
// The services whose start a locked device answers according to its lock and the escrow bag the device gave the
// host at Pair (house_arrest): see LockdownSession::houseArrestRefusal.
bool RefusedWhileLocked(const std::string& service);

class LockdownSession
{
public:
    enum class Action
    {
        None,
        StartTls, // send the reply in the clear, then run TLS as the server with tlsContext
        StopTls,  // send the reply in TLS, then leave TLS
        Close,    // send the reply (if any), then close
    };
    struct Outcome
    {
        Plist reply; // null: send nothing
        Action action = Action::None;
        SslCtxPtr tlsContext;
        bool escrowed = false; // a service started with the device's escrow bag (logged as "OK+EscrowBag")
    };

    // sessionTls: StartSession turns TLS on, as a real device does (false: plain debugging mode).
    LockdownSession(Device& device, bool sessionTls, LogFn log);

    // One request frame's payload. Malformed payloads answer an error or close.
    Outcome handle(const uint8_t* payload, size_t size);
    bool inSession() const { return !m_sessionId.empty(); }

private:
    Outcome handleRequest(plist_t request, const std::string& name);
    // The error a locked (or misbehaving) device answers to a start of service, or null when it starts.
    const char* houseArrestRefusal(const std::string& service, plist_t request) const;

    Device& m_device;
    bool m_sessionTls;
    LogFn m_log;
    std::string m_sessionId;
    std::string m_hostId;
    bool m_tlsActive = false;
};

} // namespace emu
