// One attached device as the monitor lists it, and the probe the monitor runs when it selects one.
#pragma once

#include "device/AfcFileSystem.h"

// Holds a retained device handle (released when the entry is destroyed).
class CDevice : public AFCService
{
public:
    explicit CDevice(AppleDevice* device);
    ~CDevice() override;

    AppleDevice* m_device = nullptr;
};

// Called by the device monitor only (notification thread). Makes device's handle the current device, starting a
// new selection, and opens and closes one connection to each file service ("com.apple.afc2", then
// "com.apple.afc"); both shared file-system slots are empty afterwards.
void ProbeFileServices(CDevice* device);
