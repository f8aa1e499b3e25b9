// One emulated device: its folder, settings, trust, applications, lockdown values, service ports,
// faults and the connections that run on it.
//
// Folder layout (everything the device stores lives below it):
//   device.plist        settings: values, trust, passcode lock, jailbreak, installed applications
//   device-key.pem      the device's own RSA key (its public half is DevicePublicKey)
//   pairings/<HostID>.plist   hosts the device trusts (what it keeps from each Pair)
//   system/             the file system root that com.apple.afc2 shows
//   system/private/var/mobile/Media                         the media area (com.apple.afc)
//   system/private/var/mobile/Containers/Data/Application/<bundle id>/{Documents,Library,tmp}
#pragma once

#include "emulator/ServiceHost.h"
#include "emulator/core/Crypto.h"
#include "emulator/core/Plist.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace emu {

// What a new Pair request meets on the device.
enum class PairPolicy
{
    Accept,  // the user taps "Trust" (or already has)
    Pending, // the Trust dialog is showing
    Denied,  // the user tapped "Don't Trust"
};
const char* PairPolicyName(PairPolicy policy);

// Answers a start of house_arrest with the escrow bag gets from a device that would otherwise take it.
enum class EscrowFault
{
    None,
    MissingValue, // MissingValue although the device was unlocked since it started (a start without the bag works)
    EscrowLocked, // EscrowLocked likewise
    Stuck,        // MissingValue, and a start without the bag answers PasswordProtected although the device is
                  // unlocked: a device that keeps refusing until it is restarted
};

// Faults of the cable, shared by every tunnel of the device.
struct LinkFaults
{
    std::atomic<int64_t> dropAfterBytes{-1}; // unplug once this many more bytes crossed; -1: off
    std::atomic<uint64_t> throttleBytesPerSecond{0};
    std::atomic<bool> stalled{false};
    std::atomic<uint64_t> cutGeneration{0}; // grows each time the device's connections are cut
    std::mutex mutex;                       // for stallChanged, the drop accounting and the three below
    std::condition_variable stallChanged;
    // When the throttled link is free again: one link carries every tunnel of the device, both ways, as the
    // cable does.
    std::chrono::steady_clock::time_point linkFree{};
    // Requests the device's services received: every record they write to the request log (lockdown,
    // AFC, house_arrest, installation_proxy), never usbmuxd's or a connection's "(connect)".
    uint64_t requests = 0;
    // The link stalls when requests reaches this count, before that request is answered; 0: off.
    uint64_t stallAtRequest = 0;
};

bool IsSafeBundleId(const std::string& bundleId);
bool IsSafeRecordId(const std::string& id);

class Device
{
public:
    // Opens the device in dir, creating a default device there when the folder holds none.
    static std::shared_ptr<Device> Open(const std::filesystem::path& dir, const std::string& udidForNew);

    const std::string& udid() const { return m_udid; }
    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path systemDir() const { return m_dir / "system"; }
    std::filesystem::path mediaDir() const { return systemDir() / "private/var/mobile/Media"; }
    std::filesystem::path containersDir() const
    {
        return systemDir() / "private/var/mobile/Containers/Data/Application";
    }

    // Lockdown values. domain "" is the main domain; key "" asks for the whole domain. inSession: values
    // that a device hands out only within a session are included. Null when missing.
    Plist value(const std::string& domain, const std::string& key, bool inSession) const;
    bool setValue(const std::string& domain, const std::string& key, plist_t value);
    std::string deviceName() const;
    std::string devicePublicKey() const;

    // Trust.
    PairPolicy pairPolicy() const;
    void setPairPolicy(PairPolicy policy);
    bool passcodeLocked() const;
    // Locked (or not); sinceBoot: locked and not unlocked since the device started, when its data keys (and so
    // the escrow bag that unlocks them for a paired host) are not available yet.
    void setPasscodeLocked(bool locked, bool sinceBoot = false);
    // False while the device has not been unlocked since it started.
    bool unlockedSinceBoot() const;
    // How a locked device answers a start of house_arrest without the escrow bag: it starts the service and data
    // protection refuses the protected files (false, the default), or it refuses the start with
    // PasswordProtected (true).
    bool lockedStartRefused() const;
    void setLockedStartRefused(bool refused);
    // What a start of house_arrest with the escrow bag meets besides the lock itself (EscrowFault).
    EscrowFault escrowFault() const;
    void setEscrowFault(EscrowFault fault);
    // Data protection: marks a file or folder of an app's container (relative to it) protected, or not. While the
    // device is locked, a protected path (or one inside a protected folder) cannot be opened, read, written,
    // renamed or removed, unless the connection's house_arrest was started with the escrow bag and the device was
    // unlocked since it started.
    void setProtected(const std::string& bundleId, const std::string& relativePath, bool on);
    // True when data protection refuses the host path now, for a connection started with the escrow bag (escrowed)
    // or without.
    bool protectionDenies(const std::filesystem::path& hostPath, bool escrowed) const;
    bool jailbroken() const;
    void setJailbroken(bool on);
    bool knowsHost(const std::string& hostId) const;
    // Keeps a host's pair record (the dict a Pair request carries). False when it lacks what a device
    // needs from it.
    bool rememberHost(plist_t pairRecord);
    void forgetHost(const std::string& hostId);
    void forgetAllHosts();
    // TLS context for a session with this host: the device key and the device certificate the host made.
    SslCtxPtr tlsContextFor(const std::string& hostId) const;
    // Makes a full pairing with a new host, as if the host had paired: returns the host's pair record
    // (the usbmuxd side), and the device remembers the host.
    std::string makeHostPairRecord(const std::string& systemBuid);
    std::string escrowBag() const;

    // Applications.
    std::vector<AppInfo> apps() const;
    // Installs or replaces an app and creates its container.
    bool installApp(const AppInfo& app, std::string& error);
    bool removeApp(const std::string& bundleId);
    std::optional<std::filesystem::path> containerOf(const std::string& bundleId) const;

    // Service ports handed out by StartService: each admits one connection. escrowed: the start carried the
    // escrow bag (and the device took it).
    struct ServicePort
    {
        std::string service;
        bool escrowed = false;
    };
    uint16_t openServicePort(const std::string& service, bool escrowed = false);
    std::optional<ServicePort> takeServicePort(uint16_t port);

    ServiceFaults& faults() { return m_faults; }
    LinkFaults& link() { return m_link; }

    // Connections running on this device: cut all of them (the cable is pulled).
    void addConnection(int fd);
    void removeConnection(int fd);
    void cutConnections();

private:
    Device() = default;
    void load();
    void save() const; // with m_mutex held
    void createDefault(const std::string& udid);

    std::filesystem::path m_dir;
    std::string m_udid;
    mutable std::mutex m_mutex;
    Plist m_settings; // dict
    std::string m_deviceKeyPem;
    ServiceFaults m_faults;
    LinkFaults m_link;
    std::map<uint16_t, ServicePort> m_ports;
    std::set<std::pair<std::string, std::string>> m_protected; // (bundle id, path in its container)
    EscrowFault m_escrowFault = EscrowFault::None;
    uint16_t m_nextPort = 49152;
    std::set<int> m_connections;
};

} // namespace emu
