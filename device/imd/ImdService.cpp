// Service handles and AFC of the binding.
//
// A service handle names a service that lockdown has started. Its traffic takes one of three forms, fixed by its
// first use:
//   - house_arrest: connected at start with libimobiledevice's house_arrest client. That client is the only way
//     1.3.0 offers to reach AFC on the vended connection, so the request/reply frames written to the handle
//     (4-byte big-endian length + XML property list) travel over the same client: an outgoing frame is decoded and
//     sent as the request, the reply dictionary is re-encoded as a frame for the reader.
//   - AFC: AFCConnectionOpen on a handle of com.apple.afc / com.apple.afc2 connects an AFC client.
//   - raw bytes: ServiceSend / ServiceReceive on any other service use a plain service client.
//
// 1.3.0 can report success for a transfer that moved fewer bytes than asked for; every AFC read and write checks
// the count, and a short count fails the call and retires the connection.
#include "compat/PlistCompat.h"
#include "device/imd/ImdInternal.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/service.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// A request frame larger than this is not a house_arrest request.
constexpr std::uint32_t kMaxFrameBody = 16 * 1024 * 1024;

enum class Use
{
    None,
    HouseArrest,
    Raw,
    Afc
};

std::atomic<std::int64_t> g_liveServices{0};

struct Service
{
    Service(AppleDevice* d, idevice_t i, std::string n, lockdownd_service_descriptor_t desc)
        : device(d), idevice(i), name(std::move(n)), descriptor(desc)
    {
        imd::RetainDevice(device);
        ++g_liveServices;
    }
    ~Service()
    {
        // AFC goes first: on a house_arrest connection it borrows the house_arrest client's connection.
        if (afc != nullptr) {
            afc_client_free(afc);
        }
        if (houseArrest != nullptr) {
            house_arrest_client_free(houseArrest);
        }
        if (raw != nullptr) {
            service_client_free(raw);
        }
        if (descriptor != nullptr) {
            lockdownd_service_descriptor_free(descriptor);
        }
        imd::ReleaseDevice(device);
        --g_liveServices;
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    AppleDevice* const device;
    const idevice_t idevice;
    const std::string name;
    lockdownd_service_descriptor_t descriptor;

    std::mutex lock; // guards everything below
    Use use = Use::None;
    bool broken = false;
    house_arrest_client_t houseArrest = nullptr;
    service_client_t raw = nullptr;
    afc_client_t afc = nullptr;
    std::vector<std::uint8_t> outgoing; // house_arrest: bytes of a frame not complete yet
    std::vector<std::uint8_t> incoming; // house_arrest: bytes of a reply frame not read yet
    std::size_t incomingPos = 0;
};

std::mutex g_registryLock;
std::unordered_map<ServiceHandle, std::shared_ptr<Service>> g_registry;
ServiceHandle g_nextHandle = 1;

std::shared_ptr<Service> Find(ServiceHandle handle)
{
    std::lock_guard guard(g_registryLock);
    auto found = g_registry.find(handle);
    return found == g_registry.end() ? nullptr : found->second;
}

ServiceHandle Register(std::shared_ptr<Service> service)
{
    std::lock_guard guard(g_registryLock);
    // Handles are positive and not in use; 0 and -1 mean "none" and "failed" to callers.
    while (g_registry.contains(g_nextHandle) || g_nextHandle <= 0) {
        g_nextHandle = g_nextHandle == std::numeric_limits<ServiceHandle>::max() ? 1 : g_nextHandle + 1;
    }
    const ServiceHandle handle = g_nextHandle++;
    g_registry.emplace(handle, std::move(service));
    return handle;
}

std::shared_ptr<Service> Take(ServiceHandle handle)
{
    std::lock_guard guard(g_registryLock);
    auto found = g_registry.find(handle);
    if (found == g_registry.end()) {
        return nullptr;
    }
    std::shared_ptr<Service> service = std::move(found->second);
    g_registry.erase(found);
    return service;
}

// ---- raw send / receive ------------------------------------------------------------------------------------------

std::int32_t ClampCount(std::uint32_t length)
{
    return static_cast<std::int32_t>(std::min<std::uint32_t>(length, std::numeric_limits<std::int32_t>::max()));
}

bool EnsureRaw(Service& service)
{
    if (service.use == Use::Raw) {
        return true;
    }
    if (service.use != Use::None) {
        return false;
    }
    if (service_client_new(service.idevice, service.descriptor, &service.raw) != SERVICE_E_SUCCESS) {
        service.raw = nullptr;
        service.broken = true;
        return false;
    }
    imd::MarkSocketsCloseOnExec();
    service.use = Use::Raw;
    return true;
}

// house_arrest: takes bytes of request frames; each complete frame is sent as one request.
std::int32_t HouseArrestSend(Service& service, const std::uint8_t* bytes, std::uint32_t length)
{
    service.outgoing.insert(service.outgoing.end(), bytes, bytes + length);
    while (service.outgoing.size() >= 4) {
        const std::uint32_t body = (std::uint32_t{service.outgoing[0]} << 24) |
                                   (std::uint32_t{service.outgoing[1]} << 16) |
                                   (std::uint32_t{service.outgoing[2]} << 8) | std::uint32_t{service.outgoing[3]};
        if (body == 0 || body > kMaxFrameBody) {
            service.broken = true;
            return -1;
        }
        if (service.outgoing.size() - 4 < body) {
            break;
        }
        plist_t request =
            corvane::PlistFromXmlOrBinary(reinterpret_cast<const char*>(service.outgoing.data() + 4), body);
        service.outgoing.erase(service.outgoing.begin(), service.outgoing.begin() + 4 + body);
        if (request == nullptr || plist_get_node_type(request) != PLIST_DICT) {
            if (request != nullptr) {
                plist_free(request);
            }
            service.broken = true;
            return -1;
        }
        imd::CallDeadline deadline(imd::ClientSocket(service.houseArrest));
        const house_arrest_error_t error = house_arrest_send_request(service.houseArrest, request);
        plist_free(request);
        if (deadline.Finish()) {
            imd::MarkDeviceSilent(service.device);
        }
        if (deadline.CutOff() || imd::IsDeviceSilent(service.device) || error != HOUSE_ARREST_E_SUCCESS) {
            service.broken = true;
            return -1;
        }
    }
    return ClampCount(length);
}

// house_arrest: gives the bytes of reply frames; a reply is fetched when none is left to read.
std::int32_t HouseArrestReceive(Service& service, std::uint8_t* buffer, std::uint32_t length)
{
    if (service.incomingPos >= service.incoming.size()) {
        plist_t reply = nullptr;
        imd::CallDeadline deadline(imd::ClientSocket(service.houseArrest));
        const house_arrest_error_t error = house_arrest_get_result(service.houseArrest, &reply);
        const bool timedOut = deadline.Finish();
        if (timedOut) {
            imd::MarkDeviceSilent(service.device);
        }
        if (timedOut || error != HOUSE_ARREST_E_SUCCESS || reply == nullptr) {
            if (reply != nullptr) {
                plist_free(reply);
            }
            service.broken = true;
            return error == HOUSE_ARREST_E_CONN_FAILED && !timedOut ? 0 : -1;
        }
        char* xml = nullptr;
        std::uint32_t xmlLength = 0;
        plist_to_xml(reply, &xml, &xmlLength);
        plist_free(reply);
        if (xml == nullptr) {
            service.broken = true;
            return -1;
        }
        service.incoming.assign({static_cast<std::uint8_t>(xmlLength >> 24),
                                 static_cast<std::uint8_t>(xmlLength >> 16),
                                 static_cast<std::uint8_t>(xmlLength >> 8),
                                 static_cast<std::uint8_t>(xmlLength)});
        service.incoming.insert(service.incoming.end(),
                                reinterpret_cast<const std::uint8_t*>(xml),
                                reinterpret_cast<const std::uint8_t*>(xml) + xmlLength);
        corvane::FreePlistBuffer(xml);
        service.incomingPos = 0;
    }
    const std::size_t count = std::min<std::size_t>(
        {static_cast<std::size_t>(ClampCount(length)), service.incoming.size() - service.incomingPos});
    std::memcpy(buffer, service.incoming.data() + service.incomingPos, count);
    service.incomingPos += count;
    if (service.incomingPos >= service.incoming.size()) {
        service.incoming.clear();
        service.incomingPos = 0;
    }
    return static_cast<std::int32_t>(count);
}

std::int32_t ServiceSend(ServiceHandle handle, const void* bytes, std::uint32_t length)
{
    std::shared_ptr<Service> service = Find(handle);
    if (service == nullptr || (bytes == nullptr && length > 0)) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    std::lock_guard guard(service->lock);
    if (imd::IsDeviceSilent(service->device)) {
        service->broken = true; // a device that stopped answering is not asked again
    }
    if (service->broken) {
        return -1;
    }
    if (service->use == Use::HouseArrest) {
        return HouseArrestSend(*service, static_cast<const std::uint8_t*>(bytes), length);
    }
    if (!EnsureRaw(*service)) {
        return -1;
    }
    std::uint32_t sent = 0;
    const std::uint32_t chunk = static_cast<std::uint32_t>(ClampCount(length));
    imd::CallDeadline deadline(imd::ClientSocket(service->raw));
    const service_error_t error = service_send(service->raw, static_cast<const char*>(bytes), chunk, &sent);
    if (deadline.Finish()) {
        imd::MarkDeviceSilent(service->device);
        service->broken = true;
        return -1;
    }
    if (deadline.CutOff() || error != SERVICE_E_SUCCESS || sent == 0) {
        service->broken = true; // a send into a socket cut off while it ran went nowhere
        return -1;
    }
    return static_cast<std::int32_t>(std::min(sent, chunk));
}

std::int32_t ServiceReceive(ServiceHandle handle, void* buffer, std::uint32_t length)
{
    std::shared_ptr<Service> service = Find(handle);
    if (service == nullptr || (buffer == nullptr && length > 0)) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    std::lock_guard guard(service->lock);
    if (imd::IsDeviceSilent(service->device)) {
        service->broken = true;
    }
    if (service->broken) {
        return -1;
    }
    if (service->use == Use::HouseArrest) {
        return HouseArrestReceive(*service, static_cast<std::uint8_t*>(buffer), length);
    }
    if (!EnsureRaw(*service)) {
        return -1;
    }
    const std::uint32_t chunk = static_cast<std::uint32_t>(ClampCount(length));
    // Waits as a blocking receive does, but not beyond the call deadline: a device that sends nothing for that long
    // has stopped answering.
    const auto giveUp = std::chrono::steady_clock::now() + imd::CallDeadlineLength();
    for (;;) {
        std::uint32_t received = 0;
        const service_error_t error =
            service_receive_with_timeout(service->raw, static_cast<char*>(buffer), chunk, &received, 100);
        if (error == SERVICE_E_SUCCESS && received > 0) {
            return static_cast<std::int32_t>(std::min(received, chunk));
        }
        if (error == SERVICE_E_TIMEOUT) {
            if (std::chrono::steady_clock::now() < giveUp) {
                continue; // nothing yet
            }
            imd::MarkDeviceSilent(service->device);
            service->broken = true;
            return -1;
        }
        service->broken = true;
        return error == SERVICE_E_SUCCESS || error == SERVICE_E_MUX_ERROR ? 0 : -1;
    }
}

AppleStatus ServiceClose(ServiceHandle handle)
{
    return Take(handle) != nullptr ? 0 : imd::kStatusBadHandle;
}

} // namespace

// ---- AFC ---------------------------------------------------------------------------------------------------------

struct AfcConnection
{
    std::shared_ptr<Service> service; // owns the AFC client (service->afc) and what it runs over
    std::mutex lock;
    bool broken = false;
};

struct AfcDirectory
{
    std::string path; // a folder whose listing is fetched on the first read
    bool listed = false;
    char** names = nullptr;
    std::size_t next = 0;
    ~AfcDirectory()
    {
        if (names != nullptr) {
            afc_dictionary_free(names);
        }
    }
};

struct AfcFileInfo
{
    char** pairs = nullptr;
    std::size_t next = 0;
    ~AfcFileInfo()
    {
        if (pairs != nullptr) {
            afc_dictionary_free(pairs);
        }
    }
};

namespace {

AppleStatus ConnectionOpen(ServiceHandle handle, std::uint32_t, AfcConnection** connection)
{
    if (connection == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    *connection = nullptr;
    std::shared_ptr<Service> service = Find(handle);
    if (service == nullptr) {
        return imd::kStatusBadHandle;
    }
    {
        std::lock_guard guard(service->lock);
        if (imd::IsDeviceSilent(service->device)) {
            service->broken = true;
            return imd::kStatusTimedOut;
        }
        if (service->broken) {
            return imd::kStatusBroken;
        }
        afc_error_t error = AFC_E_SUCCESS;
        if (service->use == Use::HouseArrest) {
            if (!service->outgoing.empty() || service->incomingPos < service->incoming.size()) {
                return imd::kStatusBroken; // a frame is half sent or a reply half read: the stream is not at AFC
            }
            error = afc_client_new_from_house_arrest_client(service->houseArrest, &service->afc);
        } else if (service->use == Use::None) {
            error = afc_client_new(service->idevice, service->descriptor, &service->afc);
        } else {
            return imd::kStatusUnsupported;
        }
        if (error != AFC_E_SUCCESS) {
            service->afc = nullptr;
            return imd::AfcStatus(error);
        }
        imd::MarkSocketsCloseOnExec();
        service->use = Use::Afc;
    }
    // The connection takes the handle over: AFCConnectionClose closes both.
    Take(handle);
    auto* made = new AfcConnection;
    made->service = std::move(service);
    *connection = made;
    return 0;
}

AppleStatus ConnectionClose(AfcConnection* connection)
{
    if (connection == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    delete connection; // the last reference to the service frees the AFC client, then its connection
    return 0;
}

// Runs one AFC call under the connection's lock and the call deadline; a failure of the transport retires the
// connection. A call the deadline ended fails whatever it reported (1.3.0 can report a read cut off by the deadline
// as complete), so callers hand out what a call produced only when it succeeded.
template <typename Call>
AppleStatus WithAfc(AfcConnection* connection, Call&& call)
{
    if (connection == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    std::lock_guard guard(connection->lock);
    if (connection->broken) {
        return imd::kStatusBroken;
    }
    if (imd::IsDeviceSilent(connection->service->device)) {
        connection->broken = true; // a device that stopped answering is not asked again
        return imd::kStatusTimedOut;
    }
    afc_client_t afc = connection->service->afc;
    imd::CallDeadline deadline(imd::ClientSocket(afc));
    AppleStatus status = call(afc);
    if (deadline.Finish()) {
        status = imd::kStatusTimedOut;
        imd::MarkDeviceSilent(connection->service->device);
    }
    // A connection cut off because its device end was gone is broken for the next call; this one has its reply
    // whole when it succeeded (every AFC call ends with one, which a cut-off socket never gives).
    if (deadline.CutOff() || status == imd::AfcStatus(AFC_E_MUX_ERROR) ||
        status == imd::AfcStatus(AFC_E_NOT_ENOUGH_DATA) || status == imd::kStatusShortTransfer ||
        status == imd::kStatusTimedOut) {
        connection->broken = true;
    }
    return status;
}

AppleStatus ListDirectory(afc_client_t afc, AfcDirectory& directory)
{
    char** names = nullptr;
    const afc_error_t error = afc_read_directory(afc, directory.path.c_str(), &names);
    if (error != AFC_E_SUCCESS) {
        if (names != nullptr) {
            afc_dictionary_free(names);
        }
        return imd::AfcStatus(error);
    }
    directory.names = names;
    directory.listed = true;
    return 0;
}

// Opening a folder is how callers test that it exists, so a folder is only checked here (file information: one
// small reply) and listed on the first read; a full folder is not transferred for a test. Anything that is not
// plainly a folder is listed at once, so that the device itself decides.
AppleStatus DirectoryOpen(AfcConnection* connection, const char* path, AfcDirectory** directory)
{
    if (path == nullptr || directory == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    *directory = nullptr;
    std::unique_ptr<AfcDirectory> made;
    const AppleStatus status = WithAfc(connection, [&](afc_client_t afc) -> AppleStatus {
        char** info = nullptr;
        const afc_error_t error = afc_get_file_info(afc, path, &info);
        if (error != AFC_E_SUCCESS) {
            if (info != nullptr) {
                afc_dictionary_free(info);
            }
            return imd::AfcStatus(error);
        }
        bool folder = false;
        for (std::size_t i = 0; info != nullptr && info[i] != nullptr && info[i + 1] != nullptr; i += 2) {
            if (std::strcmp(info[i], "st_ifmt") == 0) {
                folder = std::strcmp(info[i + 1], "S_IFDIR") == 0;
            }
        }
        if (info != nullptr) {
            afc_dictionary_free(info);
        }
        made = std::make_unique<AfcDirectory>();
        made->path = path;
        if (!folder) {
            if (AppleStatus listed = ListDirectory(afc, *made); listed != 0) {
                return listed;
            }
        }
        return AppleStatus{0};
    });
    if (status == 0) {
        *directory = made.release();
    }
    return status;
}

AppleStatus DirectoryRead(AfcConnection* connection, AfcDirectory* directory, char** entry)
{
    if (directory == nullptr || entry == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    *entry = nullptr;
    if (!directory->listed) {
        if (AppleStatus status =
                WithAfc(connection, [&](afc_client_t afc) -> AppleStatus { return ListDirectory(afc, *directory); });
            status != 0) {
            return status;
        }
    }
    if (directory->names != nullptr && directory->names[directory->next] != nullptr) {
        *entry = directory->names[directory->next++];
    }
    return 0;
}

AppleStatus DirectoryClose(AfcConnection*, AfcDirectory* directory)
{
    if (directory == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    delete directory;
    return 0;
}

AppleStatus FileInfoOpen(AfcConnection* connection, const char* path, AfcFileInfo** info)
{
    if (path == nullptr || info == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    *info = nullptr;
    auto made = std::make_unique<AfcFileInfo>();
    const AppleStatus status = WithAfc(connection, [&](afc_client_t afc) -> AppleStatus {
        char** pairs = nullptr;
        const afc_error_t error = afc_get_file_info(afc, path, &pairs);
        if (error != AFC_E_SUCCESS || pairs == nullptr) {
            if (pairs != nullptr) {
                afc_dictionary_free(pairs);
            }
            return error != AFC_E_SUCCESS ? imd::AfcStatus(error) : imd::AfcStatus(AFC_E_OBJECT_NOT_FOUND);
        }
        made->pairs = pairs;
        return AppleStatus{0};
    });
    if (status == 0) {
        *info = made.release();
    }
    return status;
}

AppleStatus KeyValueRead(AfcFileInfo* info, char** key, char** value)
{
    if (info == nullptr || key == nullptr || value == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    *key = nullptr;
    *value = nullptr;
    if (info->pairs != nullptr && info->pairs[info->next] != nullptr && info->pairs[info->next + 1] != nullptr) {
        *key = info->pairs[info->next];
        *value = info->pairs[info->next + 1];
        info->next += 2;
    }
    return 0;
}

AppleStatus KeyValueClose(AfcFileInfo* info)
{
    if (info == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    delete info;
    return 0;
}

AppleStatus FileRefOpen(AfcConnection* connection, const char* path, std::uint64_t mode, AfcFileRef* ref)
{
    // The table's modes are not AFC's wire modes: AFC's 2 is "r+", which opens for writing too and creates a
    // missing file, so a read would leave an empty file behind.
    if (path == nullptr || ref == nullptr || (mode != kAfcModeRead && mode != kAfcModeWrite)) {
        return imd::kStatusInvalidArgument;
    }
    const afc_file_mode_t afcMode = mode == kAfcModeRead ? AFC_FOPEN_RDONLY : AFC_FOPEN_WRONLY;
    *ref = 0;
    std::uint64_t handle = 0;
    const AppleStatus status = WithAfc(connection, [&](afc_client_t afc) -> AppleStatus {
        const afc_error_t error = afc_file_open(afc, path, afcMode, &handle);
        if (error != AFC_E_SUCCESS) {
            return imd::AfcStatus(error);
        }
        return handle == 0 ? imd::kStatusBadReply : AppleStatus{0};
    });
    if (status == 0) {
        *ref = handle;
    }
    return status;
}

AppleStatus FileRefRead(AfcConnection* connection, AfcFileRef ref, void* buffer, std::uint32_t* length)
{
    if (buffer == nullptr || length == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    const std::uint32_t asked = *length;
    *length = 0;
    if (asked == 0) {
        return 0;
    }
    std::uint32_t read = 0;
    const AppleStatus status = WithAfc(connection, [&](afc_client_t afc) -> AppleStatus {
        // 1.3.0 reports a read whose data was cut off on the way (the cable pulled) as a success with the full
        // count and a buffer that is partly garbage: it keeps counting the last chunk's size after the socket
        // failed. Nothing in the reply tells the two apart, but the connection is dead afterwards, so every later
        // call on it fails; callers confirm what they read by closing the file (see AppleApi.h). Asking the file
        // position after each read would tell as well, at the price of a round trip per request.
        const afc_error_t error = afc_file_read(afc, ref, static_cast<char*>(buffer), asked, &read);
        if (error != AFC_E_SUCCESS) {
            return imd::AfcStatus(error);
        }
        return read > asked ? imd::kStatusBadReply : AppleStatus{0};
    });
    if (status == 0) {
        *length = read;
    }
    return status;
}

AppleStatus FileRefWrite(AfcConnection* connection, AfcFileRef ref, const void* bytes, std::uint32_t length)
{
    if (bytes == nullptr && length > 0) {
        return imd::kStatusInvalidArgument;
    }
    return WithAfc(connection, [&](afc_client_t afc) -> AppleStatus {
        std::uint32_t written = 0;
        const afc_error_t error = afc_file_write(afc, ref, static_cast<const char*>(bytes), length, &written);
        if (error != AFC_E_SUCCESS) {
            return imd::AfcStatus(error);
        }
        if (written != length) {
            return imd::kStatusShortTransfer;
        }
        return AppleStatus{0};
    });
}

AppleStatus FileRefClose(AfcConnection* connection, AfcFileRef ref)
{
    return WithAfc(connection,
                   [&](afc_client_t afc) -> AppleStatus { return imd::AfcStatus(afc_file_close(afc, ref)); });
}

AppleStatus DirectoryCreate(AfcConnection* connection, const char* path)
{
    if (path == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    return WithAfc(connection,
                   [&](afc_client_t afc) -> AppleStatus { return imd::AfcStatus(afc_make_directory(afc, path)); });
}

AppleStatus RemovePath(AfcConnection* connection, const char* path)
{
    if (path == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    return WithAfc(connection,
                   [&](afc_client_t afc) -> AppleStatus { return imd::AfcStatus(afc_remove_path(afc, path)); });
}

AppleStatus RenamePath(AfcConnection* connection, const char* from, const char* to)
{
    if (from == nullptr || to == nullptr) {
        return imd::kStatusInvalidArgument;
    }
    return WithAfc(connection,
                   [&](afc_client_t afc) -> AppleStatus { return imd::AfcStatus(afc_rename_path(afc, from, to)); });
}

} // namespace

namespace imd {

AppleStatus CreateService(AppleDevice* device,
                          idevice_t idevice,
                          const std::string& name,
                          lockdownd_service_descriptor_t descriptor,
                          ServiceHandle* handle)
{
    auto service = std::make_shared<Service>(device, idevice, name, descriptor);
    if (name == "com.apple.mobile.house_arrest") {
        const house_arrest_error_t error = house_arrest_client_new(idevice, descriptor, &service->houseArrest);
        if (error != HOUSE_ARREST_E_SUCCESS) {
            service->houseArrest = nullptr;
            return FromNegative(kDomainHouseArrest, error);
        }
        service->use = Use::HouseArrest;
        MarkSocketsCloseOnExec();
    }
    *handle = Register(std::move(service));
    return 0;
}

std::int64_t LiveServices()
{
    return g_liveServices.load();
}

void FillServiceEntryPoints(AppleApi& api)
{
    api.ServiceSend = ServiceSend;
    api.ServiceReceive = ServiceReceive;
    api.ServiceClose = ServiceClose;
    api.AFCConnectionOpen = ConnectionOpen;
    api.AFCConnectionClose = ConnectionClose;
    api.AFCDirectoryOpen = DirectoryOpen;
    api.AFCDirectoryRead = DirectoryRead;
    api.AFCDirectoryClose = DirectoryClose;
    api.AFCFileInfoOpen = FileInfoOpen;
    api.AFCKeyValueRead = KeyValueRead;
    api.AFCKeyValueClose = KeyValueClose;
    api.AFCFileRefOpen = FileRefOpen;
    api.AFCFileRefRead = FileRefRead;
    api.AFCFileRefWrite = FileRefWrite;
    api.AFCFileRefClose = FileRefClose;
    api.AFCDirectoryCreate = DirectoryCreate;
    api.AFCRemovePath = RemovePath;
    api.AFCRenamePath = RenamePath;
}

} // namespace imd
