#include "device/AppContainer.h"

#include "device/AfcFileSystem.h"
#include "device/DeviceCommon.h"

#include <vector>

namespace {

constexpr std::uint32_t kAfcIoTimeout = 5;
constexpr const char* kHouseArrestService = "com.apple.mobile.house_arrest";

// Receives exactly length bytes, however the peer's stream splits them.
bool ReceiveAll(ServiceHandle service, std::uint8_t* buffer, std::uint32_t length)
{
    std::uint32_t done = 0;
    while (done < length) {
        const std::int32_t got = Apple().ServiceReceive(service, buffer + done, length - done);
        // Zero means the peer closed and a negative count means failure, so a cut message is never
        // taken as whole. A count above the request is rejected too, because done would pass
        // length and the unsigned length - done would wrap.
        if (got <= 0 || static_cast<std::uint32_t>(got) > length - done) {
            return false;
        }
        done += static_cast<std::uint32_t>(got);
    }
    return true;
}

} // namespace

bool SendAll(ServiceHandle service, const void* bytes, std::uint32_t length)
{
    const auto* position = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t done = 0;
    // Each turn sends only what is left: if 4 of 10 bytes were taken, the next call starts at
    // offset 4 and offers 6. A length of 0 succeeds without a call.
    while (done < length) {
        const std::int32_t sent = Apple().ServiceSend(service, position + done, length - done);
        if (sent <= 0 || static_cast<std::uint32_t>(sent) > length - done) {
            return false;
        }
        done += static_cast<std::uint32_t>(sent);
    }
    return true;
}

bool SendPlistMessage(ServiceHandle service, AppleObject* dictionary)
{
    const AppleApi& api = Apple();
    ScopedObject data(api.CFPropertyListCreateXMLData(nullptr, dictionary));
    if (!data) {
        return false;
    }
    const AppleIndex length = api.CFDataGetLength(data.Get());
    const std::uint8_t* bytes = api.CFDataGetBytePtr(data.Get());
    // The header has only 32 bits for the length, so a larger body would be announced with a
    // truncated size.
    if (length <= 0 || length > 0xFFFFFFFF || bytes == nullptr) {
        return false;
    }
    const auto size = static_cast<std::uint32_t>(length);
    // Most significant byte first, whatever the host's byte order: a body of 300 bytes gives 0, 0,
    // 1, 44.
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(size >> 24),
                                    static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 8),
                                    static_cast<std::uint8_t>(size)};
    return SendAll(service, header, sizeof header) && SendAll(service, bytes, size);
}

AppleObject* ReceivePlistMessage(ServiceHandle service)
{
    std::uint8_t header[4] = {};
    if (!ReceiveAll(service, header, sizeof header)) {
        return nullptr;
    }
    // Each byte is widened to unsigned 32 bits before the shift, so a first byte of 0x80 or more
    // does not shift into the sign of an int.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // Checked before the allocation, since the length comes from the peer.
    if (length == 0 || length > kMaxPlistMessageBody) {
        return nullptr; // an empty body parses to nothing; an oversized one is no reply of this service
    }
    std::vector<std::uint8_t> body(length, 0);
    AppleObject* parsed = nullptr;
    if (ReceiveAll(service, body.data(), length)) {
        const AppleApi& api = Apple();
        ScopedObject data(api.CFDataCreate(nullptr, body.data(), static_cast<AppleIndex>(length)));
        if (data) {
            parsed = api.CFPropertyListCreateFromXMLData(nullptr, data.Get(), kApplePlistMutableContainers, nullptr);
        }
        // Callers look up keys in the result directly, so a valid property list of another type is
        // released here and reported as null.
        if (parsed != nullptr && !IsAppleDictionary(parsed)) {
            api.CFRelease(parsed);
            parsed = nullptr;
        }
    }
    WipeBytes(body.data(), body.size());
    return parsed;
}

bool AFCApplicationDirectory::OpenAppContainer(const char* bundleIdentifier, bool documentsOnly)
{
    std::lock_guard guard(m_lock);
    m_refused = false;
    m_locked = false;
    m_needsRestart = false;
    m_documentsOnly = documentsOnly;
    if (bundleIdentifier == nullptr) {
        m_refused = true;
        return false;
    }
    m_bundleIdentifier = bundleIdentifier;
    // A second open replaces the connection and the service this object held.
    CloseHandles();
    AppleStatus startStatus = 0;
    const ServiceHandle service = StartDeviceService(this, kHouseArrestService, &startStatus);
    if (service == -1) {
        SetServiceHandle(-1);
        // A locked device may refuse the service itself (with the escrow bag too while it was not unlocked since it
        // started): no app's data is opened until it is unlocked. A device that refuses so although it says it is
        // unlocked has to be restarted first.
        if (IsPasscodeLockedStatus(startStatus)) {
            m_locked = ReadPasscodeLock() != PasscodeLock::Unlocked;
            m_needsRestart = !m_locked;
        }
        return false;
    }
    const AppleApi& api = Apple();
    AppleObject* command = api.__CFStringMakeConstantString("Command");
    AppleObject* vendContainer = api.__CFStringMakeConstantString(documentsOnly ? "VendDocuments" : "VendContainer");
    AppleObject* identifier = api.__CFStringMakeConstantString("Identifier");
    AppleObject* status = api.__CFStringMakeConstantString("Status");
    AppleObject* complete = api.__CFStringMakeConstantString("Complete");
    ScopedObject bundle(api.CFStringCreateWithCString(nullptr, bundleIdentifier, kAppleEncodingUtf8));
    if (!bundle) {
        return false;
    }
    {
        ScopedObject request(api.CFDictionaryCreateMutable(nullptr, 2, nullptr, nullptr));
        if (!request) {
            return false;
        }
        api.CFDictionaryAddValue(request.Get(), command, vendContainer);
        api.CFDictionaryAddValue(request.Get(), identifier, bundle.Get());
        if (!SendPlistMessage(service, request.Get())) {
            return false;
        }
    }
    ScopedObject reply(ReceivePlistMessage(service));
    if (!reply) {
        return false;
    }
    AppleObject* replyStatus = api.CFDictionaryGetValue(reply.Get(), status);
    if (!IsAppleString(replyStatus) || api.CFStringCompare(replyStatus, complete, kAppleCompareCaseInsensitive) != 0) {
        m_refused = true; // house_arrest answered, and not with "Complete": no such app, or no container for it
        return false;
    }
    AfcConnection* connection = nullptr;
    if (api.AFCConnectionOpen(service, kAfcIoTimeout, &connection) != 0 || connection == nullptr) {
        return false;
    }
    m_afcConnection = connection;
    return true;
}
