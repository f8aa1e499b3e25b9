#include "device/CServiceHelper.h"

#include <usbmuxd.h>

bool CServiceHelper::QueryRunning(const QString& name)
{
    if (name != kAppleMobileDeviceService) {
        return false;
    }
    usbmuxd_device_info_t* devices = nullptr;
    const int count = usbmuxd_get_device_list(&devices);
    if (devices != nullptr) {
        usbmuxd_device_list_free(&devices);
    }
    return count >= 0;
}

bool CServiceHelper::StartAndWait(const QString&)
{
    return false;
}
