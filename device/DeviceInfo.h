// Device and application information of the current device, read when the monitor selects it.
//
// The read proves that the pairing is valid and that a session can be opened; its success sets the monitor's
// ready flag. The values and the application table go into the monitor record (DeviceMonitor.h).
//
// Application table (a CJson tree): under its root one node per application type, "system" and "user"; each holds
// first "XML" (the whole lookup result as an XML property list), then one node per application keyed by its bundle
// identifier with the children "ID", "NAME" (CFBundleDisplayName, else CFBundleExecutable) and "VER"
// (CFBundleShortVersionString), the last two only when present, and "SHARING" = "1" when the application enables
// file sharing (UIFileSharingEnabled). Applications without CFBundleIdentifier are left out.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

struct AppleDevice;

struct CDeviceMonitor;
enum class DeviceReading;

// Values of the current device as read (UTF-8); cleared at the start of every read.
struct CDeviceInfo
{
    std::string productVersion;
    std::string basebandVersion;
    std::string productType;
    std::string deviceName;
    bool hasProductVersion = false;
    bool hasBasebandVersion = false;
    bool hasProductType = false;
    bool hasDeviceName = false;
    std::uint8_t factoryActivated = 0;
};

// What the application table read at connect says of one application.
struct InstalledApplication
{
    bool tableRead = false;   // the table holds the result of a lookup
    bool installed = false;   // the application is in it
    bool fileSharing = false; // and enables file sharing
};
// refresh: looks the applications up again first (the table read at connect does not see an app removed or
// installed since); a lookup that fails leaves no table, so the answer is then "not read".
InstalledApplication FindInstalledApplication(const QString& bundleIdentifier, bool refresh = false);

// The identifier (UDID) of the current device, as the notification reported it; empty before the first selection.
// Asks nothing of the device.
std::string CurrentDeviceIdentifier();

// Reads everything for the current device and, on success, fills the monitor and sets its ready flag.
// Notification thread.
bool ReadDeviceInfo(CDeviceMonitor* monitor);
// Looks up the applications of type "System" or "User" into the monitor's application table.
void LookupApplications(CDeviceMonitor* monitor, const char* type);
