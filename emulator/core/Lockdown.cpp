/*
 * Answers lockdown requests for a connection to an emulated device. handle parses a payload as a
 * property list and logs the result, while handleRequest picks the answer by the request's name
 * and returns an Outcome: a reply, an action such as closing or switching TLS, and the TLS context
 * when one is needed. Session id, host and TLS state belong to the LockdownSession; trust, values
 * and service ports belong to the Device. StartSession needs a host the device already knows, and
 * SetValue and StartService need a running session. No socket is touched here: the frame helpers
 * only convert between lengths and bytes.
 */
#include "emulator/core/Lockdown.h"

namespace emu {
namespace {

// Echoes the request name; callers add their own keys. A reply without an Error key is what handle
// logs as OK.
Plist Reply(const std::string& request)
{
    Plist reply(plist_new_dict());
    DictSetString(reply.get(), "Request", request);
    return reply;
}

Plist ErrorReply(const std::string& request, const std::string& error)
{
    Plist reply = Reply(request);
    DictSetString(reply.get(), "Error", error);
    return reply;
}

} // namespace

// Reads a big-endian length from four readable bytes: 00 00 01 2C gives 300. Each byte is widened
// to uint32_t first, because shifting a promoted int of 0x80 or more left by 24 would not fit a
// signed int.
uint32_t DecodeFrameLength(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

// The prefix counts only the XML, not itself: 300 bytes of XML make a frame of 304 bytes starting
// 00 00 01 2C.
std::string EncodeFrame(plist_t dict)
{
    const std::string xml = PlistToXml(dict);
    const auto n = static_cast<uint32_t>(xml.size());
    std::string out;
    out.reserve(4 + xml.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out += xml;
    return out;
}

bool IsKnownService(const std::string& service, bool jailbroken)
{
    return service == "com.apple.afc" || service == "com.apple.mobile.house_arrest" ||
           service == "com.apple.mobile.installation_proxy" || (jailbroken && service == "com.apple.afc2");
}

// True does not mean the start is refused, only that the lock and the escrow bag matter for this
// service; houseArrestRefusal decides.
bool RefusedWhileLocked(const std::string& service)
{
    return service == "com.apple.mobile.house_arrest";
}

namespace {

// True when a StartService request carries this device's escrow bag.
bool SendsEscrowBag(plist_t request, const Device& device)
{
    // An empty bag never matches, so it counts as a start without the bag even if the device's own
    // were empty.
    const std::optional<std::string> bag = DictData(request, "EscrowBag");
    return bag && !bag->empty() && *bag == device.escrowBag();
}

} // namespace

// Returns the error to answer with, or null when the service may start. The order of the checks
// matters: a configured fault comes before the real lock state, so it also shows on an unlocked
// device.
const char* LockdownSession::houseArrestRefusal(const std::string& service, plist_t request) const
{
    if (!RefusedWhileLocked(service)) {
        return nullptr;
    }
    // Presence and match are kept apart: a bag with the wrong bytes gives bag true but escrowed
    // false, so it meets the faults and boot check for bags and then the rules for a start without
    // one.
    const bool bag = DictData(request, "EscrowBag").has_value();
    const bool escrowed = SendsEscrowBag(request, m_device);
    const EscrowFault fault = m_device.escrowFault();
    const bool locked = m_device.passcodeLocked();
    // Stuck shares MissingValue with the fault of that name; the two differ only for starts
    // without a bag, handled below.
    if (bag && fault != EscrowFault::None) {
        return fault == EscrowFault::EscrowLocked ? "EscrowLocked" : "MissingValue";
    }
    if (bag && locked && !m_device.unlockedSinceBoot()) {
        // The escrow bag opens the data keys only once the device was unlocked since it started.
        return "MissingValue";
    }
    if (!escrowed && fault == EscrowFault::Stuck) {
        return "PasswordProtected"; // although the device says it is unlocked
    }
    if (!escrowed && locked && m_device.lockedStartRefused()) {
        // The device that opens no app's data without the host's escrow bag (the key bag it handed out at Pair).
        return "PasswordProtected";
    }
    return nullptr; // started; data protection decides per file (Device::protectionDenies)
}

// A Device holds a mutex and cannot be copied, so the session refers to the caller's object, which
// must outlive it.
LockdownSession::LockdownSession(Device& device, bool sessionTls, LogFn log)
    : m_device(device), m_sessionTls(sessionTls), m_log(std::move(log))
{}

// Input that is not a dict closes the connection without a reply, while a dict without a request
// name gets InvalidRequest and no close.
LockdownSession::Outcome LockdownSession::handle(const uint8_t* payload, size_t size)
{
    Outcome outcome;
    Plist request = ParsePlist(payload, size);
    if (!IsDict(request.get())) {
        if (m_log) {
            m_log("lockdown", "(malformed)", "", "closed");
        }
        outcome.action = Action::Close;
        return outcome;
    }
    const std::optional<std::string> name = DictString(request.get(), "Request");
    if (!name || name->empty()) {
        outcome.reply.reset(plist_new_dict());
        DictSetString(outcome.reply.get(), "Error", "InvalidRequest");
        if (m_log) {
            m_log("lockdown", "(no request)", "", "InvalidRequest");
        }
        return outcome;
    }
    outcome = handleRequest(request.get(), *name);
    if (m_log) {
        std::string argument;
        // Key wins over Service, and a domain goes in front: domain D with key K logs D:K, a whole
        // domain just D.
        if (auto key = DictString(request.get(), "Key")) {
            argument = *key;
        } else if (auto service = DictString(request.get(), "Service")) {
            argument = *service;
        }
        if (auto domain = DictString(request.get(), "Domain")) {
            argument = *domain + (argument.empty() ? "" : ":" + argument);
        }
        const std::string result =
            outcome.reply ? DictString(outcome.reply.get(), "Error").value_or(outcome.escrowed ? "OK+EscrowBag" : "OK")
                          : std::string("closed");
        m_log("lockdown", *name, argument, result);
    }
    return outcome;
}

LockdownSession::Outcome LockdownSession::handleRequest(plist_t request, const std::string& name)
{
    Outcome outcome;
    if (name == "QueryType") {
        outcome.reply = Reply(name);
        DictSetString(outcome.reply.get(), "Type", "com.apple.mobile.lockdown");
        return outcome;
    }
    if (name == "GetValue") {
        const std::string domain = DictString(request, "Domain").value_or("");
        const std::string key = DictString(request, "Key").value_or("");
        // A missing Domain or Key becomes an empty string, which value takes as the main domain or
        // the whole domain.
        Plist value = m_device.value(domain, key, inSession());
        if (!value) {
            outcome.reply = ErrorReply(name, "MissingValue");
        } else {
            outcome.reply = Reply(name);
            // The reply dict takes ownership of the node, so it is released here; otherwise it
            // would be freed twice.
            plist_dict_set_item(outcome.reply.get(), "Value", value.release());
        }
        if (!domain.empty()) {
            DictSetString(outcome.reply.get(), "Domain", domain);
        }
        if (!key.empty()) {
            DictSetString(outcome.reply.get(), "Key", key);
        }
        return outcome;
    }
    if (name == "SetValue" || name == "RemoveValue") {
        const std::string domain = DictString(request, "Domain").value_or("");
        const std::string key = DictString(request, "Key").value_or("");
        plist_t value = plist_dict_get_item(request, "Value");
        if (!inSession()) {
            outcome.reply = ErrorReply(name, "SessionInactive");
        } else if (key.empty()) {
            // RemoveValue is answered before the test for a value, since a removal carries none
            // and would report MissingValue instead. Only a string DeviceName in the main domain
            // gets through to setValue.
            outcome.reply = ErrorReply(name, "MissingKey");
        } else if (name == "RemoveValue") {
            outcome.reply = ErrorReply(name, "RemoveProhibited");
        } else if (!value) {
            outcome.reply = ErrorReply(name, "MissingValue");
        } else if (!domain.empty() || key != "DeviceName" || plist_get_node_type(value) != PLIST_STRING) {
            outcome.reply = ErrorReply(name, "SetProhibited");
        } else {
            m_device.setValue("", key, value);
            outcome.reply = Reply(name);
        }
        if (!domain.empty()) {
            DictSetString(outcome.reply.get(), "Domain", domain);
        }
        if (!key.empty()) {
            DictSetString(outcome.reply.get(), "Key", key);
        }
        return outcome;
    }
    if (name == "Pair") {
        plist_t record = plist_dict_get_item(request, "PairRecord");
        if (!IsDict(record)) {
            outcome.reply = ErrorReply(name, "MissingPairRecord");
            return outcome;
        }
        const std::string hostId = DictString(record, "HostID").value_or("");
        if (hostId.empty()) {
            outcome.reply = ErrorReply(name, "MissingHostID");
            return outcome;
        }
        // A known host skips the lock, the policy and rememberHost: it gets the escrow bag again
        // and its stored record stays as it was.
        if (!m_device.knowsHost(hostId)) {
            // Tested before the policy, so a locked device answers PasswordProtected even when the
            // policy is Denied.
            if (m_device.passcodeLocked()) {
                outcome.reply = ErrorReply(name, "PasswordProtected");
                return outcome;
            }
            switch (m_device.pairPolicy()) {
            case PairPolicy::Pending:
                outcome.reply = ErrorReply(name, "PairingDialogResponsePending");
                return outcome;
            case PairPolicy::Denied:
                outcome.reply = ErrorReply(name, "UserDeniedPairing");
                return outcome;
            case PairPolicy::Accept:
                break;
            }
            if (!m_device.rememberHost(record)) {
                outcome.reply = ErrorReply(name, "InvalidPairRecord");
                return outcome;
            }
        }
        outcome.reply = Reply(name);
        // The host sends this bag back when it starts house_arrest, where SendsEscrowBag compares
        // it.
        DictSetData(outcome.reply.get(), "EscrowBag", m_device.escrowBag());
        return outcome;
    }
    // Both make the same checks; Unpair also forgets the host, so a later StartSession with that
    // HostID gets InvalidHostID until it pairs again.
    if (name == "ValidatePair" || name == "Unpair") {
        plist_t record = plist_dict_get_item(request, "PairRecord");
        const std::string hostId = DictString(record, "HostID").value_or("");
        if (hostId.empty()) {
            outcome.reply = ErrorReply(name, "MissingHostID");
        } else if (!m_device.knowsHost(hostId)) {
            outcome.reply = ErrorReply(name, "InvalidHostID");
        } else {
            if (name == "Unpair") {
                m_device.forgetHost(hostId);
            }
            outcome.reply = Reply(name);
        }
        return outcome;
    }
    if (name == "StartSession") {
        const std::string hostId = DictString(request, "HostID").value_or("");
        if (inSession()) {
            outcome.reply = ErrorReply(name, "SessionActive");
            return outcome;
        }
        if (hostId.empty()) {
            outcome.reply = ErrorReply(name, "MissingHostID");
            return outcome;
        }
        if (!m_device.knowsHost(hostId)) {
            outcome.reply = ErrorReply(name, "InvalidHostID");
            return outcome;
        }
        if (m_sessionTls) {
            // Fetched before any session field is set, so a failure here leaves the connection
            // without a session.
            outcome.tlsContext = m_device.tlsContextFor(hostId);
            if (!outcome.tlsContext) {
                outcome.reply = ErrorReply(name, "InvalidHostID");
                return outcome;
            }
            outcome.action = Action::StartTls;
            m_tlsActive = true;
        }
        m_sessionId = RandomUuid();
        m_hostId = hostId;
        outcome.reply = Reply(name);
        DictSetString(outcome.reply.get(), "SessionID", m_sessionId);
        // The host learns from this flag whether TLS follows, so the reply must go out in the
        // clear before the handshake begins.
        plist_dict_set_item(outcome.reply.get(), "EnableSessionSSL", plist_new_bool(m_sessionTls));
        return outcome;
    }
    if (name == "StopSession") {
        const std::string sessionId = DictString(request, "SessionID").value_or("");
        if (!inSession()) {
            outcome.reply = ErrorReply(name, "SessionInactive");
            return outcome;
        }
        if (sessionId.empty()) {
            outcome.reply = ErrorReply(name, "MissingSessionID");
            return outcome;
        }
        if (sessionId != m_sessionId) {
            outcome.reply = ErrorReply(name, "InvalidSessionID");
            return outcome;
        }
        m_sessionId.clear();
        m_hostId.clear();
        // Only a session that started TLS asks to stop it; after a plain one the action is left
        // alone.
        if (m_tlsActive) {
            outcome.action = Action::StopTls;
            m_tlsActive = false;
        }
        outcome.reply = Reply(name);
        return outcome;
    }
    if (name == "StartService") {
        const std::optional<std::string> service = DictString(request, "Service");
        if (!service || service->empty()) {
            outcome.reply = ErrorReply(name, "MissingService");
            return outcome;
        }
        // Session, service name and lock are checked in this order, and a port is opened only once
        // all three pass.
        if (!inSession()) {
            outcome.reply = ErrorReply(name, "SessionInactive");
        } else if (!IsKnownService(*service, m_device.jailbroken())) {
            outcome.reply = ErrorReply(name, "InvalidService");
        } else if (const char* refusal = houseArrestRefusal(*service, request); refusal != nullptr) {
            outcome.reply = ErrorReply(name, refusal);
        } else {
            // The flag stays with the port, so the connection it admits can be treated as
            // escrowed. A bag sent for another service, such as com.apple.afc, is ignored.
            const bool escrowed = RefusedWhileLocked(*service) && SendsEscrowBag(request, m_device);
            const uint16_t port = m_device.openServicePort(*service, escrowed);
            if (port == 0) {
                outcome.reply = ErrorReply(name, "ServiceLimit");
            } else {
                outcome.reply = Reply(name);
                plist_dict_set_item(outcome.reply.get(), "Port", plist_new_uint(port));
                // Services run without TLS even when the session itself uses it.
                plist_dict_set_item(outcome.reply.get(), "EnableServiceSSL", plist_new_bool(0));
                // Makes handle log OK+EscrowBag instead of OK.
                outcome.escrowed = escrowed;
            }
        }
        DictSetString(outcome.reply.get(), "Service", *service);
        return outcome;
    }
    // Both a reply and a close: the host still gets its Success before the connection ends.
    if (name == "Goodbye") {
        outcome.reply = Reply(name);
        DictSetString(outcome.reply.get(), "Result", "Success");
        outcome.action = Action::Close;
        return outcome;
    }
    // An unknown request is only an error; the session and the connection carry on.
    outcome.reply = ErrorReply(name, "InvalidRequest");
    return outcome;
}

} // namespace emu
