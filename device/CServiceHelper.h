// Check of the device service that the Apple device libraries need.
//
// On this platform the service is the usbmuxd daemon: it runs when its socket answers (libusbmuxd's socket, or
// the one USBMUXD_SOCKET_ADDRESS names). The program starts no system daemon itself.
#pragma once

#include <QString>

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
