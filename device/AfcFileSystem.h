// AFC file access on the current device: the class family that holds a service handle and an AFC connection,
// the routine that starts a device service, and the whole-file operations the save operations use.
//
// Every file operation works on one active file system: the open app container (AppContainer.h) when there is
// one, otherwise the shared standard file system, the device's media area ("com.apple.afc"). Device paths are
// zero-terminated UTF-8, separated by "/"; a leading "/" changes nothing.
//
// Threads. The file operations run on the user-interface thread; the device monitor replaces or drops the shared
// objects on the notification thread when the current device changes. The slots are guarded by the device state
// lock (DeviceMonitor.h) and hold shared references: an operation keeps the object it works on alive until it
// ends, so a device that leaves in the middle of a transfer makes that transfer fail, never pulls the object out
// from under it. Each object serialises its own use with its lock.
#pragma once

#include "device/AppleApi.h"

#include <cstdint>
#include <memory>
#include <mutex>

class CDevice;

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

    // The operations below need a connected object (EnsureConnected) and its lock.
    // File information as a dictionary of texts (st_size, st_ifmt, ...); out is optional (caller releases it).
    bool GetFileInfo(const char* path, AppleObject** out);
    // The file's size; -1 when its information cannot be read; 0 when it has no size a 32-bit number holds.
    std::int32_t GetFileSize(const char* path);
    // A file reference, or 0. mode: kAfcModeRead or kAfcModeWrite.
    AfcFileRef OpenFile(const char* path, std::uint64_t mode);
    bool CloseFile(AfcFileRef ref);
    // Reads exactly length bytes into buffer (requests of at most kAfcReadRequestSize bytes).
    bool ReadFile(AfcFileRef ref, unsigned char* buffer, std::uint32_t length);
    // Writes length bytes (requests of at most kAfcWriteRequestSize bytes); a short write is a failure.
    bool WriteFile(AfcFileRef ref, const unsigned char* bytes, std::uint32_t length);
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
};

// An app's container, vended by house_arrest (AppContainer.h).
class AFCApplicationDirectory : public AFCService
{
public:
    bool OpenAppContainer(const char* bundleIdentifier);
};

// One attached device: holds a retained device handle.
class CDevice : public AFCService
{
public:
    explicit CDevice(AppleDevice* device);
    ~CDevice() override;

    AppleDevice* m_device = nullptr;
};

// Starts the named service on the current device (connect, pairing check, session, start, stop, disconnect).
// On success the handle becomes owner's service handle and is returned; otherwise -1.
ServiceHandle StartDeviceService(AppleKernelService* owner, const char* serviceName);
// Connects fs unless it holds a connection already: starts its service and opens AFC over it.
bool EnsureConnected(AFCService* fs);

// The file operations of the save operations. Each fails at once (0 / false) when no device is ready.
// The file's size; -1 when the path has no readable information; 0 when not ready or no connection can be made.
std::int32_t DeviceFileSize(const char* path);
// Reads exactly length bytes from the start of the file; true only when all of them arrived and the file closed
// cleanly after them. On failure buffer may hold part of the data.
bool ReadDeviceFile(const char* path, unsigned char* buffer, std::uint32_t length);
// Reads the whole file; copies at most capacity bytes into buffer (zero-filled first) and returns the file's size;
// 0 on failure, with buffer untouched.
std::int32_t LoadDeviceFile(const char* path, unsigned char* buffer, std::int32_t capacity);
// Writes a whole file, creating missing parent folders and replacing an existing file; length 0 is refused.
bool WriteDeviceFile(const char* path, const unsigned char* bytes, std::int32_t length);
bool RemoveDevicePath(const char* path);
bool DeviceFolderExists(const char* path);
bool MakeDeviceFolder(const char* path);

// Called by the device monitor only (notification thread).
// Makes device the current device and opens and closes one connection to each file service.
void ProbeFileServices(CDevice* device);
// Drops the shared full and standard file-system objects (their connections close once no operation uses them).
void ReleaseSharedFileSystems();
// Drops the open container (its device has left).
void ReleaseCurrentContainer();

// The slots, for the device information step and for tests. Each returns a shared reference (or null).
std::shared_ptr<AFCFullFileSystem> SharedFullFileSystem();
// The object in the shared full file-system slot; created (unconnected) when the slot is empty.
std::shared_ptr<AFCFullFileSystem> SharedFullFileSystemCreate();
std::shared_ptr<AFCStandarFileSystem> SharedStandardFileSystem();
std::shared_ptr<AFCApplicationDirectory> CurrentContainer();
// The container slot's object, or a new one stored there when the slot is empty.
std::shared_ptr<AFCApplicationDirectory> CurrentContainerCreate();
// Empties the container slot (CloseCurrentContainer).
void ClearCurrentContainer();
// The active file system: the open container, else the shared standard file system (created when missing).
std::shared_ptr<AFCService> ActiveFileSystem();
