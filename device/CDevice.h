// One attached device as the monitor lists it, and the probe the monitor runs when it selects one.
#pragma once

#include "device/AfcFileSystem.h"

#include <string>

// Holds a retained device handle (released when the entry is destroyed).
class CDevice : public AFCService
{
public:
    explicit CDevice(AppleDevice* device);
    ~CDevice() override;

    AppleDevice* m_device = nullptr;
    std::string m_identifier; // the device's UDID (empty when the handle carries none)
};

// Called by the device monitor only (notification thread). Makes device's handle the current device, starting a
// new selection with a fresh lockdown connection, and opens one connection to each file service ("com.apple.afc2",
// then "com.apple.afc") into the shared file-system slots: the full file system's attempt is the selection's one
// probe of "com.apple.afc2" (AFCFullFileSystem::m_probed), and the media area's connection serves the operations'
// file calls.
void ProbeFileServices(CDevice* device);
