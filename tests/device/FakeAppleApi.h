// A fault-injecting fake of the Apple entry-point table, for the device logic's error paths that no device (and
// no emulator) produces: a reply header split over several receives, a body that does not parse, sends that
// take a few bytes at a time, AFC reads and writes that fail or come up short, a device that leaves in the middle
// of a transfer.
//
// The property-list objects are the real binding's (LibimobiledeviceAppleApi()); devices, services and AFC are
// simulated in memory. One FakeApple exists at a time; it installs itself with InstallAppleApi and LoadAppleLibraries
// and restores the process-wide table when destroyed.
#pragma once

#include "device/AppleApi.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fake {

struct FakeApp
{
    std::map<std::string, std::string> values; // CFBundleIdentifier, CFBundleDisplayName, ...
};

struct FakeDevice
{
    std::atomic<int> refs{1};
    std::map<std::string, std::string> values; // lockdown values: DeviceName, ProductType, ...
    bool paired = true;
    bool validates = true;
    bool sessionOk = true;
    bool gone = false;
    bool connected = false;
    bool session = false;
    std::set<std::string> services{"com.apple.afc", "com.apple.mobile.house_arrest"};
    std::vector<FakeApp> systemApps;
    std::vector<FakeApp> userApps;
    int lookupStatus = 0;
};

class FakeApple
{
public:
    FakeApple();
    ~FakeApple();
    FakeApple(const FakeApple&) = delete;
    FakeApple& operator=(const FakeApple&) = delete;

    // A new device (owned by the fake; its first reference is the fake's).
    FakeDevice* AddDevice(const std::string& name);
    static AppleDevice* Handle(FakeDevice* device) { return reinterpret_cast<AppleDevice*>(device); }

    // Delivers an arrival or a departure on a thread of its own, as the library does, and waits for it.
    void Arrive(FakeDevice* device);
    void Leave(FakeDevice* device);
    bool Subscribed();

    // ---- scripting (take Lock() while the monitor may run) ----
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(m_mutex); }

    // Chunks handed out by ServiceReceive on a house_arrest service, one chunk per call (a chunk longer than the
    // receive asks for is split). Empty: the peer closed (0).
    std::deque<std::string> replyChunks;
    // The bytes sent on house_arrest services, and the most one ServiceSend takes (0: all).
    std::string sent;
    std::uint32_t sendLimit = 0;
    int serviceStarts = 0;

    // AFC file system: paths without a leading "/", prefixed by the service's root ("media/", "app/", "root/").
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    // Key/value pairs reported by file information instead of the real ones (empty: the real ones).
    std::vector<std::pair<std::string, std::string>> infoOverride;
    // Fault injection: the n-th (1-based) write or read call fails; a read returns 0 bytes once the file position
    // reaches readZeroAt; a hook runs at the start of every write or read (for a departure mid-transfer).
    int failWriteCall = 0;
    int failReadCall = 0;
    std::int64_t readZeroAt = -1;
    bool failClose = false; // every file close fails, as after a read the cable cut off unnoticed
    std::function<void()> onTransfer;
    // Seen: sizes of every write and read request, open connections and services, open info handles.
    std::vector<std::uint32_t> writeSizes;
    std::vector<std::uint32_t> readSizes;
    int liveConnections = 0;
    int liveServices = 0;
    int liveInfos = 0;
    int liveDirectories = 0;

    std::mutex m_mutex;
    DeviceNotificationCallback callback = nullptr;
    void* callbackContext = nullptr;
    std::vector<FakeDevice*> devices;
    AppleApi table{};
};

// The fake that is installed now (null when none).
FakeApple* Current();

} // namespace fake
