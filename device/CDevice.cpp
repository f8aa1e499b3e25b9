#include "device/CDevice.h"

CDevice::CDevice(AppleDevice* device) : m_device(device != nullptr ? Apple().AMDeviceRetain(device) : nullptr) {}

CDevice::~CDevice()
{
    if (m_device != nullptr && Apple().AMDeviceRelease != nullptr) {
        Apple().AMDeviceRelease(m_device);
    }
}

void ProbeFileServices(CDevice* device)
{
    SetCurrentDevice(device != nullptr ? device->m_device : nullptr);
    if (device != nullptr && device->m_device != nullptr) {
        Apple().DeviceResetSilence(device->m_device); // a newly selected device is asked afresh
    }
    {
        AFCFullFileSystem full;
        AFCStandarFileSystem standard;
        EnsureConnected(&full);
        EnsureConnected(&standard);
        // destroyed in reverse order: the standard one first
    }
    ReleaseSharedFileSystems();
}
