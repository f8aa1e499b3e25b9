// AFC file access on the current device: the class family that holds a service handle and an AFC connection,
// the routine that starts a device service, and the whole-file operations the save operations use.
//
// Every file operation works on one active file system: the open app container (AppContainer.h) when there is
// one, otherwise the shared standard file system, the device's media area ("com.apple.afc"). Device paths are
// zero-terminated UTF-8, separated by "/"; a leading "/" changes nothing.
//
// Threads. The file operations may run on any one thread at a time (a save operation's); the device monitor
// replaces or drops the shared objects on the notification thread when the current device changes. The slots
// live in DeviceState.h and hold shared references: an operation keeps the object it works on alive until it ends,
// so a device that leaves in the middle of a transfer makes that transfer fail, never pulls the object out from
// under it. Each object serialises its own use with its lock.
#pragma once

#include "device/AppleApi.h"
#include "device/DeviceState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Statuses of this layer's own, next to the binding's (which are never negative): no usable connection, a file
// that ended before the bytes asked for, and a transfer ended by its thread's stop test (ScopedDeviceTransferStop).
inline constexpr AppleStatus kAfcNoConnection = -1;
inline constexpr AppleStatus kAfcEndedEarly = -2;
inline constexpr AppleStatus kAfcStopped = -3;

// Holds one service handle and the AFC connection opened over it.
class AppleKernelService
{
public:
    AppleKernelService() = default;
    virtual ~AppleKernelService();
    AppleKernelService(const AppleKernelService&) = delete;
    AppleKernelService& operator=(const AppleKernelService&) = delete;

    // Closes the AFC connection (and with it the service it runs over), or a started service that no connection
    // took over. Afterwards both handles are clear (the service handle keeps -1 after a failed start).
    void CloseHandles();
    // Makes handle this object's service handle; a previous service that no connection took over is closed.
    void SetServiceHandle(ServiceHandle handle);

    // null while not connected.
    AfcConnection* m_afcConnection = nullptr;
    // 0 before any start, -1 after a failed start; belongs to m_afcConnection once that is open.
    ServiceHandle m_serviceHandle = 0;
    // Serialises the use of the handles above; held by every file operation on this object.
    std::recursive_mutex m_lock;
};

class AFCService : public AppleKernelService
{
public:
    // Starts this object's file service on the current device: a service handle, or -1.
    virtual ServiceHandle OpenServiceSocket();

    // The operations below need a connected object (EnsureConnected) and its lock. Each leaves the status of its
    // last device call in m_lastStatus (0 after success, or one of the statuses above).
    // File information as a dictionary of texts (st_size, st_ifmt, ...); out is optional (caller releases it).
    bool GetFileInfo(const char* path, AppleObject** out);
    // The file's size; -1 when its information cannot be read; 0 when it has no size a 32-bit number holds.
    std::int32_t GetFileSize(const char* path);
    // A file reference, or 0. mode: kAfcModeRead or kAfcModeWrite.
    AfcFileRef OpenFile(const char* path, std::uint64_t mode);
    bool CloseFile(AfcFileRef ref);
    // Reads exactly length bytes into buffer (requests of at most kAfcReadRequestSize bytes).
    // The thread's stop test is asked between the requests: kAfcStopped when it answers true.
    bool ReadFile(AfcFileRef ref, unsigned char* buffer, std::uint32_t length);
    // Writes length bytes (requests of at most kAfcWriteRequestSize bytes); a short write is a failure.
    // The thread's stop test is asked between the requests: kAfcStopped when it answers true.
    bool WriteFile(AfcFileRef ref, const unsigned char* bytes, std::uint32_t length);

    AppleStatus m_lastStatus = 0;
};

// The device's media area ("com.apple.afc").
class AFCStandarFileSystem : public AFCService
{};

// The whole file system ("com.apple.afc2"), reachable on jailbroken devices only.
class AFCFullFileSystem : public AFCService
{
public:
    ServiceHandle OpenServiceSocket() override;

    // 1 once "com.apple.afc2" could be started on this object.
    std::uint8_t m_reachable = 0;
    // True once the device answered a start of "com.apple.afc2" on this object, whether it started or refused it.
    bool m_probed = false;
};

// An app's container, vended by house_arrest (AppContainer.h).
class AFCApplicationDirectory : public AFCService
{
public:
    // A container connects only through OpenAppContainer: never through the media area's service.
    ServiceHandle OpenServiceSocket() override;
    // Vends the container of bundleIdentifier (documentsOnly: only its Documents folder, "VendDocuments") and opens
    // AFC over it. m_refused tells a refusal of house_arrest (a reply without "Complete", or a refused service
    // start) from a failure on the way; m_locked a service start refused because the device is locked.
    bool OpenAppContainer(const char* bundleIdentifier, bool documentsOnly = false);

    bool m_refused = false;
    bool m_locked = false;
    bool m_needsRestart = false;
    // Whether the open connection (and a reopened one) vends only the Documents folder. Its paths keep the
    // container's form ("Documents/..."); the device refuses every path outside that folder.
    bool m_documentsOnly = false;

    // The identifier of the last open, so that a broken connection can be opened again on the same selection.
    std::string m_bundleIdentifier;
};

// Starts the named service on the current device (connect, pairing check, session, start; the session stays open
// for the device's next use, see DeviceCommon.h).
// On success the handle becomes owner's service handle and is returned; otherwise -1, and startStatus (optional)
// receives the status of the service start when that was the step that failed (0 otherwise).
ServiceHandle
StartDeviceService(AppleKernelService* owner, const char* serviceName, AppleStatus* startStatus = nullptr);
// Whether the current device says it is locked with its passcode at this moment (lockdown's PasswordProtected).
enum class PasscodeLock
{
    Unlocked,
    Locked,
    Unknown, // the device could not be asked, or gave no answer that tells
};
PasscodeLock ReadPasscodeLock();

// Connects fs unless it holds a connection already: starts its service and opens AFC over it.
bool EnsureConnected(AFCService* fs);

// ---- file operations of the save operations ----------------------------------------------------------------------
//
// Each call either does what it says on the file system it was meant for, or fails and says why. It never falls
// back to another place, and a failure is never reported as a missing path.
enum class DeviceFileError
{
    None,             // success (or, for a test, a plain "no")
    NotReady,         // no device is ready (none attached, not trusted yet, information not read)
    DeviceGone,       // the device left (or another was selected) since the container was opened, or mid-call
    NoSuchPath,       // the device answered that the path (or its folder) does not exist
    Refused,          // the device refused the call (permission, a folder where a file was meant, ...), the app has
                      // no container, or the arguments are unusable
    ConnectionBroken, // the AFC connection failed while the device stays ready; it is dropped and the next call
                      // opens a new one
    NoSpace,          // the device is full
    Locked,       // the device is locked with a passcode: it refused to open the app's data, or refused a file of it
                  // that data protection holds while locked (containers only)
    NeedsRestart, // the device keeps refusing to open the app's data although it says it is unlocked (containers
                  // only); it takes the escrow bag again once it was restarted
    NoResponse,   // the device stopped answering while it stays attached (a link that moves no bytes): the call
                  // was ended at its deadline and its connection dropped; every further call of the operation
                  // fails the same way at once
    SizeChanged,  // the file was longer or shorter than expected when it was read (it is being rewritten)
    Stopped,      // the thread's stop test ended a transfer between two of its requests (ScopedDeviceTransferStop);
                  // the file was closed: a write leaves the part sent under the file's name, the connection stays
};
// "not ready", "device gone", "no such path", "refused", "connection broken", "no space", "locked",
// "needs restart", "no response", "size changed", "stopped", "none".
const char* DeviceFileErrorName(DeviceFileError error);

struct DevicePathInfo
{
    bool isFolder = false;
    std::uint64_t size = 0; // of a file; 0 for a folder
};

// Information of a path in the active file system, links followed (a link to a folder is a folder). false with
// NoSuchPath only when the device answered object-not-found; any other failure has its own reason.
bool StatDevicePath(const char* path, DevicePathInfo& info, DeviceFileError* error = nullptr);
// The file's size; -1 with the reason on failure (NoSuchPath for a missing file), also for a file of 2 GiB or more
// (Refused) and for a folder (Refused).
std::int32_t DeviceFileSize(const char* path, DeviceFileError* error = nullptr);
// Reads exactly length bytes from the start of the file; true only when all of them arrived and the file closed
// cleanly after them. On failure buffer may hold part of the data.
bool ReadDeviceFile(const char* path, unsigned char* buffer, std::uint32_t length, DeviceFileError* error = nullptr);
// Reads a whole file that must hold exactly length bytes: true only when length bytes arrived, the device then
// reported the end of the file, and the file closed cleanly. A file that is now longer or shorter fails with
// SizeChanged. On failure buffer may hold part of the data.
bool ReadWholeDeviceFile(const char* path,
                         unsigned char* buffer,
                         std::uint32_t length,
                         DeviceFileError* error = nullptr);
// Reads length bytes of the file at path from offset on (AFC seeks there first): true only when all of them arrived
// and the file closed cleanly. A file that ends before offset + length fails with SizeChanged.
bool ReadDeviceFileAt(const char* path,
                      std::uint64_t offset,
                      unsigned char* buffer,
                      std::uint32_t length,
                      DeviceFileError* error = nullptr);
// Reads the file straight into buffer and returns the file's size: the whole file when it fits capacity (the rest
// of buffer zero-filled), otherwise its first capacity bytes. 0 on failure, with the reason and buffer zero-filled.
// An empty file gives 0 with None.
std::int32_t
LoadDeviceFile(const char* path, unsigned char* buffer, std::int32_t capacity, DeviceFileError* error = nullptr);
// Writes a whole file, creating missing parent folders (walked from the left, as far as the path names them) and
// replacing an existing file; length 0 is refused (Refused), so an empty file is never made here.
bool WriteDeviceFile(const char* path,
                     const unsigned char* bytes,
                     std::int32_t length,
                     DeviceFileError* error = nullptr);
// Writes a whole file, creating missing parent folders and replacing an existing file; length 0 makes an empty file.
bool PutDeviceFile(const char* path,
                   const unsigned char* bytes,
                   std::uint32_t length,
                   DeviceFileError* error = nullptr);
// Removes a file or an empty folder; an absent path gives false with NoSuchPath.
bool RemoveDevicePath(const char* path, DeviceFileError* error = nullptr);
// AFC RenamePath; replaces an existing file at `to`, as rename(2) does.
bool RenameDevicePath(const char* from, const char* to, DeviceFileError* error = nullptr);
// True for a folder (links followed). false with None for a path that exists and is not a folder, NoSuchPath for
// a missing one, another reason for a failure.
bool DeviceFolderExists(const char* path, DeviceFileError* error = nullptr);
// Creates a folder and its missing parents; an existing folder is success.
bool MakeDeviceFolder(const char* path, DeviceFileError* error = nullptr);

// One operation on one device. While it lives, the calling thread's file calls and container opens belong to the
// device selection that was current when it began: once that selection ends (the device left, or another device was
// selected), every one of them fails with DeviceGone, also when a device is ready again - an operation never goes
// on with another phone. Beginning one is also a new attempt at the device: one that stopped answering during an
// earlier attempt is asked again (the first call that gets no answer in time makes it silent again).
class ScopedDeviceOperation
{
public:
    ScopedDeviceOperation();
    ~ScopedDeviceOperation();
    ScopedDeviceOperation(const ScopedDeviceOperation&) = delete;
    ScopedDeviceOperation& operator=(const ScopedDeviceOperation&) = delete;

private:
    std::uint64_t m_previous = 0;
};

// False when the calling thread runs a ScopedDeviceOperation whose selection has ended; true otherwise.
bool OperationDeviceStillCurrent();

// Progress of the calling thread's transfers: called between the requests (at most 1 MiB each) of reads and
// writes with the bytes done of the current file. Costs one test per request when none is set.
using DeviceTransferProgress = std::function<void(std::uint64_t bytesDone)>;
// Sets the calling thread's progress hook for its lifetime (the previous one comes back afterwards).
class ScopedDeviceTransferProgress
{
public:
    explicit ScopedDeviceTransferProgress(DeviceTransferProgress hook);
    ~ScopedDeviceTransferProgress();
    ScopedDeviceTransferProgress(const ScopedDeviceTransferProgress&) = delete;
    ScopedDeviceTransferProgress& operator=(const ScopedDeviceTransferProgress&) = delete;

private:
    DeviceTransferProgress m_hook;
    const DeviceTransferProgress* m_previous;
};

// A stop test for the calling thread's transfers: asked before every request but the first of each read and write
// of a file (ReadDeviceFile, ReadWholeDeviceFile, LoadDeviceFile, WriteDeviceFile, PutDeviceFile). When it answers
// true the transfer ends there, within the deadline of the request in flight, its file is closed and the call fails
// with Stopped. Other calls (information, renames, removals, folders) are never cut by it.
using DeviceTransferStop = bool (*)();
// Sets the calling thread's stop test for its lifetime (the previous one comes back afterwards); null: none.
class ScopedDeviceTransferStop
{
public:
    explicit ScopedDeviceTransferStop(DeviceTransferStop test);
    ~ScopedDeviceTransferStop();
    ScopedDeviceTransferStop(const ScopedDeviceTransferStop&) = delete;
    ScopedDeviceTransferStop& operator=(const ScopedDeviceTransferStop&) = delete;

private:
    DeviceTransferStop m_previous;
};

// While it lives, the calling thread's file calls go to the device's media area also while an app's container is
// open: over the media area's own connection, next to the container's (which stays open and comes back as the
// active file system afterwards). The operation's selection rules hold as for every call.
class ScopedMediaArea
{
public:
    ScopedMediaArea();
    ~ScopedMediaArea();
    ScopedMediaArea(const ScopedMediaArea&) = delete;
    ScopedMediaArea& operator=(const ScopedMediaArea&) = delete;

private:
    bool m_previous;
};

// A file written in pieces as they come, on the file system that was active when it was opened (ScopedMediaArea
// included), which it keeps until it is closed. A piece may go back over bytes written before (AFC seeks there),
// as an archive completes each entry's header after its data. Every call fails with the reasons of the whole-file
// calls; once one failed the file is closed (what was written stays under its name) and every further call fails
// with the same reason. The stop test ends a piece between its requests (Stopped); no progress is reported.
class DeviceFileWriter
{
public:
    DeviceFileWriter() = default;
    // Closes a file still open.
    ~DeviceFileWriter();
    DeviceFileWriter(const DeviceFileWriter&) = delete;
    DeviceFileWriter& operator=(const DeviceFileWriter&) = delete;

    // Opens path as an empty file (an existing one is emptied); its folder must exist.
    bool Open(const char* path, DeviceFileError* error = nullptr);
    // Writes length bytes at offset, which is at most the end written so far.
    bool
    WriteAt(std::uint64_t offset, const unsigned char* bytes, std::uint32_t length, DeviceFileError* error = nullptr);
    // Closes the file: true when the device confirmed it.
    bool Close(DeviceFileError* error = nullptr);
    // Lets the file go without a device call (its device left or stopped answering).
    void Forget();

private:
    // Fails with reason, closing the file where its connection stays usable.
    bool Broke(DeviceFileError reason, DeviceFileError* error);

    std::shared_ptr<AFCService> m_fs;
    AfcConnection* m_connection = nullptr; // the connection the file is open on
    bool m_container = false;
    std::uint64_t m_selection = 0;
    AfcFileRef m_ref = 0;
    std::uint64_t m_position = 0; // where the device's file position is
    std::uint64_t m_end = 0;
    DeviceFileError m_failure = DeviceFileError::None;
};

// The app container. Opens the container of the app with that bundle identifier (UTF-8) as the active file
// system: Refused when house_arrest refuses (the app is not installed, or the device does not vend that part of
// it), Locked when the device is locked with a passcode, NoResponse when it stopped answering, NotReady,
// DeviceGone or ConnectionBroken otherwise. The
// container belongs to the selection of the device it was opened on (a selection ends when that device leaves or
// another device is selected): once it ends, every file call fails with DeviceGone until CloseCurrentContainer,
// even when the same device is ready again. Nothing falls back to the media area.
//
// Whole: the app's whole container ("VendContainer"), which a device vends only for apps installed with a
// developer profile. DocumentsOnly: its Documents folder ("VendDocuments"), vended only for apps that enable file
// sharing; paths keep the container's form ("Documents/save.dat") and every path outside that folder is Refused.
enum class ContainerAccess
{
    Whole,
    DocumentsOnly,
};
bool OpenCurrentContainer(const char* bundleIdentifier,
                          DeviceFileError* error = nullptr,
                          ContainerAccess access = ContainerAccess::Whole);
// Closes the container's connection and empties the slot: file calls go to the media area again.
void CloseCurrentContainer();
// IsDeviceReady() (DeviceState.h) tells whether a device is ready for file calls.

// Called by the device monitor only (notification thread); ProbeFileServices is in CDevice.h.
// Drops the shared full and standard file-system objects (their connections close once no operation uses them).
void ReleaseSharedFileSystems();
// The current device has left: its selection ends, so an open container refuses every call until it is closed.
void ReleaseCurrentContainer();

// The slots (DeviceState.h holds them). The object in the shared full file-system slot; created (unconnected) when
// the slot is empty.
std::shared_ptr<AFCFullFileSystem> SharedFullFileSystemCreate();
// Empties the container slot (CloseCurrentContainer, and the monitor's stop).
void ClearCurrentContainer();
// The active file system: the open container, else the shared standard file system (created when missing).
std::shared_ptr<AFCService> ActiveFileSystem();
