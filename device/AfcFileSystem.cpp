#include "device/AfcFileSystem.h"

#include "device/DeviceCommon.h"
#include "device/DeviceMonitor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// I/O time-out of an AFC connection, in seconds.
constexpr std::uint32_t kAfcIoTimeout = 5;

constexpr const char* kStandardService = "com.apple.afc";
constexpr const char* kFullService = "com.apple.afc2";

// The slots; guarded by LockDeviceState().
std::shared_ptr<AFCStandarFileSystem> g_standardFileSystem;
std::shared_ptr<AFCFullFileSystem> g_fullFileSystem;
std::shared_ptr<AFCApplicationDirectory> g_currentContainer;

bool IsStartedService(ServiceHandle handle)
{
    return handle != 0 && handle != -1;
}

// Opens an AFC connection over fs's service handle; true when it is open.
bool OpenAfcOver(AppleKernelService& fs)
{
    AfcConnection* connection = nullptr;
    if (Apple().AFCConnectionOpen(fs.m_serviceHandle, kAfcIoTimeout, &connection) != 0 || connection == nullptr) {
        return false;
    }
    fs.m_afcConnection = connection;
    return true;
}

bool UsablePath(const char* path)
{
    return path != nullptr && path[0] != '\0';
}

// Reads the leading decimal digits of text; 0 when there are none or they exceed the 32-bit range.
std::int32_t LeadingSize(const std::string& text)
{
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max()) {
            return 0;
        }
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

// ---- the class family --------------------------------------------------------------------------------------------

AppleKernelService::~AppleKernelService()
{
    CloseHandles();
}

void AppleKernelService::CloseHandles()
{
    std::lock_guard guard(m_lock);
    const AppleApi& api = Apple();
    if (m_afcConnection != nullptr) {
        if (api.AFCConnectionClose != nullptr) {
            api.AFCConnectionClose(m_afcConnection); // closes the service it runs over
        }
        m_afcConnection = nullptr;
        m_serviceHandle = 0;
    } else if (IsStartedService(m_serviceHandle)) {
        if (api.ServiceClose != nullptr) {
            api.ServiceClose(m_serviceHandle);
        }
        m_serviceHandle = 0;
    }
}

void AppleKernelService::SetServiceHandle(ServiceHandle handle)
{
    std::lock_guard guard(m_lock);
    if (m_afcConnection == nullptr && IsStartedService(m_serviceHandle) && m_serviceHandle != handle) {
        Apple().ServiceClose(m_serviceHandle);
    }
    m_serviceHandle = handle;
}

ServiceHandle AFCService::OpenServiceSocket()
{
    return StartDeviceService(this, kStandardService);
}

ServiceHandle AFCFullFileSystem::OpenServiceSocket()
{
    const ServiceHandle handle = StartDeviceService(this, kFullService);
    if (handle != -1) {
        m_reachable = 1;
    }
    return handle;
}

bool AFCService::GetFileInfo(const char* path, AppleObject** out)
{
    std::lock_guard guard(m_lock);
    const AppleApi& api = Apple();
    AfcFileInfo* info = nullptr;
    if (m_afcConnection == nullptr || path == nullptr || api.AFCFileInfoOpen(m_afcConnection, path, &info) != 0 ||
        info == nullptr) {
        return false;
    }
    if (out == nullptr) {
        api.AFCKeyValueClose(info);
        return true;
    }
    AppleObject* dictionary = api.CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    if (dictionary == nullptr) {
        api.AFCKeyValueClose(info);
        return false;
    }
    char* key = nullptr;
    char* value = nullptr;
    while (api.AFCKeyValueRead(info, &key, &value) == 0 && key != nullptr && value != nullptr) {
        ScopedObject keyObject(api.CFStringCreateWithCString(nullptr, key, kAppleEncodingUtf8));
        ScopedObject valueObject(api.CFStringCreateWithCString(nullptr, value, kAppleEncodingUtf8));
        if (keyObject && valueObject) {
            api.CFDictionaryAddValue(dictionary, keyObject.Get(), valueObject.Get());
        }
    }
    api.AFCKeyValueClose(info);
    *out = dictionary;
    return true;
}

std::int32_t AFCService::GetFileSize(const char* path)
{
    AppleObject* info = nullptr;
    if (!GetFileInfo(path, &info)) {
        return -1;
    }
    ScopedObject hold(info);
    std::string text;
    if (!CopyDictionaryText(info, "st_size", text)) {
        return 0; // information without a size
    }
    return LeadingSize(text);
}

AfcFileRef AFCService::OpenFile(const char* path, std::uint64_t mode)
{
    std::lock_guard guard(m_lock);
    AfcFileRef ref = 0;
    if (m_afcConnection == nullptr || path == nullptr ||
        Apple().AFCFileRefOpen(m_afcConnection, path, mode, &ref) != 0) {
        return 0;
    }
    return ref;
}

bool AFCService::CloseFile(AfcFileRef ref)
{
    std::lock_guard guard(m_lock);
    return m_afcConnection != nullptr && Apple().AFCFileRefClose(m_afcConnection, ref) == 0;
}

bool AFCService::ReadFile(AfcFileRef ref, unsigned char* buffer, std::uint32_t length)
{
    std::lock_guard guard(m_lock);
    if (m_afcConnection == nullptr || (buffer == nullptr && length > 0)) {
        return false;
    }
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint32_t asked = std::min(length - done, kAfcReadRequestSize);
        std::uint32_t got = asked;
        if (Apple().AFCFileRefRead(m_afcConnection, ref, buffer + done, &got) != 0) {
            return false;
        }
        if (got == 0 || got > asked) {
            return false; // the file ended early, or the binding broke its contract
        }
        done += got;
    }
    return true;
}

bool AFCService::WriteFile(AfcFileRef ref, const unsigned char* bytes, std::uint32_t length)
{
    std::lock_guard guard(m_lock);
    if (m_afcConnection == nullptr || (bytes == nullptr && length > 0)) {
        return false;
    }
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint32_t part = std::min(length - done, kAfcWriteRequestSize);
        if (Apple().AFCFileRefWrite(m_afcConnection, ref, bytes + done, part) != 0) {
            return false; // includes a write the device took only in part
        }
        done += part;
    }
    return true;
}

CDevice::CDevice(AppleDevice* device) : m_device(device != nullptr ? Apple().AMDeviceRetain(device) : nullptr) {}

CDevice::~CDevice()
{
    if (m_device != nullptr && Apple().AMDeviceRelease != nullptr) {
        Apple().AMDeviceRelease(m_device);
    }
}

// ---- service start and connection --------------------------------------------------------------------------------

ServiceHandle StartDeviceService(AppleKernelService* owner, const char* serviceName)
{
    if (owner == nullptr || serviceName == nullptr) {
        return -1;
    }
    AppleDevice* device = CopyCurrentDevice();
    if (device == nullptr) {
        return -1;
    }
    const AppleApi& api = Apple();
    ServiceHandle result = -1;
    {
        auto session = LockDeviceSession();
        if (api.AMDeviceConnect(device) == 0) {
            if (api.AMDeviceIsPaired(device) != 0 && api.AMDeviceValidatePairing(device) == 0 &&
                api.AMDeviceStartSession(device) == 0) {
                AppleObject* name = api.__CFStringMakeConstantString(serviceName);
                ServiceHandle handle = 0;
                if (name != nullptr && api.AMDeviceStartService(device, name, &handle, nullptr) == 0 &&
                    IsStartedService(handle)) {
                    result = handle;
                }
                api.AMDeviceStopSession(device);
            }
            api.AMDeviceDisconnect(device);
        }
    }
    api.AMDeviceRelease(device);
    if (result != -1) {
        owner->SetServiceHandle(result);
    }
    return result;
}

bool EnsureConnected(AFCService* fs)
{
    if (fs == nullptr) {
        return false;
    }
    std::lock_guard guard(fs->m_lock);
    if (fs->m_afcConnection != nullptr) {
        return true;
    }
    const ServiceHandle handle = fs->OpenServiceSocket();
    fs->SetServiceHandle(handle);
    if (handle == -1) {
        return false;
    }
    return OpenAfcOver(*fs);
}

// ---- slots -------------------------------------------------------------------------------------------------------

std::shared_ptr<AFCFullFileSystem> SharedFullFileSystem()
{
    auto state = LockDeviceState();
    return g_fullFileSystem;
}

std::shared_ptr<AFCFullFileSystem> SharedFullFileSystemCreate()
{
    auto state = LockDeviceState();
    if (g_fullFileSystem == nullptr) {
        g_fullFileSystem = std::make_shared<AFCFullFileSystem>();
    }
    return g_fullFileSystem;
}

std::shared_ptr<AFCStandarFileSystem> SharedStandardFileSystem()
{
    auto state = LockDeviceState();
    return g_standardFileSystem;
}

std::shared_ptr<AFCApplicationDirectory> CurrentContainer()
{
    auto state = LockDeviceState();
    return g_currentContainer;
}

std::shared_ptr<AFCApplicationDirectory> CurrentContainerCreate()
{
    auto state = LockDeviceState();
    if (g_currentContainer == nullptr) {
        g_currentContainer = std::make_shared<AFCApplicationDirectory>();
    }
    return g_currentContainer;
}

void ClearCurrentContainer()
{
    std::shared_ptr<AFCApplicationDirectory> gone;
    {
        auto state = LockDeviceState();
        gone.swap(g_currentContainer);
    }
    // gone is destroyed here, outside the state lock (closing a connection talks to the device), or later by the
    // operation that still uses it.
}

std::shared_ptr<AFCService> ActiveFileSystem()
{
    auto state = LockDeviceState();
    if (g_currentContainer != nullptr) {
        return g_currentContainer;
    }
    if (g_standardFileSystem == nullptr) {
        g_standardFileSystem = std::make_shared<AFCStandarFileSystem>();
    }
    return g_standardFileSystem;
}

void ReleaseSharedFileSystems()
{
    std::shared_ptr<AFCFullFileSystem> full;
    std::shared_ptr<AFCStandarFileSystem> standard;
    {
        auto state = LockDeviceState();
        full.swap(g_fullFileSystem);
        standard.swap(g_standardFileSystem);
    }
}

void ReleaseCurrentContainer()
{
    ClearCurrentContainer();
}

void ProbeFileServices(CDevice* device)
{
    SetCurrentDevice(device != nullptr ? device->m_device : nullptr);
    {
        AFCFullFileSystem full;
        AFCStandarFileSystem standard;
        if (full.OpenServiceSocket() != -1) {
            OpenAfcOver(full);
        }
        if (standard.OpenServiceSocket() != -1) {
            OpenAfcOver(standard);
        }
        // destroyed in reverse order: the standard one first
    }
    ReleaseSharedFileSystems();
}

// ---- file operations ---------------------------------------------------------------------------------------------

namespace {

// The active file system, connected and locked for the caller; null when no connection can be made.
struct ConnectedFileSystem
{
    std::shared_ptr<AFCService> fs;
    std::unique_lock<std::recursive_mutex> lock;
};

ConnectedFileSystem ConnectActiveFileSystem()
{
    ConnectedFileSystem result;
    result.fs = ActiveFileSystem();
    result.lock = std::unique_lock(result.fs->m_lock);
    if (!EnsureConnected(result.fs.get())) {
        result.lock.unlock();
        result.fs.reset();
    }
    return result;
}

} // namespace

std::int32_t DeviceFileSize(const char* path)
{
    if (!IsDeviceReady() || !UsablePath(path)) {
        return 0;
    }
    ConnectedFileSystem active = ConnectActiveFileSystem();
    if (active.fs == nullptr) {
        return 0;
    }
    return active.fs->GetFileSize(path);
}

bool ReadDeviceFile(const char* path, unsigned char* buffer, std::uint32_t length)
{
    if (!IsDeviceReady() || !UsablePath(path) || (buffer == nullptr && length > 0)) {
        return false;
    }
    ConnectedFileSystem active = ConnectActiveFileSystem();
    if (active.fs == nullptr) {
        return false;
    }
    const AfcFileRef ref = active.fs->OpenFile(path, kAfcModeRead);
    if (ref == 0) {
        return false;
    }
    const bool read = active.fs->ReadFile(ref, buffer, length);
    // The close confirms the read: a read cut off on the way may have looked complete, but the close after it fails.
    const bool closed = active.fs->CloseFile(ref);
    return read && closed;
}

std::int32_t LoadDeviceFile(const char* path, unsigned char* buffer, std::int32_t capacity)
{
    if (!IsDeviceReady()) {
        return 0;
    }
    const std::int32_t size = DeviceFileSize(path);
    if (size <= 0) {
        return 0;
    }
    std::vector<unsigned char> scratch(static_cast<std::size_t>(size) + 1, 0);
    const bool read = ReadDeviceFile(path, scratch.data(), static_cast<std::uint32_t>(size));
    if (read && buffer != nullptr && capacity > 0) {
        std::memset(buffer, 0, static_cast<std::size_t>(capacity));
        std::memcpy(buffer, scratch.data(), static_cast<std::size_t>(std::min(capacity, size)));
    }
    WipeBytes(scratch.data(), scratch.size());
    return read ? size : 0;
}

namespace {

// Creates the missing folders of parent (the path up to and including its last "/"), walking it from the left:
// Documents/a/ gives /Documents, then /Documents/a. A parent that starts with "/" has an empty first component and
// creates nothing; so has an empty parent.
bool MakeParentFolders(const std::string& parent)
{
    if (DeviceFolderExists(parent.c_str())) {
        return true;
    }
    std::string rest = parent;
    std::string growing;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string component = rest.substr(0, slash);
        if (component.empty()) {
            return true;
        }
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        growing += '/';
        growing += component;
        if (!DeviceFolderExists(growing.c_str()) && !MakeDeviceFolder(growing.c_str())) {
            return false;
        }
    }
}

} // namespace

bool WriteDeviceFile(const char* path, const unsigned char* bytes, std::int32_t length)
{
    if (!IsDeviceReady() || length <= 0 || !UsablePath(path) || bytes == nullptr) {
        return false;
    }
    ConnectedFileSystem active = ConnectActiveFileSystem();
    if (active.fs == nullptr) {
        return false;
    }
    // The file is opened first: its folder exists in the common case, and the test for it would cost a round trip
    // per file. When the open fails, the missing parents are created and the open is tried once more.
    AfcFileRef ref = active.fs->OpenFile(path, kAfcModeWrite);
    if (ref == 0) {
        const std::string target(path);
        const std::size_t lastSlash = target.rfind('/');
        const std::string parent = lastSlash == std::string::npos ? std::string() : target.substr(0, lastSlash + 1);
        if (!MakeParentFolders(parent)) {
            return false;
        }
        active.lock = {}; // unlock before the object may go
        active.fs.reset();
        active = ConnectActiveFileSystem();
        if (active.fs == nullptr) {
            return false;
        }
        ref = active.fs->OpenFile(path, kAfcModeWrite);
        if (ref == 0) {
            return false;
        }
    }
    const bool written = active.fs->WriteFile(ref, bytes, static_cast<std::uint32_t>(length));
    const bool closed = active.fs->CloseFile(ref);
    return written && closed;
}

bool RemoveDevicePath(const char* path)
{
    if (!IsDeviceReady() || !UsablePath(path)) {
        return false;
    }
    ConnectedFileSystem active = ConnectActiveFileSystem();
    return active.fs != nullptr && Apple().AFCRemovePath(active.fs->m_afcConnection, path) == 0;
}

bool DeviceFolderExists(const char* path)
{
    if (!IsDeviceReady() || !UsablePath(path)) {
        return false;
    }
    ConnectedFileSystem active = ConnectActiveFileSystem();
    if (active.fs == nullptr) {
        return false;
    }
    // The file information answers in one round trip; opening the folder as a listing would transfer every name
    // in it, which makes writing many files into one folder quadratic.
    AppleObject* info = nullptr;
    if (!active.fs->GetFileInfo(path, &info)) {
        return false;
    }
    ScopedObject hold(info);
    std::string type;
    return CopyDictionaryText(info, "st_ifmt", type) && type == "S_IFDIR";
}

bool MakeDeviceFolder(const char* path)
{
    if (!IsDeviceReady() || !UsablePath(path)) {
        return false;
    }
    ConnectedFileSystem active = ConnectActiveFileSystem();
    return active.fs != nullptr && Apple().AFCDirectoryCreate(active.fs->m_afcConnection, path) == 0;
}
