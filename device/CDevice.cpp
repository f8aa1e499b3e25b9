#include "device/CDevice.h"

#include "device/DeviceCommon.h"

CDevice::CDevice(AppleDevice* device) : m_device(device != nullptr ? Apple().AMDeviceRetain(device) : nullptr)
{
    if (m_device != nullptr) {
        ScopedObject identifier(Apple().AMDeviceCopyDeviceIdentifier(m_device));
        CopyUtf8(identifier.Get(), m_identifier);
    }
}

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
        auto session = LockDeviceSession();
        EndDeviceSession(device->m_device); // on a fresh connection too
    }
    ReleaseSharedFileSystems();
    // The full file system first: its probe is the one that tells whether the device offers it.
    std::shared_ptr<AFCFullFileSystem> full = SharedFullFileSystemCreate();
    EnsureConnected(full.get());
    std::shared_ptr<AFCStandarFileSystem> standard = SharedStandardFileSystem();
    if (standard == nullptr) {
        standard = SharedStandardFileSystemOrPut(std::make_shared<AFCStandarFileSystem>());
    }
    EnsureConnected(standard.get());
}
