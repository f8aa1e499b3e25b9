// The emulator process: usbmuxd on a socket, the devices behind it, the control channel and the request
// log. One thread per connection.
#pragma once

#include "emulator/core/Device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace emu {

// Every request a client makes, one line each in <root>/requests.log (tab-separated: device, service,
// operation, path or argument, result) and in memory for the control channel's "log" command.
class RequestLog
{
public:
    explicit RequestLog(const std::filesystem::path& file);
    void add(const std::string& device,
             const std::string& service,
             const std::string& operation,
             const std::string& path,
             const std::string& result);
    std::vector<std::string> lines(size_t last) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::ofstream m_file;
    std::deque<std::string> m_lines;
};

struct ServerOptions
{
    std::filesystem::path root;
    std::string muxSocket;     // UNIX socket path ("" when TCP)
    uint16_t muxTcpPort = 0;   // loopback TCP port instead of the UNIX socket
    std::string controlSocket; // UNIX socket path of the control channel
    bool sessionTls = true;    // StartSession runs TLS, as a real device
    bool createDefaultDevice = true;
};

class Server
{
public:
    explicit Server(ServerOptions options);
    ~Server();
    // Loads (or creates) the devices and starts listening; throws on failure.
    void start();
    // Stops accepting, cuts every connection and waits (up to 10 s) for their threads; false when some
    // connection thread did not end.
    bool stop();
    // Runs one control command line and returns the reply ("OK ..." or "ERR ...", several lines for
    // listings: "OK <n> lines" followed by n lines).
    std::string command(const std::string& line);
    bool stopRequested() const { return m_stopRequested.load(); }
    void waitForStopRequest();

    static std::string DefaultUdid() { return "00008030-001A2D3C4E5F602E"; }

private:
    struct DeviceEntry
    {
        std::shared_ptr<Device> device;
        uint32_t id = 0; // usbmuxd DeviceID while attached
        bool attached = false;
    };
    struct Listener
    {
        int fd = -1;
        std::mutex writeMutex;
    };

    void acceptLoop(int listenFd, bool control);
    void spawn(int fd, bool control);
    void serveMux(int fd);
    void serveListen(int fd);
    void serveLockdown(int fd, const std::shared_ptr<Device>& device);
    void serveService(int fd, const std::shared_ptr<Device>& device, const std::string& service, bool escrowed);
    void serveControl(int fd);

    std::shared_ptr<Device> addDevice(const std::string& udid, bool trusted);
    DeviceEntry* findEntry(const std::string& udid); // with m_mutex held
    std::shared_ptr<Device> attachedDevice(uint32_t id);
    void attach(const std::string& udid);
    void detach(const std::string& udid);
    void broadcast(const std::string& frame); // with m_mutex held
    std::string trustState(Device& device);

    // usbmuxd's pair records (the host side), in <root>/usbmuxd.
    std::filesystem::path recordPath(const std::string& udid) const;
    std::string readRecord(const std::string& udid) const;
    std::string systemBuid();
    void trustHost(Device& device);

    // The log of a device's services: each record is one request, counted on the device's link (the
    // stall-at fault); the record and the count are taken together, so the Nth such record of the device
    // is the Nth request counted.
    LogFn logFor(const std::shared_ptr<Device>& device);

    ServerOptions m_options;
    RequestLog m_log;
    std::mutex m_mutex;
    std::vector<DeviceEntry> m_devices;
    std::vector<std::shared_ptr<Listener>> m_listeners;
    uint32_t m_nextDeviceId = 1;
    std::mutex m_recordMutex;

    std::vector<int> m_listenFds;
    std::vector<std::thread> m_acceptThreads;
    std::mutex m_connMutex;
    std::condition_variable m_connDone;
    std::set<int> m_connFds;
    size_t m_connCount = 0;
    std::map<uint64_t, std::thread> m_threads; // connection threads, joined once they are done
    std::vector<uint64_t> m_doneThreads;
    uint64_t m_nextThreadId = 1;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
};

} // namespace emu
