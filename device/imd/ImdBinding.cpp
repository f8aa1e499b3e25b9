// The Apple entry-point table over libimobiledevice 1.3.0, libusbmuxd and libplist.
#include "device/AppleApi.h"

const AppleApi& LibimobiledeviceAppleApi()
{
    static const AppleApi api{};
    return api;
}

const char* DescribeAppleStatus(AppleStatus status)
{
    return status == 0 ? "success" : "failure";
}
