// Where this process reaches usbmuxd, the daemon that lists the attached devices and carries every connection to
// them, and whether anything answers there. Asks no device anything.
#pragma once

#include <string>

// The socket address the device library uses: USBMUXD_SOCKET_ADDRESS when set ("UNIX:<path>" or "<host>:<port>"),
// else the system's socket /var/run/usbmuxd.
struct UsbmuxdAddress
{
    std::string text;             // as the library reads it
    bool fromEnvironment = false; // USBMUXD_SOCKET_ADDRESS gave it
};
UsbmuxdAddress CurrentUsbmuxdAddress();

// True when a connection to address can be made (within a few seconds for a network address). The connection is
// closed again at once.
bool IsUsbmuxdReachable(const UsbmuxdAddress& address);
