// The device monitor: follows devices as they are plugged in and out, selects the current device, checks that it
// trusts this computer, reads its information and keeps the status line text.
//
// Threads. StartDeviceMonitor and StopDeviceMonitor run on the program's starting thread (the window's
// user-interface thread, or the command line's main thread); the start's first status report is made there. Every
// arrival and departure, the selection, the information read and every later status report run on the
// notification thread of the Apple entry-point table, so the status callback is called there too (its receiver
// decides how the text reaches a window). The save operations read the ready flag and use the current device on
// their own thread; the command line's status report asks the devices it does not use on its own thread too.
//
// The record, the current device and the file-system slots live in DeviceState.h; the device list below is the
// monitor's own, changed on the notification thread only and guarded by the monitor's list lock.
#pragma once

#include "device/CDevice.h"
#include "device/DeviceState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// The device the monitor selects: empty (the default) for the first attached one, else only the device with this
// identifier (UDID), by the same rules. Set before StartDeviceMonitor; kept until the stop.
void SetMonitoredDeviceIdentifier(const std::string& identifier);
// True when a listed device is one the monitor may select (any, without an identifier).
bool MonitoredDeviceListed();

// One listed device as a status report shows it.
struct AttachedDeviceSummary
{
    std::string identifier;
    bool current = false;                         // the monitor's selection
    DeviceReading trust = DeviceReading::NotRead; // Read: it trusts this computer
    QString deviceName;                           // when it trusts this computer
};
// The listed devices in arrival order. The selection's name and trust come from the monitor's reading; each other
// device is asked for them on a lockdown connection of its own, closed again afterwards (the selection is not
// touched). Not on the notification thread.
std::vector<AttachedDeviceSummary> ReadAttachedDevices();
