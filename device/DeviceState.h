// The device layer's shared state, in one unit: the monitor record, the current device and its selection
// number, the file-system slots, and the locks. Nothing here calls a device.
//
// Threads. The notification thread writes the state (arrivals, departures, the information read); the thread that
// runs a save operation reads it and uses the slots. Every accessor below takes the state lock for its own short
// moment and hands out copies or shared references, never the guarded objects themselves.
//
// Depends on nothing of the device layer but the entry-point table's types; file access (AfcFileSystem.h) and
// device information (DeviceInfo.h) build on it, and the monitor (DeviceMonitor.h) on those.
#pragma once

#include "device/AppleApi.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CJson;
class AFCStandarFileSystem;
class AFCFullFileSystem;
class AFCApplicationDirectory;

// Shows a status: code (0 informational, 1 connected, -1 the device cannot be used), the text in the ANSI code
// page, its length in bytes without the terminating zero, and the context given to StartDeviceMonitor.
using StatusCallback = void (*)(std::int32_t code, const char* text, std::int32_t length, void* context);

// How far reading the current device came: not yet (or no device selected), read (the ready flag is set), refused
// because the device does not trust this computer (no pair record, or the device refuses it), or not read for
// another reason (the device did not answer, the connection failed).
enum class DeviceReading
{
    NotRead,
    Read,
    NotTrusted,
    Failed,
};

// The process-wide monitor record.
struct CDeviceMonitor
{
    CDeviceMonitor();
    ~CDeviceMonitor();
    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    std::int32_t ready = 0; // 1 once the current device's information was read
    DeviceReading reading = DeviceReading::NotRead;
    QString status; // the last status text
    StatusCallback statusCallback = nullptr;
    void* statusContext = nullptr;
    QString productType;
    QString productVersion;
    QString basebandVersion;
    QString deviceName;
    std::int32_t factoryActivated = 0; // 1 when ActivationState is "FactoryActivated"
    std::int32_t fullFileSystem = 0;   // reachable flag of the shared full file system ("com.apple.afc2")
    CJson* applications = nullptr;     // the application table (owned), or null
};

// A copy of the record's values (exists is false before StartDeviceMonitor and after the stop).
struct CDeviceMonitorSnapshot
{
    bool exists = false;
    std::int32_t ready = 0;
    DeviceReading reading = DeviceReading::NotRead;
    QString status;
    StatusCallback statusCallback = nullptr;
    void* statusContext = nullptr;
    QString productType;
    QString productVersion;
    QString basebandVersion;
    QString deviceName;
    std::int32_t factoryActivated = 0;
    std::int32_t fullFileSystem = 0;
    QString applications; // the application table as JSON text; empty without one
};

// ---- the record ----------------------------------------------------------------------------------------------------

// Creates the record with the status callback and its context; false (nothing changes) when it exists already.
bool CreateDeviceMonitor(StatusCallback callback, void* context);
// Destroys the record (its application table with it).
void DestroyDeviceMonitor();
// Runs edit on the record under the state lock; false when there is no record. edit must not call a device, report
// a status or wait for another lock.
bool EditDeviceMonitor(const std::function<void(CDeviceMonitor&)>& edit);
CDeviceMonitorSnapshot CopyDeviceMonitor();
// True when the record exists and its ready flag is 1.
bool IsDeviceReady();

// ---- the current device and its selection -------------------------------------------------------------------------

// The current device with a reference of the caller's own (release it with AMDeviceRelease), or null before the
// first selection. It stays the last selected device after that device has left.
AppleDevice* CopyCurrentDevice();
// The same, with the number of the current selection read at the same moment.
AppleDevice* CopyCurrentDevice(std::uint64_t& selection);
// Makes device the current device (retains it, releases the previous one) and starts a new selection.
void SetCurrentDevice(AppleDevice* device);
// The current device has left: its selection ends (the device handle stays, as said above).
void EndSelection();
// The number of the current selection: it changes whenever a device is selected and when the selected one leaves,
// so that whatever was opened on one selection can tell that it is over.
std::uint64_t CurrentSelection();

// ---- the file-system slots ----------------------------------------------------------------------------------------

// The shared standard ("com.apple.afc") and full ("com.apple.afc2") file systems: the slot's object, or null. The
// ...OrPut forms store fresh when the slot is empty and return what the slot then holds.
std::shared_ptr<AFCStandarFileSystem> SharedStandardFileSystem();
std::shared_ptr<AFCStandarFileSystem> SharedStandardFileSystemOrPut(std::shared_ptr<AFCStandarFileSystem> fresh);
std::shared_ptr<AFCFullFileSystem> SharedFullFileSystem();
std::shared_ptr<AFCFullFileSystem> SharedFullFileSystemOrPut(std::shared_ptr<AFCFullFileSystem> fresh);
// Empties both shared slots; the objects go to the caller (who drops them outside any lock).
void TakeSharedFileSystems(std::shared_ptr<AFCFullFileSystem>& full, std::shared_ptr<AFCStandarFileSystem>& standard);

// What a file call needs to choose its file system, read at one moment.
struct FileSystemChoice
{
    std::shared_ptr<AFCApplicationDirectory> container; // the container slot (null: none open)
    std::uint64_t containerSelection = 0;               // the selection it was opened on
    std::uint64_t selection = 0;                        // the current selection
    bool ready = false;                                 // IsDeviceReady()
};
FileSystemChoice CopyFileSystemChoice();

// The container slot's object, or null.
std::shared_ptr<AFCApplicationDirectory> CurrentContainer();
// For an open: when a device is ready, the slot keeps its container if that belongs to the current selection and
// takes fresh otherwise (the ended one is handed back in ended); the slot then belongs to the current selection,
// whose number goes to selection. Returns the slot's container, or null (nothing changes) when no device is ready
// or, with required non-zero, when the current selection is not that one.
std::shared_ptr<AFCApplicationDirectory> ClaimContainerSlot(std::shared_ptr<AFCApplicationDirectory> fresh,
                                                            std::uint64_t& selection,
                                                            std::shared_ptr<AFCApplicationDirectory>& ended,
                                                            std::uint64_t required = 0);
// Empties the container slot; the object goes to the caller.
std::shared_ptr<AFCApplicationDirectory> TakeCurrentContainer();

// ---- locks ---------------------------------------------------------------------------------------------------------

// Serialises the uses of devices' lockdown connections, from BeginDeviceSession to LeaveDeviceSession
// (DeviceCommon.h): a device has one lockdown connection and one session, so the notification thread's information
// read and a service start of another thread must not interleave. Never taken while the state lock is held.
std::unique_lock<std::mutex> LockDeviceSession();

// The state lock itself and the record, for code that reads several fields of the record at once (the window's
// status line). Hold it only for copying; everything else uses the accessors above.
std::unique_lock<std::recursive_mutex> LockDeviceState();
// The record, or null; use it only under LockDeviceState().
CDeviceMonitor* DeviceMonitor();
