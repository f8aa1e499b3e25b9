// The seam between the emulator's transport (usbmuxd, lockdownd, sessions, control channel) and the
// device services that run on a tunnelled connection (AFC, house_arrest, installation_proxy).
//
// The transport owns the sockets: when a client connects through usbmuxd to a port that lockdownd handed
// out for a service, the transport wraps the tunnel in a Channel (which applies the link faults: drop after
// N bytes, throttle, stall) and calls the service's entry point on the connection's own thread. The entry
// point returns when the client closes the connection, the channel fails, or the service ends it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// A byte stream to one client. Implementations are not shared between threads.
class Channel
{
public:
    virtual ~Channel() = default;
    // Reads exactly size bytes; false when the peer closed or the link failed before that.
    virtual bool readExact(void* data, size_t size) = 0;
    // Writes all size bytes; false when the link failed.
    virtual bool writeAll(const void* data, size_t size) = 0;
    // Ends the connection at once (the cable is pulled, or the service gives up on a bad frame).
    virtual void close() = 0;
};

// One installed application as the device's settings describe it.
struct AppInfo
{
    std::string bundleId;      // CFBundleIdentifier; empty for an entry that lacks it
    std::string displayName;   // CFBundleDisplayName; empty when absent
    std::string executable;    // CFBundleExecutable
    std::string shortVersion;  // CFBundleShortVersionString
    std::string type = "User"; // ApplicationType: "User" or "System"
    bool fileSharing = false;  // UIFileSharingEnabled (VendDocuments is allowed only then)
    // Installed from the App Store (true) or with a developer profile (false). A store app's container is not
    // vended (VendContainer fails as for a missing app); its Documents folder is, when file sharing is on.
    bool storeSigned = false;
};

// Faults at the service level, set through the control channel. Shared by every connection of one
// device; every member is safe to use from several threads.
class ServiceFaults
{
public:
    // Fail the Nth AFC operation from now (1 = the next one) with the given AFC status.
    void failAfcOperation(uint64_t nth, uint64_t status)
    {
        std::lock_guard lock(m_mutex);
        m_failAt = m_afcCount + nth;
        m_failStatus = status;
    }
    // Close the connection when the Nth AFC operation from now arrives, before answering it.
    void dropAtAfcOperation(uint64_t nth)
    {
        std::lock_guard lock(m_mutex);
        m_dropAt = m_afcCount + nth;
    }
    // Every AFC write or size change that would grow a file answers "device full" while this is set.
    void setDiskFull(bool full) { m_diskFull = full; }
    bool diskFull() const { return m_diskFull; }
    // Stall every AFC reply by this many milliseconds (0: no stall).
    void setStallMs(uint32_t ms) { m_stallMs = ms; }
    uint32_t stallMs() const { return m_stallMs; }
    // Whether AFC RenamePath replaces an existing target, as rename(2) does (the default). While off, a
    // rename onto an existing path answers ObjectExists and changes nothing. A behaviour of the device, not a
    // fault: clear() keeps it.
    void setRenameReplaces(bool replaces) { m_renameReplaces = replaces; }
    bool renameReplaces() const { return m_renameReplaces; }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_failAt = m_dropAt = 0;
        m_failStatus = 0;
        m_diskFull = false;
        m_stallMs = 0;
    }

    enum class Action
    {
        Proceed,
        Fail,
        Drop
    };
    // Called by the AFC service once per operation received. For Fail, status receives the AFC status.
    Action nextAfcOperation(uint64_t& status)
    {
        std::lock_guard lock(m_mutex);
        ++m_afcCount;
        if (m_dropAt != 0 && m_afcCount == m_dropAt) {
            m_dropAt = 0;
            return Action::Drop;
        }
        if (m_failAt != 0 && m_afcCount == m_failAt) {
            m_failAt = 0;
            status = m_failStatus;
            return Action::Fail;
        }
        return Action::Proceed;
    }

private:
    std::mutex m_mutex;
    uint64_t m_afcCount = 0;
    uint64_t m_failAt = 0;
    uint64_t m_failStatus = 0;
    uint64_t m_dropAt = 0;
    std::atomic<bool> m_diskFull{false};
    std::atomic<uint32_t> m_stallMs{0};
    std::atomic<bool> m_renameReplaces{true};
};

// Request log: one record per request (service, operation, path or argument, result). The transport
// provides the sink (a file that tests read, and the control channel's "log" command).
using LogFn = std::function<void(
    const std::string& service, const std::string& operation, const std::string& path, const std::string& result)>;

// What a service may know of its device.
struct ServiceContext
{
    std::string udid;
    std::filesystem::path deviceDir; // the device's folder
    std::filesystem::path mediaDir;  // root of com.apple.afc
    std::filesystem::path systemDir; // root of com.apple.afc2 (whole file system); media lies inside it
    // The app's container folder (Documents, Library, tmp inside); nullopt when no such app is installed.
    std::function<std::optional<std::filesystem::path>(const std::string& bundleId)> containerOf;
    // The installed applications as they are now.
    std::function<std::vector<AppInfo>()> apps;
    ServiceFaults* faults = nullptr;
    LogFn log;
    // Data protection of an app's data (house_arrest connections): true when the host path may not be opened,
    // read, written, renamed or removed now (AFC answers permission denied). Unset: nothing is protected.
    std::function<bool(const std::filesystem::path& hostPath)> protectionDenies;
    uint64_t diskTotalBytes = 64ull << 30;  // FSTotalBytes reported by AFC
    std::string productType = "iPhone10,3"; // Model reported by AFC device info (the device's ProductType)
};

// Service entry points (emulator/services/). root is the folder that plays "/" for the AFC client; confinedTo,
// when set, names the one folder at the top of root that the client may reach (VendDocuments: "Documents").
void ServeAfc(Channel& channel,
              const std::filesystem::path& root,
              ServiceContext& context,
              const std::string& service,
              const std::string& confinedTo = {});
void ServeHouseArrest(Channel& channel, ServiceContext& context);
void ServeInstallationProxy(Channel& channel, ServiceContext& context);

} // namespace emu
