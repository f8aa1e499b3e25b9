#include "device/AfcFileSystem.h"

#include "device/DeviceCommon.h"
#include "device/DeviceState.h"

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

// The calling thread's progress hook, or null.
thread_local const DeviceTransferProgress* t_progress = nullptr;
// The calling thread's stop test, or null.
thread_local DeviceTransferStop t_stop = nullptr;
// The selection the calling thread's operation belongs to (ScopedDeviceOperation); 0 outside an operation.
thread_local std::uint64_t t_operationSelection = 0;
// True while the calling thread's file calls go to the media area (ScopedMediaArea).
thread_local bool t_mediaArea = false;

void ReportProgress(std::uint64_t done)
{
    if (t_progress != nullptr) {
        (*t_progress)(done);
    }
}

// True when the calling thread's transfers are to stop now.
bool TransferStopped()
{
    return t_stop != nullptr && t_stop();
}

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

ServiceHandle AFCApplicationDirectory::OpenServiceSocket()
{
    return -1;
}

ServiceHandle AFCFullFileSystem::OpenServiceSocket()
{
    AppleStatus startStatus = 0;
    const ServiceHandle handle = StartDeviceService(this, kFullService, &startStatus);
    if (handle != -1) {
        m_reachable = 1;
    }
    if (handle != -1 || startStatus != 0) {
        m_probed = true;
    }
    return handle;
}

bool AFCService::GetFileInfo(const char* path, AppleObject** out)
{
    std::lock_guard guard(m_lock);
    const AppleApi& api = Apple();
    AfcFileInfo* info = nullptr;
    if (m_afcConnection == nullptr || path == nullptr) {
        m_lastStatus = kAfcNoConnection;
        return false;
    }
    m_lastStatus = api.AFCFileInfoOpen(m_afcConnection, path, &info);
    if (m_lastStatus != 0 || info == nullptr) {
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
    if (m_afcConnection == nullptr || path == nullptr) {
        m_lastStatus = kAfcNoConnection;
        return 0;
    }
    m_lastStatus = Apple().AFCFileRefOpen(m_afcConnection, path, mode, &ref);
    return m_lastStatus == 0 ? ref : 0;
}

bool AFCService::CloseFile(AfcFileRef ref)
{
    std::lock_guard guard(m_lock);
    m_lastStatus = m_afcConnection != nullptr ? Apple().AFCFileRefClose(m_afcConnection, ref) : kAfcNoConnection;
    return m_lastStatus == 0;
}

bool AFCService::ReadFile(AfcFileRef ref, unsigned char* buffer, std::uint64_t length)
{
    std::lock_guard guard(m_lock);
    if (m_afcConnection == nullptr || (buffer == nullptr && length > 0)) {
        m_lastStatus = kAfcNoConnection;
        return false;
    }
    std::uint64_t done = 0;
    while (done < length) {
        if (done > 0 && TransferStopped()) {
            m_lastStatus = kAfcStopped;
            return false;
        }
        const auto asked = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, kAfcReadRequestSize));
        std::uint32_t got = asked;
        m_lastStatus = Apple().AFCFileRefRead(m_afcConnection, ref, buffer + done, &got);
        if (m_lastStatus != 0) {
            return false;
        }
        if (got == 0) {
            m_lastStatus = kAfcEndedEarly;
            return false;
        }
        if (got > asked) {
            m_lastStatus = kAfcNoConnection; // the binding broke its contract: nothing more on it can be trusted
            return false;
        }
        done += got;
        ReportProgress(done);
    }
    return true;
}

bool AFCService::WriteFile(AfcFileRef ref, const unsigned char* bytes, std::uint64_t length, std::uint64_t base)
{
    std::lock_guard guard(m_lock);
    if (m_afcConnection == nullptr || (bytes == nullptr && length > 0)) {
        m_lastStatus = kAfcNoConnection;
        return false;
    }
    std::uint64_t done = 0;
    while (done < length) {
        if (base + done > 0 && TransferStopped()) {
            m_lastStatus = kAfcStopped;
            return false;
        }
        const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, kAfcWriteRequestSize));
        m_lastStatus = Apple().AFCFileRefWrite(m_afcConnection, ref, bytes + done, part);
        if (m_lastStatus != 0) {
            return false; // includes a write the device took only in part
        }
        done += part;
        ReportProgress(base + done);
    }
    return true;
}

// ---- service start and connection --------------------------------------------------------------------------------

ServiceHandle StartDeviceService(AppleKernelService* owner, const char* serviceName, AppleStatus* startStatus)
{
    if (startStatus != nullptr) {
        *startStatus = 0;
    }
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
        const bool begun = BeginDeviceSession(device);
        if (begun) {
            AppleObject* name = api.__CFStringMakeConstantString(serviceName);
            ServiceHandle handle = 0;
            const AppleStatus started = name != nullptr ? api.AMDeviceStartService(device, name, &handle, nullptr) : -1;
            if (started == 0 && IsStartedService(handle)) {
                result = handle;
            } else if (startStatus != nullptr) {
                *startStatus = started;
            }
        }
        LeaveDeviceSession(device, begun); // the session stays open for the next start on this device
    }
    api.AMDeviceRelease(device);
    if (result != -1) {
        owner->SetServiceHandle(result);
    }
    return result;
}

PasscodeLock ReadPasscodeLock()
{
    AppleDevice* device = CopyCurrentDevice();
    if (device == nullptr) {
        return PasscodeLock::Unknown;
    }
    const AppleApi& api = Apple();
    PasscodeLock lock = PasscodeLock::Unknown;
    {
        auto session = LockDeviceSession();
        const bool begun = BeginDeviceSession(device);
        if (begun) {
            ScopedObject value(
                api.AMDeviceCopyValue(device, nullptr, api.__CFStringMakeConstantString("PasswordProtected")));
            bool locked = false;
            if (CopyBoolean(value.Get(), locked)) {
                lock = locked ? PasscodeLock::Locked : PasscodeLock::Unlocked;
            }
        }
        LeaveDeviceSession(device, begun);
    }
    api.AMDeviceRelease(device);
    return lock;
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

std::shared_ptr<AFCFullFileSystem> SharedFullFileSystemCreate()
{
    std::shared_ptr<AFCFullFileSystem> full = SharedFullFileSystem();
    return full != nullptr ? full : SharedFullFileSystemOrPut(std::make_shared<AFCFullFileSystem>());
}

void ClearCurrentContainer()
{
    // Destroyed here, outside the state lock (closing a connection talks to the device), or later by the operation
    // that still uses it.
    std::shared_ptr<AFCApplicationDirectory> gone = TakeCurrentContainer();
}

std::shared_ptr<AFCService> ActiveFileSystem()
{
    std::shared_ptr<AFCApplicationDirectory> container = CurrentContainer();
    if (container != nullptr) {
        return container;
    }
    std::shared_ptr<AFCStandarFileSystem> standard = SharedStandardFileSystem();
    return standard != nullptr ? standard : SharedStandardFileSystemOrPut(std::make_shared<AFCStandarFileSystem>());
}

void ReleaseSharedFileSystems()
{
    std::shared_ptr<AFCFullFileSystem> full;
    std::shared_ptr<AFCStandarFileSystem> standard;
    TakeSharedFileSystems(full, standard);
    // both are dropped here, outside the state lock
}

void ReleaseCurrentContainer()
{
    // The container stays in its slot, refusing, until the operation that opened it closes it; its connection is
    // closed then too (not here: a transfer may still hold it).
    EndSelection();
}

// ---- file operations ---------------------------------------------------------------------------------------------

const char* DeviceFileErrorName(DeviceFileError error)
{
    switch (error) {
    case DeviceFileError::None:
        return "none";
    case DeviceFileError::NotReady:
        return "not ready";
    case DeviceFileError::DeviceGone:
        return "device gone";
    case DeviceFileError::NoSuchPath:
        return "no such path";
    case DeviceFileError::Refused:
        return "refused";
    case DeviceFileError::ConnectionBroken:
        return "connection broken";
    case DeviceFileError::NoSpace:
        return "no space";
    case DeviceFileError::Locked:
        return "locked";
    case DeviceFileError::NeedsRestart:
        return "needs restart";
    case DeviceFileError::NoResponse:
        return "no response";
    case DeviceFileError::SizeChanged:
        return "size changed";
    case DeviceFileError::Stopped:
        return "stopped";
    }
    return "unknown";
}

ScopedDeviceOperation::ScopedDeviceOperation() : m_previous(t_operationSelection)
{
    std::uint64_t selection = 0;
    AppleDevice* device = CopyCurrentDevice(selection);
    if (device != nullptr) {
        Apple().DeviceResetSilence(device);
        Apple().AMDeviceRelease(device);
    }
    // Without a selected device there is nothing to belong to: every call fails as not ready or gone.
    t_operationSelection = device != nullptr ? selection : std::numeric_limits<std::uint64_t>::max();
}

ScopedDeviceOperation::~ScopedDeviceOperation()
{
    t_operationSelection = m_previous;
}

bool OperationDeviceStillCurrent()
{
    return t_operationSelection == 0 || CurrentSelection() == t_operationSelection;
}

ScopedDeviceTransferProgress::ScopedDeviceTransferProgress(DeviceTransferProgress hook)
    : m_hook(std::move(hook)), m_previous(t_progress)
{
    t_progress = m_hook ? &m_hook : nullptr;
}

ScopedDeviceTransferProgress::~ScopedDeviceTransferProgress()
{
    t_progress = m_previous;
}

ScopedDeviceTransferStop::ScopedDeviceTransferStop(DeviceTransferStop test) : m_previous(t_stop)
{
    t_stop = test;
}

ScopedDeviceTransferStop::~ScopedDeviceTransferStop()
{
    t_stop = m_previous;
}

namespace {

// Links followed when a path's information is read.
constexpr int kMaxLinkDepth = 8;

// One file call on the active file system: the object, locked and connected, and the selection it belongs to.
struct FileCall
{
    std::shared_ptr<AFCService> fs;
    std::unique_lock<std::recursive_mutex> lock;
    bool container = false;
    std::uint64_t selection = 0;
    DeviceFileError error = DeviceFileError::None;
};

// True when the selection the call belongs to has ended (or no device is ready any more).
bool Departed(const FileCall& call)
{
    const FileSystemChoice now = CopyFileSystemChoice();
    return now.selection != call.selection || !now.ready;
}

// True when the calling thread runs an operation that began on another selection than selection.
bool OtherThanOperations(std::uint64_t selection)
{
    return t_operationSelection != 0 && t_operationSelection != selection;
}

// True when the current device stopped answering (a call on it ran into the deadline).
bool CurrentDeviceSilent()
{
    AppleDevice* device = CopyCurrentDevice();
    if (device == nullptr) {
        return false;
    }
    const bool silent = Apple().DeviceIsSilent(device) != 0;
    Apple().AMDeviceRelease(device);
    return silent;
}

// Takes the active file system for call and connects it. A container is connected only by vending it again, on the
// selection it was opened on; a container whose selection has ended refuses with DeviceGone.
bool BeginFileCall(FileCall& call)
{
    const FileSystemChoice choice = CopyFileSystemChoice();
    if (OtherThanOperations(choice.selection)) {
        call.error = DeviceFileError::DeviceGone; // the operation's device left, or another one was selected
        return false;
    }
    if (choice.container != nullptr && !t_mediaArea) {
        call.container = true;
        call.selection = choice.containerSelection;
        if (choice.containerSelection != choice.selection) {
            call.error = DeviceFileError::DeviceGone;
            return false;
        }
        call.fs = choice.container;
    } else {
        if (!choice.ready) {
            call.error = DeviceFileError::NotReady;
            return false;
        }
        call.selection = choice.selection;
        std::shared_ptr<AFCStandarFileSystem> standard = SharedStandardFileSystem();
        call.fs =
            standard != nullptr ? standard : SharedStandardFileSystemOrPut(std::make_shared<AFCStandarFileSystem>());
    }
    call.lock = std::unique_lock(call.fs->m_lock);
    if (call.fs->m_afcConnection != nullptr) {
        return true;
    }
    bool connected = false;
    if (call.container) {
        auto* container = static_cast<AFCApplicationDirectory*>(call.fs.get());
        const std::string bundle = container->m_bundleIdentifier;
        connected = !bundle.empty() && !Departed(call) &&
                    container->OpenAppContainer(bundle.c_str(), container->m_documentsOnly);
        if (!connected && !Departed(call)) {
            call.error = container->m_locked                      ? DeviceFileError::Locked
                         : container->m_needsRestart              ? DeviceFileError::NeedsRestart
                         : container->m_refused || bundle.empty() ? DeviceFileError::Refused
                         : CurrentDeviceSilent()                  ? DeviceFileError::NoResponse
                                                                  : DeviceFileError::ConnectionBroken;
            return false;
        }
    } else {
        connected = EnsureConnected(call.fs.get());
    }
    if (!connected || Departed(call)) {
        // The device may have left while the service started, or a new selection was reached: fail closed.
        call.error = Departed(call)          ? DeviceFileError::DeviceGone
                     : CurrentDeviceSilent() ? DeviceFileError::NoResponse
                                             : DeviceFileError::ConnectionBroken;
        return false;
    }
    return true;
}

// The reason for a failed device call on call's object. A broken connection is dropped, so that the next call opens
// a new one.
DeviceFileError FailureOf(FileCall& call, AppleStatus status)
{
    if (status == kAfcStopped) {
        return DeviceFileError::Stopped; // nothing failed: the connection stays
    }
    AppleStatusKind kind = AppleStatusKind::Broken;
    if (status == kAfcEndedEarly) {
        kind = AppleStatusKind::Refused;
    } else if (status != kAfcNoConnection && status != 0) {
        kind = ClassifyAppleStatus(status);
    }
    switch (kind) {
    case AppleStatusKind::NotFound:
        return DeviceFileError::NoSuchPath;
    case AppleStatusKind::NoSpace:
        return DeviceFileError::NoSpace;
    case AppleStatusKind::Denied:
        // In an app's container of a locked device, data protection holds the file: the device is locked.
        return call.container && ReadPasscodeLock() == PasscodeLock::Locked ? DeviceFileError::Locked
                                                                            : DeviceFileError::Refused;
    case AppleStatusKind::Refused:
        return DeviceFileError::Refused;
    case AppleStatusKind::Success:
    case AppleStatusKind::Broken:
        break;
    }
    call.fs->CloseHandles();
    return Departed(call)                                      ? DeviceFileError::DeviceGone
           : IsTimedOutStatus(status) || CurrentDeviceSilent() ? DeviceFileError::NoResponse
                                                               : DeviceFileError::ConnectionBroken;
}

bool Answer(DeviceFileError* out, DeviceFileError error, bool result)
{
    if (out != nullptr) {
        *out = error;
    }
    return result;
}

bool Fail(DeviceFileError* out, DeviceFileError error)
{
    return Answer(out, error, false);
}

bool Succeed(DeviceFileError* out)
{
    return Answer(out, DeviceFileError::None, true);
}

// Reads the leading decimal digits of text (0 without any); false when they exceed 64 bits.
bool ParseSize(const std::string& text, std::uint64_t& value)
{
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// The folder part of path, up to and including its last "/" (empty without one).
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The size of a file reached through a link whose target cannot be named from here: read it through.
bool MeasureByReading(FileCall& call, const char* path, std::uint64_t& size)
{
    const AfcFileRef ref = call.fs->OpenFile(path, kAfcModeRead);
    if (ref == 0) {
        call.error = FailureOf(call, call.fs->m_lastStatus);
        return false;
    }
    std::vector<unsigned char> scratch(kAfcReadRequestSize);
    size = 0;
    for (;;) {
        std::uint32_t got = kAfcReadRequestSize;
        const AppleStatus status = Apple().AFCFileRefRead(call.fs->m_afcConnection, ref, scratch.data(), &got);
        if (status != 0 || got > kAfcReadRequestSize) {
            WipeBytes(scratch.data(), scratch.size());
            call.fs->CloseFile(ref);
            call.error = FailureOf(call, status != 0 ? status : kAfcNoConnection);
            return false;
        }
        if (got == 0) {
            break;
        }
        size += got;
    }
    WipeBytes(scratch.data(), scratch.size());
    if (!call.fs->CloseFile(ref)) {
        call.error = FailureOf(call, call.fs->m_lastStatus);
        return false;
    }
    return true;
}

bool StatLocked(FileCall& call, const std::string& path, DevicePathInfo& info, int depth)
{
    AppleObject* dictionary = nullptr;
    if (!call.fs->GetFileInfo(path.c_str(), &dictionary)) {
        call.error = FailureOf(call, call.fs->m_lastStatus);
        return false;
    }
    ScopedObject hold(dictionary);
    std::string type;
    std::string sizeText;
    CopyDictionaryText(dictionary, "st_ifmt", type);
    CopyDictionaryText(dictionary, "st_size", sizeText);
    if (type == "S_IFDIR") {
        info = DevicePathInfo{true, 0};
        return true;
    }
    if (type != "S_IFLNK") {
        std::uint64_t size = 0;
        if (!ParseSize(sizeText, size)) {
            call.error = DeviceFileError::Refused; // a size beyond any file this program handles
            return false;
        }
        info = DevicePathInfo{false, size}; // information without a size gives 0
        return true;
    }
    std::string target;
    CopyDictionaryText(dictionary, "LinkTarget", target);
    if (!target.empty() && target.front() != '/' && depth < kMaxLinkDepth) {
        return StatLocked(call, FolderOf(path) + target, info, depth + 1);
    }
    // A target this side cannot name (absolute, or too deep): the device follows it when it opens the path.
    AfcDirectory* directory = nullptr;
    const AppleStatus listed = Apple().AFCDirectoryOpen(call.fs->m_afcConnection, path.c_str(), &directory);
    if (listed == 0) {
        Apple().AFCDirectoryClose(call.fs->m_afcConnection, directory);
        info = DevicePathInfo{true, 0};
        return true;
    }
    const AppleStatusKind kind = ClassifyAppleStatus(listed);
    if (kind == AppleStatusKind::NotFound || kind == AppleStatusKind::Broken) {
        call.error = FailureOf(call, listed); // a dangling link, or a failure
        return false;
    }
    std::uint64_t size = 0;
    if (!MeasureByReading(call, path.c_str(), size)) {
        return false;
    }
    info = DevicePathInfo{false, size};
    return true;
}

bool UsableBuffer(const void* bytes, std::uint64_t length)
{
    return bytes != nullptr || length == 0;
}

} // namespace

bool StatDevicePath(const char* path, DevicePathInfo& info, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(path)) {
        return Fail(error, DeviceFileError::Refused);
    }
    if (!StatLocked(call, path, info, 0)) {
        return Fail(error, call.error);
    }
    return Succeed(error);
}

std::int32_t DeviceFileSize(const char* path, DeviceFileError* error)
{
    DevicePathInfo info;
    if (!StatDevicePath(path, info, error)) {
        return -1;
    }
    if (info.isFolder || info.size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        Fail(error, DeviceFileError::Refused);
        return -1;
    }
    return static_cast<std::int32_t>(info.size);
}

namespace {

// How a read of a file's bytes wants its range.
struct ReadRange
{
    bool seek = false; // the bytes start at offset (an AFC seek there first), else at the file's start
    std::uint64_t offset = 0;
    bool shortIsChange = false; // a file that ends before the range fails with SizeChanged
    bool toTheEnd = false;      // the file must end right there: one byte more is asked for
};

// Reads length bytes of the file at path as range says; the close after the read confirms it.
bool ReadDeviceRange(
    const char* path, const ReadRange& range, unsigned char* buffer, std::uint64_t length, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(path) || !UsableBuffer(buffer, length)) {
        return Fail(error, DeviceFileError::Refused);
    }
    const AfcFileRef ref = call.fs->OpenFile(path, kAfcModeRead);
    if (ref == 0) {
        return Fail(error, FailureOf(call, call.fs->m_lastStatus));
    }
    DeviceFileError failure = DeviceFileError::None;
    const AppleStatus sought = range.seek ? Apple().AFCFileRefSeek(call.fs->m_afcConnection, ref, range.offset) : 0;
    if (sought != 0) {
        failure = FailureOf(call, sought);
    } else if (!call.fs->ReadFile(ref, buffer, length)) {
        const AppleStatus status = call.fs->m_lastStatus;
        failure =
            range.shortIsChange && status == kAfcEndedEarly ? DeviceFileError::SizeChanged : FailureOf(call, status);
    } else if (range.toTheEnd) {
        // A file that grew since its size was read gives the byte more; a complete one ends here.
        unsigned char more = 0;
        std::uint32_t got = 1;
        const AppleStatus status = Apple().AFCFileRefRead(call.fs->m_afcConnection, ref, &more, &got);
        more = 0;
        failure = status != 0 ? FailureOf(call, status) : got != 0 ? DeviceFileError::SizeChanged : failure;
    }
    if (failure != DeviceFileError::None) {
        if (call.fs->m_afcConnection != nullptr) {
            call.fs->CloseFile(ref);
        }
        return Fail(error, failure);
    }
    // The close confirms the read: a read cut off on the way may have looked complete, but the close after it fails.
    if (!call.fs->CloseFile(ref)) {
        return Fail(error, FailureOf(call, call.fs->m_lastStatus));
    }
    return Succeed(error);
}

} // namespace

bool ReadDeviceFile(const char* path, unsigned char* buffer, std::uint64_t length, DeviceFileError* error)
{
    return ReadDeviceRange(path, ReadRange{}, buffer, length, error);
}

bool ReadWholeDeviceFile(const char* path, unsigned char* buffer, std::uint64_t length, DeviceFileError* error)
{
    ReadRange range;
    range.shortIsChange = true;
    range.toTheEnd = true;
    return ReadDeviceRange(path, range, buffer, length, error);
}

std::int32_t LoadDeviceFile(const char* path, unsigned char* buffer, std::int32_t capacity, DeviceFileError* error)
{
    if (capacity < 0 || (buffer == nullptr && capacity > 0)) {
        Fail(error, DeviceFileError::Refused);
        return 0;
    }
    if (capacity > 0) {
        std::memset(buffer, 0, static_cast<std::size_t>(capacity)); // also what a failure leaves
    }
    const std::int32_t size = DeviceFileSize(path, error);
    if (size <= 0) {
        return 0; // an empty file (None), or a failure with its reason
    }
    const std::int32_t wanted = std::min(size, capacity);
    if (wanted > 0 && !ReadDeviceFile(path, buffer, static_cast<std::uint32_t>(wanted), error)) {
        WipeBytes(buffer, static_cast<std::size_t>(capacity));
        return 0;
    }
    Succeed(error);
    return size;
}

namespace {

// Creates the missing folders of parent (the path up to and including its last "/"), walking it from the left:
// Documents/a/ gives /Documents, then /Documents/a. A parent that starts with "/" has an empty first component and
// creates nothing; so has an empty parent.
bool MakeParentFolders(const std::string& parent, DeviceFileError* error)
{
    if (DeviceFolderExists(parent.c_str(), error)) {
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
        DeviceFileError found = DeviceFileError::None;
        if (DeviceFolderExists(growing.c_str(), &found)) {
            continue;
        }
        if (found != DeviceFileError::None && found != DeviceFileError::NoSuchPath) {
            return Fail(error, found);
        }
        if (!MakeDeviceFolder(growing.c_str(), error)) {
            return false;
        }
    }
}

// Opens path for writing on call's object; when its folder is missing, makeParents runs and the open is tried
// once more.
template <typename MakeParents>
AfcFileRef OpenForWriting(FileCall& call, const char* path, MakeParents&& makeParents, DeviceFileError& error)
{
    AfcFileRef ref = call.fs->OpenFile(path, kAfcModeWrite);
    if (ref != 0) {
        return ref;
    }
    error = FailureOf(call, call.fs->m_lastStatus);
    if (error != DeviceFileError::NoSuchPath) {
        return 0;
    }
    // The file is opened first: its folder exists in the common case, and the test for it would cost a round trip
    // per file. Only now are the missing parents created.
    if (!makeParents(error)) {
        return 0;
    }
    ref = call.fs->OpenFile(path, kAfcModeWrite);
    error = ref != 0 ? DeviceFileError::None : FailureOf(call, call.fs->m_lastStatus);
    return ref;
}

bool WriteOpened(
    FileCall& call, AfcFileRef ref, const unsigned char* bytes, std::uint64_t length, DeviceFileError* error)
{
    const bool written = call.fs->WriteFile(ref, bytes, length);
    const AppleStatus writeStatus = call.fs->m_lastStatus;
    if (!written) {
        call.fs->CloseFile(ref);
        return Fail(error, FailureOf(call, writeStatus));
    }
    if (!call.fs->CloseFile(ref)) {
        return Fail(error, FailureOf(call, call.fs->m_lastStatus));
    }
    return Succeed(error);
}

} // namespace

bool WriteDeviceFile(const char* path, const unsigned char* bytes, std::int32_t length, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (length <= 0 || !UsablePath(path) || bytes == nullptr) {
        return Fail(error, DeviceFileError::Refused);
    }
    DeviceFileError opened = DeviceFileError::None;
    const AfcFileRef ref = OpenForWriting(
        call, path, [&](DeviceFileError& reason) { return MakeParentFolders(FolderOf(path), &reason); }, opened);
    if (ref == 0) {
        return Fail(error, opened);
    }
    return WriteOpened(call, ref, bytes, static_cast<std::uint64_t>(length), error);
}

namespace {

// Opens path for writing as PutDeviceFile does: its missing parent folders are made (walked from the left).
AfcFileRef OpenForPut(FileCall& call, const char* path, DeviceFileError& opened)
{
    return OpenForWriting(
        call,
        path,
        [&](DeviceFileError& reason) {
            std::string parent = FolderOf(path);
            while (!parent.empty() && parent.back() == '/') {
                parent.pop_back();
            }
            if (parent.find_first_not_of('/') == std::string::npos) {
                reason = DeviceFileError::NoSuchPath; // the root itself is missing: nothing to create
                return false;
            }
            return MakeDeviceFolder(parent.c_str(), &reason);
        },
        opened);
}

} // namespace

bool PutDeviceFile(const char* path, const unsigned char* bytes, std::uint64_t length, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(path) || !UsableBuffer(bytes, length)) {
        return Fail(error, DeviceFileError::Refused);
    }
    DeviceFileError opened = DeviceFileError::None;
    const AfcFileRef ref = OpenForPut(call, path, opened);
    if (ref == 0) {
        return Fail(error, opened);
    }
    return WriteOpened(call, ref, bytes, length, error);
}

bool PutDeviceFileFrom(const char* path, std::uint64_t length, const DeviceFilePieces& pieces, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(path) || !pieces) {
        return Fail(error, DeviceFileError::Refused);
    }
    DeviceFileError opened = DeviceFileError::None;
    const AfcFileRef ref = OpenForPut(call, path, opened);
    if (ref == 0) {
        return Fail(error, opened);
    }
    constexpr std::uint64_t kPiece = std::uint64_t{4} * kAfcWriteRequestSize;
    std::vector<unsigned char> piece(static_cast<std::size_t>(std::min(std::max<std::uint64_t>(length, 1), kPiece)));
    DeviceFileError failure = DeviceFileError::None;
    for (std::uint64_t done = 0; done < length && failure == DeviceFileError::None;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - done, piece.size()));
        if (!pieces(piece.data(), done, n)) {
            failure = DeviceFileError::Refused;
        } else if (!call.fs->WriteFile(ref, piece.data(), n, done)) {
            failure = FailureOf(call, call.fs->m_lastStatus);
        }
        done += n;
    }
    std::memset(piece.data(), 0, piece.size());
    if (failure != DeviceFileError::None) {
        call.fs->CloseFile(ref);
        return Fail(error, failure);
    }
    if (!call.fs->CloseFile(ref)) {
        return Fail(error, FailureOf(call, call.fs->m_lastStatus));
    }
    return Succeed(error);
}

bool RemoveDevicePath(const char* path, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(path)) {
        return Fail(error, DeviceFileError::Refused);
    }
    const AppleStatus status = Apple().AFCRemovePath(call.fs->m_afcConnection, path);
    return status == 0 ? Succeed(error) : Fail(error, FailureOf(call, status));
}

bool RenameDevicePath(const char* from, const char* to, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(from) || !UsablePath(to)) {
        return Fail(error, DeviceFileError::Refused);
    }
    const AppleStatus status = Apple().AFCRenamePath(call.fs->m_afcConnection, from, to);
    return status == 0 ? Succeed(error) : Fail(error, FailureOf(call, status));
}

bool DeviceFolderExists(const char* path, DeviceFileError* error)
{
    // The file information answers in one round trip; opening the folder as a listing would transfer every name
    // in it, which makes writing many files into one folder quadratic.
    DevicePathInfo info;
    if (!StatDevicePath(path, info, error)) {
        return false;
    }
    return info.isFolder;
}

bool MakeDeviceFolder(const char* path, DeviceFileError* error)
{
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(path)) {
        return Fail(error, DeviceFileError::Refused);
    }
    const AppleStatus status = Apple().AFCDirectoryCreate(call.fs->m_afcConnection, path);
    return status == 0 ? Succeed(error) : Fail(error, FailureOf(call, status));
}

// ---- the container -----------------------------------------------------------------------------------------------

bool OpenCurrentContainer(const char* bundleIdentifier, DeviceFileError* error, ContainerAccess access)
{
    if (bundleIdentifier == nullptr || bundleIdentifier[0] == '\0') {
        return Fail(error, DeviceFileError::Refused);
    }
    std::shared_ptr<AFCApplicationDirectory> ended; // a container of an ended selection is not reused
    std::uint64_t selection = 0;
    std::shared_ptr<AFCApplicationDirectory> container =
        ClaimContainerSlot(std::make_shared<AFCApplicationDirectory>(), selection, ended, t_operationSelection);
    ended.reset();
    if (container == nullptr) {
        return Fail(error, OtherThanOperations(selection) ? DeviceFileError::DeviceGone : DeviceFileError::NotReady);
    }
    const bool opened = container->OpenAppContainer(bundleIdentifier, access == ContainerAccess::DocumentsOnly);
    const bool departed = CurrentSelection() != selection || !IsDeviceReady();
    if (departed) {
        return Fail(error, DeviceFileError::DeviceGone);
    }
    if (!opened) {
        std::lock_guard guard(container->m_lock);
        return Fail(error,
                    container->m_locked         ? DeviceFileError::Locked
                    : container->m_needsRestart ? DeviceFileError::NeedsRestart
                    : container->m_refused      ? DeviceFileError::Refused
                    : CurrentDeviceSilent()     ? DeviceFileError::NoResponse
                                                : DeviceFileError::ConnectionBroken);
    }
    return Succeed(error);
}

void CloseCurrentContainer()
{
    std::shared_ptr<AFCApplicationDirectory> container = CurrentContainer();
    if (container != nullptr) {
        container->CloseHandles();
    }
    ClearCurrentContainer();
}

bool ReadDeviceFileAt(
    const char* path, std::uint64_t offset, unsigned char* buffer, std::uint64_t length, DeviceFileError* error)
{
    // A range ending past the file's end means the file is not what its directory said.
    ReadRange range;
    range.offset = offset;
    range.seek = true;
    range.shortIsChange = true;
    return ReadDeviceRange(path, range, buffer, length, error);
}

// ---- the media area next to the container, and files written in pieces -------------------------------------------

ScopedMediaArea::ScopedMediaArea() : m_previous(t_mediaArea)
{
    t_mediaArea = true;
}

ScopedMediaArea::~ScopedMediaArea()
{
    t_mediaArea = m_previous;
}

namespace {

// Sets the calling thread's progress hook aside while a writer's piece goes out.
class NoTransferProgress
{
public:
    NoTransferProgress() : m_previous(t_progress) { t_progress = nullptr; }
    ~NoTransferProgress() { t_progress = m_previous; }
    NoTransferProgress(const NoTransferProgress&) = delete;
    NoTransferProgress& operator=(const NoTransferProgress&) = delete;

private:
    const DeviceTransferProgress* m_previous;
};

} // namespace

DeviceFileWriter::~DeviceFileWriter()
{
    if (m_ref != 0 && m_fs != nullptr && !CurrentDeviceSilent()) {
        FileCall call;
        call.fs = m_fs;
        call.container = m_container;
        call.selection = m_selection;
        call.lock = std::unique_lock(m_fs->m_lock);
        if (!Departed(call) && m_fs->m_afcConnection == m_connection && m_connection != nullptr) {
            m_fs->CloseFile(m_ref);
        }
    }
}

void DeviceFileWriter::Forget()
{
    m_ref = 0;
    m_failure = DeviceFileError::Refused;
}

bool DeviceFileWriter::Open(const char* path, DeviceFileError* error)
{
    if (m_fs != nullptr) {
        return Fail(error, DeviceFileError::Refused); // one file per writer
    }
    FileCall call;
    if (!BeginFileCall(call)) {
        return Fail(error, call.error);
    }
    if (!UsablePath(path)) {
        return Fail(error, DeviceFileError::Refused);
    }
    const AfcFileRef ref = call.fs->OpenFile(path, kAfcModeWrite);
    if (ref == 0) {
        m_failure = FailureOf(call, call.fs->m_lastStatus);
        return Fail(error, m_failure);
    }
    m_fs = call.fs;
    m_connection = call.fs->m_afcConnection;
    m_container = call.container;
    m_selection = call.selection;
    m_ref = ref;
    return Succeed(error);
}

bool DeviceFileWriter::Broke(DeviceFileError reason, DeviceFileError* error)
{
    if (m_ref != 0 && m_fs->m_afcConnection == m_connection && m_connection != nullptr) {
        m_fs->CloseFile(m_ref);
    }
    m_ref = 0;
    m_failure = reason;
    return Fail(error, reason);
}

namespace {

// Takes the file system's lock for a call of a writer whose file is open on connection: None when the call may go
// to the device, else why not (the device left or another one is selected; another call dropped the connection).
DeviceFileError ReachWriterFile(FileCall& call,
                                const std::shared_ptr<AFCService>& fs,
                                AfcConnection* connection,
                                bool container,
                                std::uint64_t selection)
{
    call.fs = fs;
    call.container = container;
    call.selection = selection;
    call.lock = std::unique_lock(fs->m_lock);
    if (Departed(call)) {
        return DeviceFileError::DeviceGone;
    }
    if (fs->m_afcConnection != connection || connection == nullptr) {
        return CurrentDeviceSilent() ? DeviceFileError::NoResponse : DeviceFileError::ConnectionBroken;
    }
    return DeviceFileError::None;
}

} // namespace

bool DeviceFileWriter::WriteAt(std::uint64_t offset,
                               const unsigned char* bytes,
                               std::uint32_t length,
                               DeviceFileError* error)
{
    if (m_ref == 0) {
        return Fail(error, m_failure != DeviceFileError::None ? m_failure : DeviceFileError::Refused);
    }
    if (!UsableBuffer(bytes, length) || offset > m_end) {
        return Fail(error, DeviceFileError::Refused);
    }
    FileCall call;
    const DeviceFileError unreachable = ReachWriterFile(call, m_fs, m_connection, m_container, m_selection);
    if (unreachable != DeviceFileError::None) {
        m_ref = 0; // nothing more goes to a device that left, or over a connection another call dropped
        m_failure = unreachable;
        return Fail(error, m_failure);
    }
    if (offset != m_position) {
        const AppleStatus sought = Apple().AFCFileRefSeek(m_connection, m_ref, offset);
        if (sought != 0) {
            return Broke(FailureOf(call, sought), error);
        }
        m_position = offset;
    }
    NoTransferProgress quiet;
    if (!m_fs->WriteFile(m_ref, bytes, length)) {
        const AppleStatus status = m_fs->m_lastStatus;
        return Broke(FailureOf(call, status), error);
    }
    m_position = offset + length;
    m_end = std::max(m_end, m_position);
    return Succeed(error);
}

bool DeviceFileWriter::Close(DeviceFileError* error)
{
    if (m_ref == 0) {
        return Fail(error, m_failure != DeviceFileError::None ? m_failure : DeviceFileError::Refused);
    }
    FileCall call;
    const DeviceFileError unreachable = ReachWriterFile(call, m_fs, m_connection, m_container, m_selection);
    if (unreachable != DeviceFileError::None) {
        m_ref = 0; // nothing more goes to a device that left, or over a connection another call dropped
        m_failure = unreachable;
        return Fail(error, m_failure);
    }
    const AfcFileRef ref = m_ref;
    m_ref = 0;
    if (!m_fs->CloseFile(ref)) {
        m_failure = FailureOf(call, m_fs->m_lastStatus);
        return Fail(error, m_failure);
    }
    m_failure = DeviceFileError::Refused; // closed: nothing more goes to it
    return Succeed(error);
}
