// Check of the device service that the Apple device libraries need.
//
// On this platform the service is the usbmuxd daemon: it runs when its socket answers (libusbmuxd's socket, or
// the one USBMUXD_SOCKET_ADDRESS names). The program starts no system daemon itself.
#pragma once

#include <QString>

#include <string>

// The name under which the device monitor asks for the service.
inline const QString kAppleMobileDeviceService = QStringLiteral("Apple Mobile Device");

class CServiceHelper
{
public:
    virtual ~CServiceHelper() = default;

    // True when the named service runs: for "Apple Mobile Device", when usbmuxd answers a device-list request.
    // Any other name is not a service of this platform: false.
    bool QueryRunning(const QString& name);

    // True when this call started the service and saw it running. The usbmuxd daemon belongs to the system and is
    // never started from here, so this is always false (the same as a refused start).
    bool StartAndWait(const QString& name);
};

// The socket address libusbmuxd uses: USBMUXD_SOCKET_ADDRESS when set ("UNIX:<path>" or "<host>:<port>"), else the
// system's socket /var/run/usbmuxd.
struct UsbmuxdAddress
{
    std::string text;
    bool fromEnvironment = false; // USBMUXD_SOCKET_ADDRESS gave it
};
UsbmuxdAddress CurrentUsbmuxdAddress();

// The devices usbmuxd lists now, asked as QueryRunning asks; -1 when usbmuxd does not answer.
int UsbmuxdDeviceCount();
