/*
 * Tells whether the usbmuxd daemon answers by asking libusbmuxd for its device list, and works out
 * which socket address applies.
 */
#include "device/CServiceHelper.h"

#include <usbmuxd.h>

#include <cstdlib>

bool CServiceHelper::QueryRunning(const QString& name)
{
    // An empty list still counts as running: 0 passes the test, and only -1 means no answer.
    return name == kAppleMobileDeviceService && UsbmuxdDeviceCount() >= 0;
}

bool CServiceHelper::StartAndWait(const QString&)
{
    return false;
}

UsbmuxdAddress CurrentUsbmuxdAddress()
{
    UsbmuxdAddress address;
    const char* set = std::getenv("USBMUXD_SOCKET_ADDRESS");
    if (set != nullptr && set[0] != '\0') {
        address.text = set;
        address.fromEnvironment = true;
    } else {
        address.text = "/var/run/usbmuxd";
    }
    return address;
}

int UsbmuxdDeviceCount()
{
    usbmuxd_device_info_t* devices = nullptr;
    const int count = usbmuxd_get_device_list(&devices);
    if (devices != nullptr) {
        usbmuxd_device_list_free(&devices);
    }
    return count >= 0 ? count : -1;
}
