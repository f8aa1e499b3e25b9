// The device monitor: follows devices as they are plugged in and out, selects the current device, checks that it
// trusts this computer, reads its information and keeps the status line text.
//
// Threads. StartDeviceMonitor runs on the user-interface thread. Every arrival and departure, the selection, the
// information read and every status report run on the notification thread of the Apple entry-point table, so the
// status callback is called there (its receiver decides how the text reaches a window). The save operations read
// the ready flag and use the current device on the user-interface thread.
//
// Everything shared between those threads (the record below, the device list, the current device and the
// file-system slots of AfcFileSystem.h) is guarded by one lock, LockDeviceState(). It is held only for short
// moments, never across a device call, a status report or the wait for another lock.
#pragma once

#include "device/AppleApi.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CJson;
class CDevice;

// Shows a status: code (0 informational, 1 connected, -1 the device cannot be used), the text in the ANSI code
// page, its length in bytes without the terminating zero, and the context given to StartDeviceMonitor.
using StatusCallback = void (*)(std::int32_t code, const char* text, std::int32_t length, void* context);

// The process-wide monitor record. Read and written under LockDeviceState().
struct CDeviceMonitor
{
    CDeviceMonitor();
    ~CDeviceMonitor();
    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    std::int32_t ready = 0; // 1 once the current device's information was read
    QString status;         // the last status text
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

// The lock that guards the record, the device list, the current device and the file-system slots.
std::unique_lock<std::recursive_mutex> LockDeviceState();
// Serialises the connect ... disconnect sequences on devices (a device has one lockdown connection, so the
// notification thread's information read and a service start of the user-interface thread must not interleave).
// Taken before LockDeviceState() when both are needed.
std::unique_lock<std::mutex> LockDeviceSession();
// The record, or null before StartDeviceMonitor. Use under LockDeviceState().
CDeviceMonitor* DeviceMonitor();
// True when the record exists and its ready flag is 1.
bool IsDeviceReady();

// The current device with a reference of the caller's own (release it with AMDeviceRelease), or null before the
// first selection. It stays the last selected device after that device has left.
AppleDevice* CopyCurrentDevice();
// Makes device the current device (retains it, releases the previous one). Used by ProbeFileServices.
void SetCurrentDevice(AppleDevice* device);

// The attached devices in arrival order, and the current entry.
struct CDeviceList
{
    std::vector<std::unique_ptr<CDevice>> entries;
    CDevice* current = nullptr;
};

// Creates the record on the first call (later calls do nothing and return false), with callback and context for
// the status reports, and runs the start sequence: reset, service check, first report, binding the table and
// subscribing to device notifications. Returns true when the subscription was made.
bool StartDeviceMonitor(StatusCallback callback, void* context);
// Ends the subscription (waiting for a running notification to finish), drops every device, the selection, the
// file-system objects and the record. For an orderly end of the program and for tests; a later
// StartDeviceMonitor starts afresh.
void StopDeviceMonitor();

// The steps of the monitor (notification thread).
void OnDeviceNotification(const DeviceNotificationInfo* info, void* cookie);
// event 0: a device arrived; 1: a device left.
void OnDeviceListChanged(std::int32_t event, CDeviceMonitor* monitor);
void ConnectFirstDevice(CDeviceMonitor* monitor);
// Clears the device values, the application table and the ready flag; status "等待设备接入". Reports nothing.
void ResetMonitor(CDeviceMonitor* monitor);
void ReportStatus(CDeviceMonitor* monitor, std::int32_t code);

// The number of listed devices (for tests).
int AttachedDeviceCount();
