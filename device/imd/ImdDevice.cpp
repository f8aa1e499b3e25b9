// Devices of the binding: notification over libusbmuxd, reference-counted device objects, the lockdown connection
// with the pairing checks and sessions, values, service start and the application lookup.
//
// The binding never pairs. libimobiledevice's handshake helper pairs by itself when no pair record exists, so it is
// not used: the connection is a plain lockdown client, the pairing checks read the pair record through usbmuxd, and
// a session is started with that record's HostID. A host without a record is reported as not paired.
//
// A device object keeps its lockdown connection, and the session on it, from one use to the next: a connect finds
// the connection still open (unless it idled too long or was stopped) and the pairing checks and the session start
// then answer at once, without asking usbmuxd or the device again. Services are started inside that one session.
// The pair record is read once per connection and shared by the pairing checks and the session start.
#include "compat/PlistCompat.h"
#include "device/imd/ImdInternal.h"

#include <libimobiledevice/installation_proxy.h>
#include <usbmuxd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* kLabel = "corvane";
// The service that vends an app's container; its start carries the escrow bag.
constexpr std::string_view kHouseArrestService = "com.apple.mobile.house_arrest";
// lockdownd drops a connection that idles for about 10 seconds; a connection unused for longer than this is
// replaced instead of reused.
constexpr auto kLockdownIdleLimit = std::chrono::seconds(7);

std::atomic<std::int64_t> g_liveDevices{0};

// ---- pair records ------------------------------------------------------------------------------------------------

struct PairRecord
{
    PairRecord() = default;
    PairRecord(const PairRecord&) = delete;
    PairRecord& operator=(const PairRecord&) = delete;
    ~PairRecord()
    {
        if (node != nullptr) {
            plist_free(node);
        }
    }
    std::optional<std::string> Text(const char* key) const
    {
        plist_t item = plist_dict_get_item(node, key);
        if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) {
            return std::nullopt;
        }
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(item, &length);
        return std::string(text, length);
    }
    // Certificates are PEM, stored as data.
    std::optional<std::string> Pem(const char* key) const
    {
        plist_t item = plist_dict_get_item(node, key);
        if (item == nullptr) {
            return std::nullopt;
        }
        std::uint64_t length = 0;
        const char* bytes = plist_get_node_type(item) == PLIST_DATA     ? plist_get_data_ptr(item, &length)
                            : plist_get_node_type(item) == PLIST_STRING ? plist_get_string_ptr(item, &length)
                                                                        : nullptr;
        if (bytes == nullptr || length == 0) {
            return std::nullopt;
        }
        return std::string(bytes, length);
    }

    plist_t node = nullptr;
};

// Reads this host's pair record for the device from usbmuxd. Never creates one.
AppleStatus ReadPairRecord(const std::string& udid, PairRecord& record)
{
    char* data = nullptr;
    std::uint32_t size = 0;
    const int result = usbmuxd_read_pair_record(udid.c_str(), &data, &size);
    if (result < 0 || data == nullptr || size == 0) {
        std::free(data);
        return imd::kStatusNotPaired;
    }
    record.node = corvane::PlistFromXmlOrBinary(data, size);
    std::free(data);
    if (record.node == nullptr || plist_get_node_type(record.node) != PLIST_DICT) {
        return imd::kStatusNotPaired;
    }
    return 0;
}

} // namespace

struct AppleDevice
{
    AppleDevice(std::string u, std::uint32_t h) : udid(std::move(u)), muxHandle(h) { ++g_liveDevices; }
    ~AppleDevice()
    {
        --g_liveDevices;
        DropLockdown();
        if (idevice != nullptr) {
            idevice_free(idevice);
        }
    }

    // Closes the lockdown connection without waiting for the device. Freeing the client says goodbye to a session
    // still running on it, and on a link that stopped moving bytes that would wait (or, over TLS, spin) again; so
    // when a session runs or the device stopped answering, the connection is cut first and the goodbye fails at once
    // (the device ends a session whose connection closed). A session is ended politely by StopSession beforehand.
    // A connection whose device end is gone is cut too: the goodbye could not be answered, and over libusbmuxd
    // 2.1.0 its send would loop for ever.
    void DropLockdown()
    {
        if (lockdown != nullptr) {
            const int socket = imd::ClientSocket(lockdown);
            if (silent || inSession || imd::SocketDropped(socket)) {
                imd::RetireSocket(socket);
            }
            lockdownd_client_free(lockdown);
            lockdown = nullptr;
        }
        inSession = false;
        sessionId.clear();
        pairRecord.reset();
    }

    std::atomic<std::int32_t> refs{1};
    const std::string udid;
    const std::uint32_t muxHandle;
    std::atomic<bool> gone{false};
    // A call on the device ran into the call deadline: every further call fails at once (until reset).
    std::atomic<bool> silent{false};

    // Guards everything below: the calls on one device are serialised.
    std::mutex lock;
    idevice_t idevice = nullptr;
    lockdownd_client_t lockdown = nullptr;
    bool inSession = false;
    bool reusable = false; // a connection is reused only until a session on it has been stopped
    std::string sessionId;
    std::chrono::steady_clock::time_point lastUse{};
    // The pair record read for the open lockdown connection (null: not read yet); dropped with the connection.
    std::shared_ptr<const PairRecord> pairRecord;
};

struct AppleSubscription
{
    DeviceNotificationCallback callback = nullptr;
    void* context = nullptr;
    usbmuxd_subscription_context_t mux = nullptr;
    std::mutex lock; // guards devices and closing
    std::map<std::uint32_t, AppleDevice*> devices;
    bool closing = false;
};

namespace {

// ---- device objects ----------------------------------------------------------------------------------------------

AppleDevice* DeviceRetain(AppleDevice* device)
{
    if (device != nullptr) {
        device->refs.fetch_add(1, std::memory_order_relaxed);
    }
    return device;
}

void DeviceRelease(AppleDevice* device)
{
    if (device != nullptr && device->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete device;
    }
}

bool IsTransportError(lockdownd_error_t error)
{
    switch (error) {
    case LOCKDOWN_E_MUX_ERROR:
    case LOCKDOWN_E_SSL_ERROR:
    case LOCKDOWN_E_RECEIVE_TIMEOUT:
    case LOCKDOWN_E_PLIST_ERROR:
    case LOCKDOWN_E_UNKNOWN_ERROR:
        return true;
    default:
        return false;
    }
}

// After a lockdown call: a failed transport leaves the connection unusable, so drop it; the next connect makes a
// new one. A request that got no answer in time (the deadline ended it, or the library gave up waiting) means the
// device stopped answering.
AppleStatus AfterLockdownCall(AppleDevice* device, lockdownd_error_t error)
{
    if (error == LOCKDOWN_E_RECEIVE_TIMEOUT) {
        device->silent = true;
    }
    if (error != LOCKDOWN_E_SUCCESS && IsTransportError(error)) {
        device->DropLockdown();
    } else {
        device->lastUse = std::chrono::steady_clock::now();
    }
    return error == LOCKDOWN_E_RECEIVE_TIMEOUT ? imd::kStatusTimedOut : imd::LockdownStatus(error);
}

// Runs a request on the device's lockdown connection under the call deadline (a session's TLS handshake has no time
// limit of its own). A request the deadline ended counts as timed out, whatever it reported.
template <typename Call>
lockdownd_error_t Watched(AppleDevice* device, Call&& call)
{
    imd::CallDeadline deadline(imd::ClientSocket(device->lockdown));
    const lockdownd_error_t error = call();
    if (deadline.Finish()) {
        device->silent = true;
        return LOCKDOWN_E_RECEIVE_TIMEOUT;
    }
    return error;
}

// Under the device's lock: a device that stopped answering is not asked again (the lockdown connection, when one is
// left, is dropped without a goodbye).
AppleStatus RefuseWhenSilent(AppleDevice* device)
{
    if (!device->silent) {
        return 0;
    }
    device->DropLockdown();
    return imd::kStatusTimedOut;
}

std::int32_t IsSilent(AppleDevice* device)
{
    return device != nullptr && device->silent ? 1 : 0;
}

void ResetSilence(AppleDevice* device)
{
    if (device != nullptr) {
        device->silent = false;
    }
}

AppleStatus Connect(AppleDevice* device)
{
    if (device == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(device->lock);
    if (device->gone) {
        return imd::kStatusDeviceGone;
    }
    if (device->silent) {
        device->DropLockdown();
        return imd::kStatusTimedOut;
    }
    if (device->lockdown != nullptr) {
        // The open connection, with its session, serves again; one that idled too long is replaced (the device may
        // have dropped it already, so its session is not waited for).
        if (device->reusable && std::chrono::steady_clock::now() - device->lastUse < kLockdownIdleLimit) {
            return 0;
        }
        device->DropLockdown();
    }
    if (device->idevice == nullptr) {
        const idevice_error_t error =
            idevice_new_with_options(&device->idevice, device->udid.c_str(), IDEVICE_LOOKUP_USBMUX);
        if (error != IDEVICE_E_SUCCESS) {
            device->idevice = nullptr;
            return imd::FromNegative(imd::kDomainIdevice, error);
        }
    }
    const lockdownd_error_t error = lockdownd_client_new(device->idevice, &device->lockdown, kLabel);
    if (error != LOCKDOWN_E_SUCCESS) {
        device->lockdown = nullptr;
        return imd::LockdownStatus(error);
    }
    imd::MarkSocketsCloseOnExec(); // the lockdown connection (and the event socket, made by now)
    device->lastUse = std::chrono::steady_clock::now();
    device->reusable = true;
    return 0;
}

// Under the device's lock: the pair record for the open lockdown connection, read from usbmuxd the first time and
// kept with the connection; without a connection it is read each time. Null when the host holds no usable record.
std::shared_ptr<const PairRecord> CurrentPairRecord(AppleDevice* device)
{
    if (device->lockdown != nullptr && device->pairRecord != nullptr) {
        return device->pairRecord;
    }
    auto record = std::make_shared<PairRecord>();
    if (ReadPairRecord(device->udid, *record) != 0) {
        return nullptr;
    }
    if (device->lockdown != nullptr) {
        device->pairRecord = record;
    }
    return record;
}

std::int32_t IsPaired(AppleDevice* device)
{
    if (device == nullptr) {
        return 0;
    }
    std::lock_guard guard(device->lock);
    const std::shared_ptr<const PairRecord> record = CurrentPairRecord(device);
    return record != nullptr && record->Text("HostID").has_value() ? 1 : 0;
}

AppleStatus ValidatePairing(AppleDevice* device)
{
    if (device == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(device->lock);
    if (AppleStatus status = RefuseWhenSilent(device); status != 0) {
        return status;
    }
    if (device->lockdown == nullptr) {
        return imd::kStatusNotConnected;
    }
    if (device->inSession) {
        return 0; // the device accepted the record when it started the session running on this connection
    }
    const std::shared_ptr<const PairRecord> record = CurrentPairRecord(device);
    if (record == nullptr) {
        return imd::kStatusNotPaired;
    }
    lockdownd_pair_record external{};
    const auto hostId = record->Text("HostID");
    const auto systemBuid = record->Text("SystemBUID");
    const auto deviceCertificate = record->Pem("DeviceCertificate");
    const auto hostCertificate = record->Pem("HostCertificate");
    const auto rootCertificate = record->Pem("RootCertificate");
    if (!hostId || !systemBuid || !deviceCertificate || !hostCertificate || !rootCertificate) {
        return imd::kStatusNotPaired;
    }
    // Devices before iOS 7 expect the record to be validated explicitly; later ones accept or refuse the record
    // when the session starts, which is where their refusal shows.
    plist_t version = nullptr;
    lockdownd_error_t error =
        Watched(device, [&] { return lockdownd_get_value(device->lockdown, nullptr, "ProductVersion", &version); });
    if (error != LOCKDOWN_E_SUCCESS) {
        if (version != nullptr) {
            plist_free(version);
        }
        return AfterLockdownCall(device, error);
    }
    int major = 0;
    if (plist_get_node_type(version) == PLIST_STRING) {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(version, &length);
        major = std::atoi(std::string(text, length).c_str());
    }
    plist_free(version);
    if (major >= 7) {
        device->lastUse = std::chrono::steady_clock::now();
        return 0;
    }
    // An explicit record: libimobiledevice then neither generates nor stores one.
    std::string host = *hostId, buid = *systemBuid, dev = *deviceCertificate, hcert = *hostCertificate,
                root = *rootCertificate;
    external.host_id = host.data();
    external.system_buid = buid.data();
    external.device_certificate = dev.data();
    external.host_certificate = hcert.data();
    external.root_certificate = root.data();
    error = Watched(device, [&] { return lockdownd_validate_pair(device->lockdown, &external); });
    return AfterLockdownCall(device, error);
}

// libusbmuxd leaves its sockets non-blocking. libimobiledevice 1.3.0 runs a session's TLS handshake straight on the
// socket and, each time a read finds nothing yet, sleeps 100 ms before it tries again: every session would pay that
// for each round trip of the handshake. While the socket blocks, the handshake's reads wait for the device's answer
// instead. The call deadline still ends such a wait (it cuts the socket off, which ends a blocked read at once).
class BlockingSocket
{
public:
    explicit BlockingSocket(int socket) : m_socket(socket)
    {
        m_flags = m_socket >= 0 ? ::fcntl(m_socket, F_GETFL) : -1;
        if (m_flags >= 0 && (m_flags & O_NONBLOCK) != 0) {
            ::fcntl(m_socket, F_SETFL, m_flags & ~O_NONBLOCK);
        }
    }
    ~BlockingSocket()
    {
        if (m_flags >= 0 && (m_flags & O_NONBLOCK) != 0) {
            ::fcntl(m_socket, F_SETFL, m_flags); // the library's other reads and writes expect it as it was
        }
    }
    BlockingSocket(const BlockingSocket&) = delete;
    BlockingSocket& operator=(const BlockingSocket&) = delete;

private:
    int m_socket;
    int m_flags = -1;
};

AppleStatus StartSession(AppleDevice* device)
{
    if (device == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(device->lock);
    if (AppleStatus status = RefuseWhenSilent(device); status != 0) {
        return status;
    }
    if (device->lockdown == nullptr) {
        return imd::kStatusNotConnected;
    }
    if (device->inSession) {
        return 0;
    }
    const std::shared_ptr<const PairRecord> record = CurrentPairRecord(device);
    if (record == nullptr) {
        return imd::kStatusNotPaired;
    }
    const auto hostId = record->Text("HostID");
    if (!hostId) {
        return imd::kStatusNotPaired;
    }
    char* sessionId = nullptr;
    int ssl = 0;
    const lockdownd_error_t error = Watched(device, [&] {
        BlockingSocket blocking(imd::ClientSocket(device->lockdown));
        return lockdownd_start_session(device->lockdown, hostId->c_str(), &sessionId, &ssl);
    });
    if (error == LOCKDOWN_E_SUCCESS) {
        device->inSession = true;
        device->sessionId = sessionId != nullptr ? sessionId : "";
    }
    std::free(sessionId);
    // A TLS failure after the plain-text reply leaves the stream unusable: the connection is dropped.
    return AfterLockdownCall(device, error);
}

// Under the device's lock, with a session running on a connection: ends the session with the device.
AppleStatus EndSession(AppleDevice* device)
{
    device->reusable = false; // the next connect starts afresh, as after a disconnect
    const std::string sessionId = device->sessionId;
    const lockdownd_error_t error =
        Watched(device, [&] { return lockdownd_stop_session(device->lockdown, sessionId.c_str()); });
    if (error == LOCKDOWN_E_SUCCESS || !IsTransportError(error)) {
        device->inSession = false; // the device answered: the session is over on both sides
        device->sessionId.clear();
    }
    // Without an answer the library still holds the session; dropping the connection then cuts it off first.
    return AfterLockdownCall(device, error);
}

AppleStatus StopSession(AppleDevice* device)
{
    if (device == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(device->lock);
    if (AppleStatus status = RefuseWhenSilent(device); status != 0) {
        return status;
    }
    if (device->lockdown == nullptr) {
        return imd::kStatusNotConnected;
    }
    if (!device->inSession) {
        return imd::kStatusNoSession;
    }
    return EndSession(device);
}

AppleStatus Disconnect(AppleDevice* device)
{
    if (device == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(device->lock);
    if (device->lockdown != nullptr && device->inSession && !device->silent && !device->gone) {
        EndSession(device); // a goodbye the device answers; a link that stopped moving bytes ends at the deadline
    }
    device->DropLockdown();
    return 0;
}

AppleObject* CopyDeviceIdentifier(AppleDevice* device)
{
    return device != nullptr ? imd::NewString(device->udid) : nullptr;
}

AppleObject* CopyValue(AppleDevice* device, AppleObject* domain, AppleObject* key)
{
    if (device == nullptr) {
        return nullptr;
    }
    const std::string* domainText = imd::StringText(domain);
    const std::string* keyText = imd::StringText(key);
    if ((domain != nullptr && domainText == nullptr) || (key != nullptr && keyText == nullptr)) {
        return nullptr;
    }
    std::lock_guard guard(device->lock);
    if (device->lockdown == nullptr || device->gone || RefuseWhenSilent(device) != 0) {
        return nullptr;
    }
    plist_t value = nullptr;
    const lockdownd_error_t error = Watched(device, [&] {
        return lockdownd_get_value(device->lockdown,
                                   domainText != nullptr ? domainText->c_str() : nullptr,
                                   keyText != nullptr ? keyText->c_str() : nullptr,
                                   &value);
    });
    AfterLockdownCall(device, error);
    if (error != LOCKDOWN_E_SUCCESS || value == nullptr) {
        if (value != nullptr) {
            plist_free(value);
        }
        return nullptr;
    }
    AppleObject* object = imd::FromPlist(value);
    plist_free(value);
    return object;
}

AppleStatus StartService(AppleDevice* device, AppleObject* name, ServiceHandle* service, void*)
{
    const std::string* nameText = imd::StringText(name);
    if (device == nullptr || nameText == nullptr || service == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(device->lock);
    if (device->gone) {
        return imd::kStatusDeviceGone;
    }
    if (AppleStatus status = RefuseWhenSilent(device); status != 0) {
        return status;
    }
    if (device->lockdown == nullptr) {
        return imd::kStatusNotConnected;
    }
    lockdownd_service_descriptor_t descriptor = nullptr;
    const auto start = [&](bool escrow) {
        if (descriptor != nullptr) {
            lockdownd_service_descriptor_free(descriptor);
            descriptor = nullptr;
        }
        // With the escrow bag the library reads the bag from the pair record (through usbmuxd) and puts it into the
        // request; it never passes through here.
        return Watched(device, [&] {
            return escrow ? lockdownd_start_service_with_escrow_bag(device->lockdown, nameText->c_str(), &descriptor)
                          : lockdownd_start_service(device->lockdown, nameText->c_str(), &descriptor);
        });
    };
    lockdownd_error_t error = LOCKDOWN_E_SUCCESS;
    if (*nameText == kHouseArrestService) {
        // An app's data: the escrow bag goes with the start, so that a device locked since its last unlock opens data
        // protection for this service. INVALID_CONF: the pair record holds no bag. MISSING_VALUE or ESCROW_LOCKED:
        // the device takes no bag now (not unlocked since it started, or a device that refuses it although
        // unlocked); an unlocked device needs none, so the start goes on without it.
        error = start(true);
        if (error == LOCKDOWN_E_INVALID_CONF || error == LOCKDOWN_E_MISSING_VALUE ||
            error == LOCKDOWN_E_ESCROW_LOCKED) {
            error = start(false);
        }
    } else {
        error = start(false);
        if (error == LOCKDOWN_E_PASSWORD_PROTECTED) {
            // A device that refuses another service while locked gets the bag as well.
            const lockdownd_error_t again = start(true);
            error = again == LOCKDOWN_E_INVALID_CONF || again == LOCKDOWN_E_MISSING_VALUE ||
                            again == LOCKDOWN_E_ESCROW_LOCKED
                        ? LOCKDOWN_E_PASSWORD_PROTECTED
                        : again;
        }
    }
    if (error != LOCKDOWN_E_SUCCESS) {
        if (descriptor != nullptr) {
            lockdownd_service_descriptor_free(descriptor);
        }
        return AfterLockdownCall(device, error);
    }
    device->lastUse = std::chrono::steady_clock::now();
    return imd::CreateService(device, device->idevice, *nameText, descriptor, service);
}

AppleStatus LookupApplications(AppleDevice* device, AppleObject* options, AppleObject** result)
{
    if (device == nullptr || result == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    *result = nullptr;
    if (options != nullptr && options->kind != imd::ObjectKind::Dictionary) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(device->lock);
    if (device->gone) {
        return imd::kStatusDeviceGone;
    }
    if (AppleStatus status = RefuseWhenSilent(device); status != 0) {
        return status;
    }
    if (device->lockdown == nullptr) {
        return imd::kStatusNotConnected;
    }
    lockdownd_service_descriptor_t descriptor = nullptr;
    lockdownd_error_t error = Watched(device, [&] {
        return lockdownd_start_service(device->lockdown, "com.apple.mobile.installation_proxy", &descriptor);
    });
    if (error != LOCKDOWN_E_SUCCESS) {
        if (descriptor != nullptr) {
            lockdownd_service_descriptor_free(descriptor);
        }
        return AfterLockdownCall(device, error);
    }
    device->lastUse = std::chrono::steady_clock::now();
    instproxy_client_t client = nullptr;
    instproxy_error_t perror = instproxy_client_new(device->idevice, descriptor, &client);
    lockdownd_service_descriptor_free(descriptor);
    if (perror != INSTPROXY_E_SUCCESS) {
        return imd::FromNegative(imd::kDomainInstproxy, perror);
    }
    plist_t clientOptions = options != nullptr ? imd::ToPlist(options) : plist_new_dict();
    if (clientOptions == nullptr) {
        instproxy_client_free(client);
        return imd::kStatusInvalidArgument;
    }
    plist_t list = nullptr;
    bool timedOut = false;
    {
        imd::CallDeadline deadline(imd::ClientSocket(client));
        perror = instproxy_browse(client, clientOptions, &list);
        timedOut = deadline.Finish() || perror == INSTPROXY_E_RECEIVE_TIMEOUT;
    }
    if (timedOut) {
        device->silent = true;
    }
    plist_free(clientOptions);
    instproxy_client_free(client);
    if (timedOut || perror != INSTPROXY_E_SUCCESS || list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) {
        if (list != nullptr) {
            plist_free(list);
        }
        return timedOut                        ? imd::kStatusTimedOut
               : perror != INSTPROXY_E_SUCCESS ? imd::FromNegative(imd::kDomainInstproxy, perror)
                                               : imd::kStatusBadReply;
    }
    // The reply is a list of bundle dictionaries; the result is keyed by bundle identifier. An application
    // without an identifier cannot be keyed and is left out.
    AppleObject* apps = imd::NewDictionary();
    const std::uint32_t count = plist_array_get_size(list);
    for (std::uint32_t i = 0; i < count; ++i) {
        plist_t app = plist_array_get_item(list, i);
        plist_t id = plist_dict_get_item(app, "CFBundleIdentifier");
        if (plist_get_node_type(app) != PLIST_DICT || id == nullptr || plist_get_node_type(id) != PLIST_STRING) {
            continue;
        }
        std::uint64_t length = 0;
        const char* idText = plist_get_string_ptr(id, &length);
        AppleObject* converted = imd::FromPlist(app);
        if (converted != nullptr) {
            imd::DictionaryTake(apps, imd::NewString(std::string(idText, length)), converted);
        }
    }
    plist_free(list);
    *result = apps;
    return 0;
}

// ---- notification ------------------------------------------------------------------------------------------------

void OnMuxEvent(const usbmuxd_event_t* event, void* user)
{
    auto* subscription = static_cast<AppleSubscription*>(user);
    // A device reachable over both USB and the network is reported twice; this program works over USB.
    if (event == nullptr || event->device.conn_type != CONNECTION_TYPE_USB) {
        return;
    }
    AppleDevice* device = nullptr;
    std::uint32_t message = 0;
    {
        std::lock_guard guard(subscription->lock);
        if (subscription->closing) {
            return;
        }
        if (event->event == UE_DEVICE_ADD) {
            const std::size_t udidLength = strnlen(event->device.udid, sizeof event->device.udid);
            device = new AppleDevice(std::string(event->device.udid, udidLength), event->device.handle);
            auto [slot, inserted] = subscription->devices.emplace(event->device.handle, device);
            if (!inserted) {
                // The same handle again without a removal: the old object has gone.
                slot->second->gone = true;
                DeviceRelease(slot->second);
                slot->second = device;
            }
            DeviceRetain(device); // for the callback below
            message = kDeviceMessageArrived;
        } else if (event->event == UE_DEVICE_REMOVE) {
            auto found = subscription->devices.find(event->device.handle);
            if (found == subscription->devices.end()) {
                return;
            }
            device = found->second; // the list's reference moves to the callback below
            subscription->devices.erase(found);
            device->gone = true;
            message = kDeviceMessageLeft;
        } else {
            return; // "paired" and anything else: not a change of the device list
        }
    }
    DeviceNotificationInfo info{device, message};
    subscription->callback(&info, subscription->context);
    DeviceRelease(device);
}

// libusbmuxd runs one listener thread for all its subscriptions and ends it with pthread_cancel when the last
// subscription goes. A cancel that lands while the thread sends its Listen request (just after it started, or after it
// reconnected to usbmuxd) loses that request's plist and XML text: libusbmuxd frees them only after the send. So the
// binding keeps one subscription of its own under the ones it makes for the table (the anchor, whose callback does
// nothing): once started, the listener thread runs until the process ends, and a subscription ended right after it
// was made (a monitor stopped at once) never cancels it. The anchor is given up only when the usbmuxd address
// (USBMUXD_SOCKET_ADDRESS) names another socket than the one it was made for, so that the next listener connects there.
struct MuxAnchor
{
    std::mutex lock;
    usbmuxd_subscription_context_t context = nullptr;
    std::string address;
};

MuxAnchor& TheMuxAnchor()
{
    static auto* anchor = new MuxAnchor; // never destroyed: the listener thread outlives static destruction
    return *anchor;
}

void OnAnchorEvent(const usbmuxd_event_t*, void*) {}

std::string MuxAddress()
{
    const char* set = std::getenv("USBMUXD_SOCKET_ADDRESS");
    return set != nullptr ? set : "";
}

AppleStatus NotificationSubscribe(
    DeviceNotificationCallback callback, std::uint32_t, std::uint32_t, void* context, AppleSubscription** subscription)
{
    if (callback == nullptr || subscription == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    auto* made = new AppleSubscription;
    made->callback = callback;
    made->context = context;
    usbmuxd_subscription_context_t mux = nullptr;
    int result = 0;
    {
        MuxAnchor& anchor = TheMuxAnchor();
        std::lock_guard guard(anchor.lock);
        const std::string address = MuxAddress();
        if (anchor.context != nullptr && anchor.address != address) {
            usbmuxd_events_unsubscribe(anchor.context); // the listener of the old address ends
            anchor.context = nullptr;
        }
        result = usbmuxd_events_subscribe(&mux, OnMuxEvent, made);
        if (result == 0 && anchor.context == nullptr) {
            if (usbmuxd_events_subscribe(&anchor.context, OnAnchorEvent, nullptr) == 0) {
                anchor.address = address;
            } else {
                anchor.context = nullptr;
            }
        }
    }
    imd::MarkSocketsCloseOnExec();
    if (result != 0) {
        delete made;
        return imd::FromNegative(imd::kDomainUsbmux, result);
    }
    {
        std::lock_guard guard(made->lock);
        made->mux = mux;
    }
    *subscription = made;
    return 0;
}

AppleStatus NotificationUnsubscribe(AppleSubscription* subscription)
{
    if (subscription == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    usbmuxd_subscription_context_t mux = nullptr;
    {
        std::lock_guard guard(subscription->lock);
        subscription->closing = true; // libusbmuxd reports every device as removed while unsubscribing: not to us
        mux = subscription->mux;
    }
    // Returns once no callback of this subscription runs (libusbmuxd calls them under its listener lock). The
    // anchor keeps the listener thread running.
    const int result = usbmuxd_events_unsubscribe(mux);
    for (auto& [handle, device] : subscription->devices) {
        device->gone = true;
        DeviceRelease(device);
    }
    delete subscription;
    return result == 0 ? 0 : imd::FromNegative(imd::kDomainUsbmux, result);
}

} // namespace

namespace imd {

std::int64_t LiveDevices()
{
    return g_liveDevices.load();
}

void MarkDeviceSilent(AppleDevice* device)
{
    if (device != nullptr) {
        device->silent = true;
    }
}

bool IsDeviceSilent(AppleDevice* device)
{
    return device != nullptr && device->silent;
}

void RetainDevice(AppleDevice* device)
{
    DeviceRetain(device);
}

void ReleaseDevice(AppleDevice* device)
{
    DeviceRelease(device);
}

void FillDeviceEntryPoints(AppleApi& api)
{
    api.AMDeviceNotificationSubscribe = NotificationSubscribe;
    api.AMDeviceNotificationUnsubscribe = NotificationUnsubscribe;
    api.AMDeviceRetain = DeviceRetain;
    api.AMDeviceRelease = DeviceRelease;
    api.AMDeviceCopyDeviceIdentifier = CopyDeviceIdentifier;
    api.AMDeviceConnect = Connect;
    api.AMDeviceIsPaired = IsPaired;
    api.AMDeviceValidatePairing = ValidatePairing;
    api.AMDeviceStartSession = StartSession;
    api.AMDeviceStopSession = StopSession;
    api.AMDeviceDisconnect = Disconnect;
    api.AMDeviceCopyValue = CopyValue;
    api.AMDeviceStartService = StartService;
    api.AMDeviceLookupApplications = LookupApplications;
    api.DeviceIsSilent = IsSilent;
    api.DeviceResetSilence = ResetSilence;
}

} // namespace imd
