#include "FakeAppleApi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace fake {
namespace {

// The table's functions get no pointer to the fake, so they find it here. The constructor sets it
// and the destructor clears it, so only one FakeApple can be in use at a time.
FakeApple* g_fake = nullptr;

// The fake's own statuses, and what they mean (the table's status entries below).
constexpr AppleStatus kFail = 0x99;        // refused
constexpr AppleStatus kMuxError = 0x9a;    // the connection broke (the device left, a forced failure)
constexpr AppleStatus kNotFound = 0x9b;    // no such path
constexpr AppleStatus kReadError = 0x9c;   // refused: a read the fake was told to fail
constexpr AppleStatus kBadArgument = 0x9d; // refused: a wrong mode, handle or size
constexpr AppleStatus kExists = 0x9e;      // refused: the folder to create is a file
constexpr AppleStatus kNotEmpty = 0x9f;    // refused: a folder still holds something

AppleStatusKind StatusKind(AppleStatus status)
{
    switch (status) {
    case 0:
        return AppleStatusKind::Success;
    case kNotFound:
        return AppleStatusKind::NotFound;
    case kMuxError:
        return AppleStatusKind::Broken;
    default:
        return AppleStatusKind::Refused;
    }
}

const char* StatusText(AppleStatus status)
{
    switch (status) {
    case 0:
        return "success";
    case kMuxError:
        return "fake: connection broken";
    case kNotFound:
        return "fake: no such path";
    case kReadError:
        return "fake: read failed";
    case kBadArgument:
        return "fake: bad argument";
    case kExists:
        return "fake: exists";
    case kNotEmpty:
        return "fake: folder not empty";
    default:
        return "fake: refused";
    }
}

enum class Kind
{
    Afc,
    Afc2,
    HouseArrest,
    Other
};

struct Service
{
    Kind kind = Kind::Other;
    FakeDevice* device = nullptr;
};

// The object behind an AfcConnection pointer, created by ConnectionOpen and deleted by
// ConnectionClose. It holds only path keys and read positions; the contents stay in g_fake->files,
// so two refs to one path see the same bytes.
struct Connection
{
    FakeDevice* device = nullptr;
    std::string root;
    std::map<AfcFileRef, std::pair<std::string, std::size_t>> open; // ref -> path key, position
    AfcFileRef nextRef = 1;
};

// The state of one directory read. It owns the strings that DirectoryRead hands out, so those
// pointers last until DirectoryClose.
struct Listing
{
    std::vector<std::string> names;
    std::size_t next = 0;
};

struct Info
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t next = 0;
};

// Started services that are neither closed nor taken over by an AFC connection. Access needs the
// fake's lock.
std::map<ServiceHandle, Service> g_services;
// Keeps counting across FakeApple instances, so a handle left from an earlier test does not match
// a service of a later one.
ServiceHandle g_nextService = 100;

// The opaque handle is the FakeDevice pointer itself, so it is valid until the FakeApple
// destructor deletes the device.
FakeDevice* Dev(AppleDevice* device)
{
    return reinterpret_cast<FakeDevice*>(device);
}
Connection* Conn(AfcConnection* connection)
{
    return reinterpret_cast<Connection*>(connection);
}

// Turns a device path into the key used in files and folders. Outer slashes are dropped and the
// connection's root goes in front: with root "app", "/Documents/a.sav" and "Documents/a.sav/" both
// give "app/Documents/a.sav", while null, "" and "/" give "app".
std::string Key(const Connection& connection, const char* path)
{
    std::string p = path != nullptr ? path : "";
    while (!p.empty() && p.front() == '/') {
        p.erase(0, 1);
    }
    while (!p.empty() && p.back() == '/') {
        p.pop_back();
    }
    return p.empty() ? connection.root : connection.root + "/" + p;
}

// "app/Documents" gives "app", and "app" gives an empty string, which ends the upward walk in
// DirectoryCreate.
std::string Parent(const std::string& key)
{
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// ---- devices ----

AppleStatus Subscribe(
    DeviceNotificationCallback callback, std::uint32_t, std::uint32_t, void* context, AppleSubscription** subscription)
{
    // There is one callback slot, so a second subscription replaces the first. Devices already
    // added are not reported here; a notification comes only from Arrive or Leave.
    auto lock = g_fake->Lock();
    g_fake->callback = callback;
    g_fake->callbackContext = context;
    *subscription = reinterpret_cast<AppleSubscription*>(g_fake);
    return 0;
}

AppleStatus Unsubscribe(AppleSubscription*)
{
    auto lock = g_fake->Lock();
    g_fake->callback = nullptr;
    g_fake->callbackContext = nullptr;
    return 0;
}

AppleDevice* Retain(AppleDevice* device)
{
    Dev(device)->refs.fetch_add(1);
    return device;
}

// Only counts, and never deletes at zero: FakeApple owns its devices, and a test can still read
// refs afterwards.
void Release(AppleDevice* device)
{
    Dev(device)->refs.fetch_sub(1);
}

AppleStatus Connect(AppleDevice* device)
{
    auto lock = g_fake->Lock();
    FakeDevice* d = Dev(device);
    if (d->gone) {
        return kFail;
    }
    d->connected = true;
    return 0;
}

std::int32_t IsPaired(AppleDevice* device)
{
    auto lock = g_fake->Lock();
    return Dev(device)->paired ? 1 : 0;
}

AppleStatus ValidatePairing(AppleDevice* device)
{
    auto lock = g_fake->Lock();
    FakeDevice* d = Dev(device);
    // Needs an earlier Connect as well as both pairing flags, so a test can have a device that
    // reports itself paired and still fails validation.
    return d->connected && d->paired && d->validates && !d->gone ? 0 : kFail;
}

AppleStatus StartSession(AppleDevice* device)
{
    auto lock = g_fake->Lock();
    FakeDevice* d = Dev(device);
    if (!d->connected || !d->sessionOk || d->gone) {
        return kFail;
    }
    d->session = true;
    return 0;
}

AppleStatus StopSession(AppleDevice* device)
{
    auto lock = g_fake->Lock();
    FakeDevice* d = Dev(device);
    // A stop without a running session fails, so the second of two stops in a row returns kFail.
    const bool had = d->session;
    d->session = false;
    return had ? 0 : kFail;
}

// The fake's devices always answer (or fail at once): none ever stops answering.
std::int32_t IsSilent(AppleDevice*)
{
    return 0;
}

void ResetSilence(AppleDevice*) {}

// Ends the session too, and succeeds even when the device is gone or was never connected.
AppleStatus Disconnect(AppleDevice* device)
{
    auto lock = g_fake->Lock();
    Dev(device)->connected = false;
    Dev(device)->session = false;
    return 0;
}

// The device's UniqueDeviceID value, else a name made of its address.
AppleObject* CopyDeviceIdentifier(AppleDevice* device)
{
    std::string udid;
    {
        auto lock = g_fake->Lock();
        const auto found = Dev(device)->values.find("UniqueDeviceID");
        udid = found != Dev(device)->values.end() ? found->second
                                                  : "fake-" + std::to_string(reinterpret_cast<std::uintptr_t>(device));
    }
    return LibimobiledeviceAppleApi().CFStringCreateWithCString(nullptr, udid.c_str(), kAppleEncodingUtf8);
}

// Looks the key up in the device's values and ignores the domain argument. Null means an unknown
// key, a key that does not fit the buffer, or a device that is gone or not connected. The caller
// owns the returned string.
AppleObject* CopyValue(AppleDevice* device, AppleObject*, AppleObject* key)
{
    const AppleApi& cf = LibimobiledeviceAppleApi();
    char name[256] = {};
    if (!cf.CFStringGetCString(key, name, sizeof name, kAppleEncodingUtf8)) {
        return nullptr;
    }
    // The value is copied out under the lock, so the string can be created after the lock is
    // released.
    std::string value;
    {
        auto lock = g_fake->Lock();
        FakeDevice* d = Dev(device);
        if (!d->connected || d->gone) {
            return nullptr;
        }
        auto found = d->values.find(name);
        if (found == d->values.end()) {
            return nullptr;
        }
        value = found->second;
    }
    return cf.CFStringCreateWithCString(nullptr, value.c_str(), kAppleEncodingUtf8);
}

// Needs a running session and a name listed in the device's services. On success the handle counts
// as live until ServiceClose or ConnectionOpen removes it.
AppleStatus StartService(AppleDevice* device, AppleObject* name, ServiceHandle* handle, void*)
{
    const AppleApi& cf = LibimobiledeviceAppleApi();
    char text[256] = {};
    if (!cf.CFStringGetCString(name, text, sizeof text, kAppleEncodingUtf8)) {
        return kFail;
    }
    auto lock = g_fake->Lock();
    FakeDevice* d = Dev(device);
    if (!d->session || d->gone || d->services.count(text) == 0) {
        return kFail;
    }
    Service service;
    service.device = d;
    const std::string n = text;
    // The kind decides which root ConnectionOpen gives the connection; Other can carry service
    // traffic but cannot become an AFC connection.
    service.kind = n == "com.apple.afc"                   ? Kind::Afc
                   : n == "com.apple.afc2"                ? Kind::Afc2
                   : n == "com.apple.mobile.house_arrest" ? Kind::HouseArrest
                                                          : Kind::Other;
    *handle = g_nextService++;
    g_services[*handle] = service;
    ++g_fake->serviceStarts;
    ++g_fake->liveServices;
    return 0;
}

// Builds a dictionary from bundle identifier to a dictionary of the app's values. The caller owns
// the result.
AppleObject* MakeApps(const std::vector<FakeApp>& apps)
{
    const AppleApi& cf = LibimobiledeviceAppleApi();
    AppleObject* result = cf.CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    int index = 0;
    for (const FakeApp& app : apps) {
        AppleObject* bundle = cf.CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
        for (const auto& [k, v] : app.values) {
            AppleObject* key = cf.CFStringCreateWithCString(nullptr, k.c_str(), kAppleEncodingUtf8);
            AppleObject* value = cf.CFStringCreateWithCString(nullptr, v.c_str(), kAppleEncodingUtf8);
            cf.CFDictionaryAddValue(bundle, key, value);
            cf.CFRelease(key);
            cf.CFRelease(value);
        }
        auto found = app.values.find("CFBundleIdentifier");
        // An app without an identifier still needs a key. The index counts all apps, so if the
        // third one lacks it, its key is "no-id-2".
        const std::string id = found != app.values.end() ? found->second : "no-id-" + std::to_string(index);
        AppleObject* key = cf.CFStringCreateWithCString(nullptr, id.c_str(), kAppleEncodingUtf8);
        cf.CFDictionaryAddValue(result, key, bundle);
        cf.CFRelease(key);
        cf.CFRelease(bundle);
        ++index;
    }
    return result;
}

// The ApplicationType option picks the list: "System" gives systemApps and any other text gives
// userApps. A missing or unreadable type fails. A non-zero lookupStatus also makes the call fail,
// but with kFail and not with that number.
AppleStatus LookupApplications(AppleDevice* device, AppleObject* options, AppleObject** result)
{
    const AppleApi& cf = LibimobiledeviceAppleApi();
    char type[64] = {};
    AppleObject* typeObject = cf.CFDictionaryGetValue(options, cf.__CFStringMakeConstantString("ApplicationType"));
    if (typeObject == nullptr || !cf.CFStringGetCString(typeObject, type, sizeof type, kAppleEncodingUtf8)) {
        return kFail;
    }
    // Copied under the lock so that MakeApps can run without it.
    std::vector<FakeApp> apps;
    {
        auto lock = g_fake->Lock();
        FakeDevice* d = Dev(device);
        if (!d->session || d->gone || d->lookupStatus != 0) {
            return kFail;
        }
        apps = std::string(type) == "System" ? d->systemApps : d->userApps;
    }
    *result = MakeApps(apps);
    return 0;
}

// ---- service traffic ----

std::int32_t ServiceSend(ServiceHandle handle, const void* bytes, std::uint32_t length)
{
    auto lock = g_fake->Lock();
    auto found = g_services.find(handle);
    if (found == g_services.end() || found->second.device->gone) {
        return -1;
    }
    // With sendLimit 4, a send of 10 bytes records the first 4 and returns 4, so the caller has to
    // send the other 6 again. A limit of 0 takes everything. The bytes of all services go into the
    // one sent string.
    std::uint32_t take = length;
    if (g_fake->sendLimit > 0) {
        take = std::min(take, g_fake->sendLimit);
    }
    g_fake->sent.append(static_cast<const char*>(bytes), take);
    return static_cast<std::int32_t>(take);
}

std::int32_t ServiceReceive(ServiceHandle handle, void* buffer, std::uint32_t length)
{
    auto lock = g_fake->Lock();
    auto found = g_services.find(handle);
    if (found == g_services.end()) {
        return -1;
    }
    if (g_fake->replyChunks.empty()) {
        return 0;
    }
    // One receive never reaches into the next chunk. With chunks "abcdef" and "gh" and a length of
    // 4, the calls return "abcd", "ef" and "gh", then 0 once the queue is empty.
    std::string& chunk = g_fake->replyChunks.front();
    const std::uint32_t take = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(chunk.size()));
    std::memcpy(buffer, chunk.data(), take);
    chunk.erase(0, take);
    if (chunk.empty()) {
        g_fake->replyChunks.pop_front();
    }
    return static_cast<std::int32_t>(take);
}

// Fails for a handle already closed or already taken over by ConnectionOpen, so the live count
// drops once per service.
AppleStatus ServiceClose(ServiceHandle handle)
{
    auto lock = g_fake->Lock();
    if (g_services.erase(handle) == 0) {
        return kFail;
    }
    --g_fake->liveServices;
    return 0;
}

// ---- AFC ----

AppleStatus ConnectionOpen(ServiceHandle handle, std::uint32_t, AfcConnection** connection)
{
    auto lock = g_fake->Lock();
    auto found = g_services.find(handle);
    if (found == g_services.end() || found->second.kind == Kind::Other) {
        return kFail;
    }
    auto* made = new Connection;
    made->device = found->second.device;
    made->root = found->second.kind == Kind::Afc ? "media" : found->second.kind == Kind::Afc2 ? "root" : "app";
    g_services.erase(found); // the connection takes the service over
    --g_fake->liveServices;
    ++g_fake->liveConnections;
    *connection = reinterpret_cast<AfcConnection*>(made);
    return 0;
}

// Deletes the connection together with any file refs still open on it, so these need no
// FileRefClose of their own.
AppleStatus ConnectionClose(AfcConnection* connection)
{
    auto lock = g_fake->Lock();
    delete Conn(connection);
    --g_fake->liveConnections;
    return 0;
}

AppleStatus DirectoryOpen(AfcConnection* connection, const char* path, AfcDirectory** directory)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->device->gone) {
        return kMuxError;
    }
    const std::string key = Key(*c, path);
    if (g_fake->folders.count(key) == 0) {
        return kNotFound;
    }
    auto* listing = new Listing;
    listing->names = {".", ".."};
    ++g_fake->liveDirectories;
    *directory = reinterpret_cast<AfcDirectory*>(listing);
    return 0;
}

AppleStatus DirectoryRead(AfcConnection*, AfcDirectory* directory, char** entry)
{
    // Runs without the lock because it touches only this listing. The end is a null entry with
    // status 0, not an error.
    auto* listing = reinterpret_cast<Listing*>(directory);
    *entry = listing->next < listing->names.size() ? listing->names[listing->next++].data() : nullptr;
    return 0;
}

AppleStatus DirectoryClose(AfcConnection*, AfcDirectory* directory)
{
    auto lock = g_fake->Lock();
    delete reinterpret_cast<Listing*>(directory);
    --g_fake->liveDirectories;
    return 0;
}

AppleStatus FileInfoOpen(AfcConnection* connection, const char* path, AfcFileInfo** info)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->device->gone) {
        return kMuxError;
    }
    const std::string key = Key(*c, path);
    auto* made = new Info;
    if (auto file = g_fake->files.find(key); file != g_fake->files.end()) {
        made->pairs = {{"st_size", std::to_string(file->second.size())}, {"st_ifmt", "S_IFREG"}};
    } else if (g_fake->folders.count(key) != 0) {
        made->pairs = {{"st_size", "64"}, {"st_ifmt", "S_IFDIR"}};
    } else {
        delete made;
        return kNotFound;
    }
    if (!g_fake->infoOverride.empty()) {
        made->pairs = g_fake->infoOverride;
    }
    ++g_fake->liveInfos;
    *info = reinterpret_cast<AfcFileInfo*>(made);
    return 0;
}

AppleStatus KeyValueRead(AfcFileInfo* info, char** key, char** value)
{
    auto* i = reinterpret_cast<Info*>(info);
    // The end of the pairs is a null key and value with status 0. Earlier pointers lead into the
    // Info object and last until KeyValueClose.
    if (i->next >= i->pairs.size()) {
        *key = nullptr;
        *value = nullptr;
        return 0;
    }
    *key = i->pairs[i->next].first.data();
    *value = i->pairs[i->next].second.data();
    ++i->next;
    return 0;
}

AppleStatus KeyValueClose(AfcFileInfo* info)
{
    auto lock = g_fake->Lock();
    delete reinterpret_cast<Info*>(info);
    --g_fake->liveInfos;
    return 0;
}

AppleStatus FileRefOpen(AfcConnection* connection, const char* path, std::uint64_t mode, AfcFileRef* ref)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->device->gone) {
        return kMuxError;
    }
    const std::string key = Key(*c, path);
    if (mode == kAfcModeRead) {
        if (g_fake->files.count(key) == 0) {
            return kNotFound;
        }
    } else if (mode == kAfcModeWrite) {
        if (g_fake->folders.count(Parent(key)) == 0 || g_fake->folders.count(key) != 0) {
            return kNotFound;
        }
        g_fake->files[key].clear();
    } else {
        return kFail;
    }
    *ref = c->nextRef++;
    c->open[*ref] = {key, 0};
    return 0;
}

// Runs the test's hook before a read or write. The hook is copied out and called without the lock
// because it may call Leave, which waits for a callback on another thread, and that callback may
// need the lock.
void RunTransferHook()
{
    std::function<void()> hook;
    {
        auto lock = g_fake->Lock();
        hook = g_fake->onTransfer;
    }
    if (hook) {
        hook();
    }
}

AppleStatus FileRefRead(AfcConnection* connection, AfcFileRef ref, void* buffer, std::uint32_t* length)
{
    RunTransferHook();
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    g_fake->readSizes.push_back(*length);
    if (c->device->gone) {
        return kMuxError;
    }
    if (g_fake->failReadCall > 0 && static_cast<int>(g_fake->readSizes.size()) == g_fake->failReadCall) {
        return kReadError;
    }
    auto open = c->open.find(ref);
    if (open == c->open.end()) {
        return kBadArgument;
    }
    const std::string& content = g_fake->files[open->second.first];
    std::size_t& position = open->second.second;
    if (g_fake->readZeroAt >= 0 && static_cast<std::int64_t>(position) >= g_fake->readZeroAt) {
        *length = 0;
        return 0;
    }
    const std::size_t take = std::min<std::size_t>(*length, content.size() - std::min(position, content.size()));
    std::memcpy(buffer, content.data() + position, take);
    position += take;
    *length = static_cast<std::uint32_t>(take);
    return 0;
}

AppleStatus FileRefSeek(AfcConnection* connection, AfcFileRef ref, std::uint64_t offset)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->device->gone) {
        return kMuxError;
    }
    auto open = c->open.find(ref);
    if (open == c->open.end()) {
        return 0x3000 + 7;
    }
    open->second.second = static_cast<std::size_t>(offset);
    return 0;
}

AppleStatus FileRefWrite(AfcConnection* connection, AfcFileRef ref, const void* bytes, std::uint32_t length)
{
    RunTransferHook();
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    g_fake->writeSizes.push_back(length);
    if (c->device->gone) {
        return kMuxError;
    }
    if (g_fake->failWriteCall > 0 && static_cast<int>(g_fake->writeSizes.size()) == g_fake->failWriteCall) {
        return 0x06; // a short transfer
    }
    auto open = c->open.find(ref);
    if (open == c->open.end()) {
        return kBadArgument;
    }
    std::string& content = g_fake->files[open->second.first];
    content.append(static_cast<const char*>(bytes), length);
    return 0;
}

AppleStatus FileRefClose(AfcConnection* connection, AfcFileRef ref)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->open.erase(ref) == 0) {
        return kBadArgument;
    }
    return c->device->gone || g_fake->failClose ? kMuxError : 0;
}

AppleStatus DirectoryCreate(AfcConnection* connection, const char* path)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->device->gone) {
        return kMuxError;
    }
    for (std::string key = Key(*c, path); !key.empty() && g_fake->folders.count(key) == 0; key = Parent(key)) {
        if (g_fake->files.count(key) != 0) {
            return kExists;
        }
        g_fake->folders.insert(key);
    }
    return 0;
}

AppleStatus RemovePath(AfcConnection* connection, const char* path)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->device->gone) {
        return kMuxError;
    }
    const std::string key = Key(*c, path);
    if (g_fake->files.erase(key) != 0) {
        return 0;
    }
    if (key != c->root && g_fake->folders.count(key) != 0) {
        for (const auto& [file, content] : g_fake->files) {
            if (Parent(file) == key) {
                return kNotEmpty;
            }
        }
        g_fake->folders.erase(key);
        return 0;
    }
    return kNotFound;
}

AppleStatus RenamePath(AfcConnection* connection, const char* from, const char* to)
{
    auto lock = g_fake->Lock();
    Connection* c = Conn(connection);
    if (c->device->gone) {
        return kMuxError;
    }
    auto found = g_fake->files.find(Key(*c, from));
    if (found == g_fake->files.end()) {
        return kNotFound;
    }
    const std::string target = Key(*c, to);
    if (g_fake->folders.count(Parent(target)) == 0 && Parent(target) != c->root) {
        return kNotFound;
    }
    std::string content = std::move(found->second);
    g_fake->files.erase(found);
    g_fake->files[target] = std::move(content);
    return 0;
}

} // namespace

FakeApple* Current()
{
    return g_fake;
}

FakeApple::FakeApple()
{
    g_fake = this;
    table = LibimobiledeviceAppleApi();
    table.AMDeviceNotificationSubscribe = Subscribe;
    table.AMDeviceNotificationUnsubscribe = Unsubscribe;
    table.AMDeviceRetain = Retain;
    table.AMDeviceRelease = Release;
    table.AMDeviceCopyDeviceIdentifier = CopyDeviceIdentifier;
    table.AMDeviceConnect = Connect;
    table.AMDeviceIsPaired = IsPaired;
    table.AMDeviceValidatePairing = ValidatePairing;
    table.AMDeviceStartSession = StartSession;
    table.AMDeviceStopSession = StopSession;
    table.AMDeviceDisconnect = Disconnect;
    table.AMDeviceCopyValue = CopyValue;
    table.AMDeviceStartService = StartService;
    table.AMDeviceLookupApplications = LookupApplications;
    table.DeviceIsSilent = IsSilent;
    table.DeviceResetSilence = ResetSilence;
    table.ServiceSend = ServiceSend;
    table.ServiceReceive = ServiceReceive;
    table.ServiceClose = ServiceClose;
    table.AFCConnectionOpen = ConnectionOpen;
    table.AFCConnectionClose = ConnectionClose;
    table.AFCDirectoryOpen = DirectoryOpen;
    table.AFCDirectoryRead = DirectoryRead;
    table.AFCDirectoryClose = DirectoryClose;
    table.AFCFileInfoOpen = FileInfoOpen;
    table.AFCKeyValueRead = KeyValueRead;
    table.AFCKeyValueClose = KeyValueClose;
    table.AFCFileRefOpen = FileRefOpen;
    table.AFCFileRefRead = FileRefRead;
    table.AFCFileRefSeek = FileRefSeek;
    table.AFCFileRefWrite = FileRefWrite;
    table.AFCFileRefClose = FileRefClose;
    table.AFCDirectoryCreate = DirectoryCreate;
    table.AFCRemovePath = RemovePath;
    table.AFCRenamePath = RenamePath;
    table.StatusKind = StatusKind;
    table.StatusIsPasscodeLocked = [](AppleStatus) -> std::int32_t { return 0; };
    table.StatusIsTimedOut = [](AppleStatus) -> std::int32_t { return 0; };
    table.StatusText = StatusText;
    folders = {"media", "app", "root"};
    InstallAppleApi(&table);
    LoadAppleLibraries();
}

FakeApple::~FakeApple()
{
    ResetAppleApi();
    // The table is a member of this object, so it is uninstalled before the object goes away.
    InstallAppleApi(nullptr);
    for (FakeDevice* device : devices) {
        delete device;
    }
    // The services left over hold raw pointers to the devices just deleted.
    g_services.clear();
    g_fake = nullptr;
}

// The device is owned by FakeApple and answers CopyValue from these values. Adding it notifies
// nobody; that takes Arrive.
FakeDevice* FakeApple::AddDevice(const std::string& name)
{
    auto* device = new FakeDevice;
    device->values = {{"DeviceName", name},
                      {"ProductType", "iPhone12,1"},
                      {"ProductVersion", "16.4"},
                      {"BasebandVersion", "3.01.02"},
                      {"ActivationState", "Activated"}};
    auto lock = Lock();
    devices.push_back(device);
    return device;
}

// Deliver drops a message when there is no callback, so a test that expects a notification needs
// this to be true before it calls Arrive or Leave.
bool FakeApple::Subscribed()
{
    auto lock = Lock();
    return callback != nullptr;
}

namespace {

// Calls the subscriber on a thread of its own and waits for it, so its callback has finished when
// Arrive or Leave returns. The lock is released first, since a callback that uses the device takes
// it again.
void Deliver(FakeApple& fakeApple, FakeDevice* device, std::uint32_t message)
{
    DeviceNotificationCallback callback = nullptr;
    void* context = nullptr;
    {
        auto lock = fakeApple.Lock();
        callback = fakeApple.callback;
        context = fakeApple.callbackContext;
    }
    if (callback == nullptr) {
        return;
    }
    std::thread notifier([&] {
        // Lives only during the callback; a subscriber that needs the fields later has to copy
        // them.
        const DeviceNotificationInfo info{FakeApple::Handle(device), message};
        callback(&info, context);
    });
    notifier.join();
}

} // namespace

void FakeApple::Arrive(FakeDevice* device)
{
    {
        auto lock = Lock();
        // Cleared before the notification, so the callback can connect to the device at once.
        device->gone = false;
    }
    Deliver(*this, device, kDeviceMessageArrived);
}

void FakeApple::Leave(FakeDevice* device)
{
    {
        auto lock = Lock();
        // Set before the notification, so calls made from the callback already fail. The connected
        // and session flags keep their values until Disconnect or StopSession.
        device->gone = true;
    }
    Deliver(*this, device, kDeviceMessageLeft);
}

} // namespace fake
