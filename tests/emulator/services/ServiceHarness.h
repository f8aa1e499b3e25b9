// Test harness: runs a device service in-process on one end of a socket pair and talks to it from the
// other end, with a temporary device folder and a recording request log.
#pragma once

#include "emulator/ServiceHost.h"
#include "emulator/services/AfcProtocol.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace emu::test {

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct LogRecord
{
    std::string service, operation, subject, result;
};

// A device context whose log is kept for inspection.
class RecordingContext
{
public:
    explicit RecordingContext(const std::filesystem::path& deviceDir);
    ServiceContext context;
    ServiceFaults faults;
    std::vector<LogRecord> records() const;
    std::vector<AppInfo> apps; // what context.apps() returns; a container is any folder deviceDir/containers/<id>

private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

// Runs serve(channel) on a thread over a socket pair; the test holds the other end.
class ServiceHarness
{
public:
    explicit ServiceHarness(std::function<void(Channel&)> serve);
    ~ServiceHarness(); // closes the test's end and waits for the service to return

    bool send(const void* data, size_t size);
    bool send(const std::string& data) { return send(data.data(), data.size()); }
    bool recvExact(void* data, size_t size);
    // True when the service closed its end (end of stream) within a few seconds.
    bool peerClosed();
    // Waits for the service to return.
    void join();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    std::thread m_thread;
};

struct AfcReply
{
    uint64_t operation = 0;
    uint64_t packetNum = 0;
    std::string headerData;
    std::string payload;
    uint64_t status() const; // the status of a STATUS reply, or UINT64_MAX
};

std::string Le64(uint64_t v);
std::string Path(const std::string& p); // with a trailing NUL, as libimobiledevice sends paths

// A raw AFC client with helpers for the common requests.
class AfcTestClient
{
public:
    explicit AfcTestClient(ServiceHarness& harness, uint64_t firstPacket = 1) : m_h(harness), m_next(firstPacket) {}

    bool sendPacket(uint64_t operation, const std::string& headerData, const std::string& payload = {});
    std::optional<AfcReply> readReply();
    // Sends and reads the reply; fails the test when there is none or the number does not match.
    AfcReply call(uint64_t operation, const std::string& headerData, const std::string& payload = {});
    uint64_t status(uint64_t operation, const std::string& headerData, const std::string& payload = {});

    // Open: handle or nullopt; st receives the status when not opened.
    std::optional<uint64_t> open(const std::string& path, uint64_t mode, uint64_t* st = nullptr);
    uint64_t write(uint64_t handle, const std::string& data);
    std::string read(uint64_t handle, uint64_t length, uint64_t* st = nullptr);
    uint64_t close(uint64_t handle);
    std::map<std::string, std::string> info(const std::string& path, uint64_t* st = nullptr);
    std::vector<std::string> list(const std::string& path, uint64_t* st = nullptr);
    uint64_t lastPacket() const { return m_next - 1; }

private:
    ServiceHarness& m_h;
    uint64_t m_next;
};

std::string ReadHostFile(const std::filesystem::path& path);
void WriteHostFile(const std::filesystem::path& path, const std::string& data);

} // namespace emu::test
