// stall-at: the device's link stalls at the Nth request from now, after that request is carried out and logged and
// before its answer crosses the link. Raw connections to each kind of service show where the answer stops; a whole
// libimobiledevice session (lockdown with TLS, house_arrest, AFC, installation_proxy) stalled at each of its requests
// in turn shows that the counter and the request log's records agree everywhere.
#include "compat/PlistCompat.h"
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using corvane::test::EmulatorLogRecord;
using corvane::test::EmulatorProcess;

namespace {

// Lockdown listens on this fixed port, so a case that names no service connects here directly. The
// other services get a port from StartService, which asks lockdown for one.
constexpr uint16_t kLockdownPort = 62078;
constexpr const char* kGame = "com.example.game";

// Polls every 5 ms for up to 20 s. The condition is tested before the deadline, so one that is
// already true returns without sleeping. False means the time ran out, and callers have to check
// it because nothing is thrown.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A control command with its UDID placeholder filled in.
std::string ForDevice(std::string command, const std::string& udid)
{
    // The command must contain "UDID": without it find gives npos and replace throws. Only the
    // first occurrence is filled in, so "stall-at UDID 0" becomes "stall-at", the device's id and
    // "0".
    return command.replace(command.find("UDID"), 4, udid);
}

// The count runs over the emulator's lifetime, so tests take it before and after and compare the
// difference. A reply "OK 12" gives 12. Any reply without "OK " gives UINT64_MAX, which cannot
// pass for a real count.
uint64_t DeviceRequests(const EmulatorProcess& emu)
{
    const std::string reply = emu.control("requests " + emu.udid());
    return reply.rfind("OK ", 0) == 0 ? std::stoull(reply.substr(3)) : UINT64_MAX;
}

// Takes ownership of dict and frees it, so the caller must not use it afterwards. The length goes
// in front as four bytes, highest first: 300 bytes of XML are announced as 00 00 01 2C.
std::string PlistFrame(plist_t dict)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    std::string frame{static_cast<char>(length >> 24),
                      static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    frame.append(xml, length);
    // append has copied the text by now, so the buffer that libplist allocated can go.
    corvane::FreePlistBuffer(xml);
    plist_free(dict);
    return frame;
}

// The dictionary owns each string node set into it, so freeing the dictionary in PlistFrame
// releases the whole request.
std::string PlistRequest(const char* key, const char* value)
{
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, key, plist_new_string(value));
    // Vending has to say which app's container is wanted. Choosing by the value lets one helper
    // build the requests of all three property list services.
    if (std::strcmp(value, "VendContainer") == 0) {
        plist_dict_set_item(dict, "Identifier", plist_new_string(kGame));
    }
    return PlistFrame(dict);
}

// A bare 40-byte header: the 8-byte magic, then four little-endian 64-bit numbers. The whole
// length and the header length are both 40 because no arguments or payload follow. Operation 0x0B
// ends the packet as 0B and seven zero bytes.
std::string AfcPacket(uint64_t operation, uint64_t packetNum)
{
    std::string packet("CFA6LPAA", 8);
    for (uint64_t value : {uint64_t{40}, uint64_t{40}, packetNum, operation}) {
        for (int i = 0; i < 8; ++i) {
            packet.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    }
    return packet;
}

// One connection through the emulator's usbmuxd to a device port, spoken to in raw frames.
class RawConnection
{
public:
    RawConnection(const std::string& udid, uint16_t port)
    {
        // The connection is tried only when the device was found. Any failure leaves m_fd at -1,
        // so tests must check connected() before they send or read.
        if (idevice_new(&m_device, udid.c_str()) == IDEVICE_E_SUCCESS &&
            idevice_connect(m_device, port, &m_connection) == IDEVICE_E_SUCCESS) {
            idevice_connection_get_fd(m_connection, &m_fd);
        }
    }
    ~RawConnection()
    {
        // The connection goes before the device it was made on. The descriptor belongs to the
        // connection, so it is not closed separately.
        if (m_connection) {
            idevice_disconnect(m_connection);
        }
        if (m_device) {
            idevice_free(m_device);
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const std::string& bytes) const
    {
        // MSG_NOSIGNAL turns a write to a closed connection into a failed send; otherwise SIGPIPE
        // could end the whole test process. A partial send counts as a failure too.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True when answer bytes are waiting right now.
    bool readable() const
    {
        // The zero timeout makes this a snapshot. A closed connection also polls as ready, so
        // false means both that no answer came and that the link was not closed.
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // Exactly n bytes, or nullopt when the connection ends or stays silent for 20 s.
    std::optional<std::string> read(size_t n) const
    {
        std::string out;
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            // The 20 s apply to each wait for more bytes, not to the whole read, so a slow answer
            // that keeps arriving is not cut off.
            if (::poll(&p, 1, 20000) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            // Asking for no more than is still missing leaves the bytes of the next answer in the
            // socket for the next read.
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) {
                return std::nullopt;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }
    // One length-prefixed property list; its "key" string, "(none)" when absent, nullopt when none came.
    std::optional<std::string> readPlist(const char* key) const
    {
        const auto head = read(4);
        if (!head) {
            return std::nullopt;
        }
        // The bytes pass through uint8_t first, because a plain char of 0x80 or more may be
        // negative and would spread ones over the higher bits.
        const uint32_t length = uint32_t(uint8_t((*head)[0])) << 24 | uint32_t(uint8_t((*head)[1])) << 16 |
                                uint32_t(uint8_t((*head)[2])) << 8 | uint32_t(uint8_t((*head)[3]));
        const auto body = read(length);
        if (!body) {
            return std::nullopt;
        }
        plist_t dict = nullptr;
        plist_from_xml(body->data(), static_cast<uint32_t>(body->size()), &dict);
        // Keeps an answer without the wanted string apart from no answer at all, which is nullopt.
        std::string value = "(none)";
        if (plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
            item && plist_get_node_type(item) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(item, &text);
            value = text ? text : "";
            free(text);
        }
        plist_free(dict);
        return value;
    }
    // One AFC packet; its operation, nullopt when none came.
    std::optional<uint64_t> readAfc() const
    {
        const auto header = read(40);
        if (!header || header->compare(0, 8, "CFA6LPAA") != 0) {
            return std::nullopt;
        }
        // Builds a little-endian number from its highest byte down. Offset 8 holds the whole
        // packet length and offset 32 the operation.
        auto field = [&](size_t at) {
            uint64_t value = 0;
            for (int i = 7; i >= 0; --i) {
                value = value << 8 | uint8_t((*header)[at + i]);
            }
            return value;
        };
        const uint64_t entire = field(8);
        // A length under 40 is refused before the subtraction could wrap around. The rest of the
        // packet is read and thrown away, so the next readAfc starts at a header.
        if (entire < 40 || (entire > 40 && !read(static_cast<size_t>(entire - 40)))) {
            return std::nullopt;
        }
        return field(32);
    }

private:
    idevice_t m_device = nullptr;
    idevice_connection_t m_connection = nullptr;
    int m_fd = -1;
};

// The port of a started service, through a libimobiledevice session that is closed again before it returns.
uint16_t StartService(const std::string& udid, const char* service)
{
    idevice_t device = nullptr;
    if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) {
        return 0;
    }
    // Port 0 is the failure value, which callers check for. It stays when the handshake or the
    // service start fails.
    uint16_t port = 0;
    lockdownd_client_t lockdown = nullptr;
    // The handshake opens the lockdown session that starting a service needs. These requests count
    // on the device as well, so callers take their baselines after this function has returned.
    if (lockdownd_client_new_with_handshake(device, &lockdown, "corvane-test") == LOCKDOWN_E_SUCCESS) {
        lockdownd_service_descriptor_t descriptor = nullptr;
        if (lockdownd_start_service(lockdown, service, &descriptor) == LOCKDOWN_E_SUCCESS) {
            port = descriptor->port;
            lockdownd_service_descriptor_free(descriptor);
        }
        lockdownd_client_free(lockdown);
    }
    idevice_free(device);
    return port;
}

TEST(StallAtTest, TheNthRequestIsCarriedOutButItsAnswerWaitsForTheStallToEnd)
{
    struct Case
    {
        const char* name;
        const char* service;                     // nullptr: lockdown
        uint64_t stallAt;                        // the requests before it on the connection are answered
        std::function<std::string(int)> request; // the ith request (1-based)
        // Must read one whole answer, however many frames it has. A leftover frame would be taken
        // for the answer to the next request.
        std::function<bool(const RawConnection&)> answered;
        const char* operation; // what the stalled request logs
        const char* release;   // the control command that ends the stall
    };
    const std::vector<Case> cases = {
        {"lockdown",
         nullptr,
         3,
         [](int) { return PlistRequest("Request", "QueryType"); },
         [](const RawConnection& c) { return c.readPlist("Type") == "com.apple.mobile.lockdown"; },
         "QueryType",
         "link-stall UDID off"},
        {"AFC",
         "com.apple.afc",
         2,
         [](int i) { return AfcPacket(0x0B, static_cast<uint64_t>(i)); },
         [](const RawConnection& c) { return c.readAfc() == uint64_t{0x02}; },
         "GetDevInfo",
         "faults-clear UDID"},
        {"installation_proxy",
         "com.apple.mobile.installation_proxy",
         2,
         [](int) { return PlistRequest("Command", "Browse"); },
         // Pages, then the final Complete.
         [](const RawConnection& c) {
             // Browse answers in several frames. Reading goes on while the status is
             // "BrowsingApplications"; a missing frame or another status ends the loop, and only
             // "Complete" counts as answered.
             for (;;) {
                 const auto status = c.readPlist("Status");
                 if (!status || *status != "BrowsingApplications") {
                     return status == "Complete";
                 }
             }
         },
         "Browse",
         "link-stall UDID off"},
        {"house_arrest",
         "com.apple.mobile.house_arrest",
         1, // one command per connection
         [](int) { return PlistRequest("Command", "VendContainer"); },
         [](const RawConnection& c) { return c.readPlist("Status") == "Complete"; },
         "VendContainer",
         "link-stall UDID off"},
    };
    // All cases share one emulator, so its log and counter keep growing and each case measures
    // from its own starting point.
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const uint16_t port = test.service ? StartService(udid, test.service) : kLockdownPort;
        ASSERT_NE(port, 0);
        RawConnection connection(udid, port);
        ASSERT_TRUE(connection.connected());
        // Taken after the service was started and connected, so the lockdown requests for that are
        // in neither count.
        const std::size_t mark = emu.logMark();
        const uint64_t counted = DeviceRequests(emu);
        // N counts from this command on. With 3, the loop below gets two answers and the third
        // request stalls.
        ASSERT_TRUE(emu.ok("stall-at " + udid + " " + std::to_string(test.stallAt)));

        for (uint64_t i = 1; i < test.stallAt; ++i) {
            ASSERT_TRUE(connection.send(test.request(static_cast<int>(i))));
            EXPECT_TRUE(test.answered(connection)) << "request " << i << " before the stall";
        }
        ASSERT_TRUE(connection.send(test.request(static_cast<int>(test.stallAt))));
        // The log record is the sign that the request was carried out. Waiting for the answer
        // instead would block, since the link holds it back.
        ASSERT_TRUE(WaitUntil([&] { return emu.requestsSince(mark) >= static_cast<int>(test.stallAt); }));
        // Logged and counted, but never answered while the stall lasts (the answer would follow the record at once).
        EXPECT_EQ(emu.control("ping"), "OK pong");
        // This check does not wait, so the control round trip before it gives an answer that
        // wrongly crossed the link time to arrive.
        EXPECT_FALSE(connection.readable()) << "the answer crossed a stalled link";
        const auto records = emu.log();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().operation, test.operation);
        EXPECT_EQ(emu.requestsSince(mark), static_cast<int>(test.stallAt));
        // The device's counter and the log must give the same number: for lockdown both grow by 3,
        // the stalled request included.
        EXPECT_EQ(DeviceRequests(emu) - counted, test.stallAt);

        ASSERT_TRUE(emu.ok(ForDevice(test.release, udid)));
        // The answer was held back, not lost: it arrives without the request being sent again.
        EXPECT_TRUE(test.answered(connection)) << "the stalled request's answer after the stall";
        // The house_arrest case stalls at its first request and its connection takes one command,
        // so it has no next request to try.
        if (test.stallAt > 1) {
            // The fault fired once: the next request is answered at once.
            ASSERT_TRUE(connection.send(test.request(static_cast<int>(test.stallAt) + 1)));
            EXPECT_TRUE(test.answered(connection));
            EXPECT_EQ(emu.requestsSince(mark), static_cast<int>(test.stallAt) + 1);
            EXPECT_EQ(DeviceRequests(emu) - counted, test.stallAt + 1);
        }
    }
}

// A stall armed at 1 would catch the very next request, so an answer proves that the disarming
// worked. The same connection serves both rounds.
TEST(StallAtTest, ZeroOrFaultsClearDisarmsAPendingStall)
{
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    RawConnection lockdown(udid, kLockdownPort);
    ASSERT_TRUE(lockdown.connected());
    for (const char* disarm : {"stall-at UDID 0", "faults-clear UDID"}) {
        SCOPED_TRACE(disarm);
        ASSERT_TRUE(emu.ok("stall-at " + udid + " 1"));
        ASSERT_TRUE(emu.ok(ForDevice(disarm, udid)));
        // The second request would catch a stall that had only been put off by one.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(lockdown.send(PlistRequest("Request", "QueryType")));
            EXPECT_EQ(lockdown.readPlist("Type"), "com.apple.mobile.lockdown");
        }
    }
    EXPECT_EQ(emu.control("stall-at " + udid + " x"), "ERR usage: stall-at UDID N");
}

// A session as the program holds one: lockdown with a TLS session, the game's container through house_arrest and
// AFC, and the app list through installation_proxy. True when every step succeeded.
bool RunSession(const std::string& udid)
{
    idevice_t device = nullptr;
    if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) {
        return false;
    }
    bool ok = false;
    lockdownd_client_t lockdown = nullptr;
    lockdownd_service_descriptor_t arrestPort = nullptr;
    lockdownd_service_descriptor_t proxyPort = nullptr;
    // The steps stop at the first failure. Descriptors that were not filled in stay null.
    if (lockdownd_client_new_with_handshake(device, &lockdown, "corvane-test") == LOCKDOWN_E_SUCCESS &&
        lockdownd_start_service(lockdown, "com.apple.mobile.house_arrest", &arrestPort) == LOCKDOWN_E_SUCCESS &&
        lockdownd_start_service(lockdown, "com.apple.mobile.installation_proxy", &proxyPort) == LOCKDOWN_E_SUCCESS) {
        house_arrest_client_t arrest = nullptr;
        afc_client_t afc = nullptr;
        plist_t vended = nullptr;
        uint64_t handle = 0;
        uint32_t written = 0;
        char** info = nullptr;
        // Each step needs the one before it, and the chain ends at the first failure. Later
        // handles then stay null, which the checks in the cleanup below rely on.
        ok = house_arrest_client_new(device, arrestPort, &arrest) == HOUSE_ARREST_E_SUCCESS &&
             house_arrest_send_command(arrest, "VendContainer", kGame) == HOUSE_ARREST_E_SUCCESS &&
             house_arrest_get_result(arrest, &vended) == HOUSE_ARREST_E_SUCCESS &&
             afc_client_new_from_house_arrest_client(arrest, &afc) == AFC_E_SUCCESS &&
             afc_make_directory(afc, "/Documents/session") == AFC_E_SUCCESS &&
             afc_file_open(afc, "/Documents/session/save.tmp", AFC_FOPEN_WRONLY, &handle) == AFC_E_SUCCESS &&
             afc_file_write(afc, handle, "state", 5, &written) == AFC_E_SUCCESS &&
             afc_file_close(afc, handle) == AFC_E_SUCCESS &&
             afc_rename_path(afc, "/Documents/session/save.tmp", "/Documents/session/save.dat") == AFC_E_SUCCESS &&
             afc_get_file_info(afc, "/Documents/session/save.dat", &info) == AFC_E_SUCCESS;
        afc_dictionary_free(info);
        plist_free(vended);
        // AFC speaks over the house_arrest connection, so its client is freed before the
        // house_arrest client.
        if (afc) {
            afc_client_free(afc);
        }
        if (arrest) {
            house_arrest_client_free(arrest);
        }
        instproxy_client_t proxy = nullptr;
        plist_t apps = nullptr;
        // Browsing is skipped when an earlier step failed. An empty app list counts as a failure
        // as well.
        ok = ok && instproxy_client_new(device, proxyPort, &proxy) == INSTPROXY_E_SUCCESS &&
             instproxy_browse(proxy, nullptr, &apps) == INSTPROXY_E_SUCCESS && plist_array_get_size(apps) > 0;
        plist_free(apps);
        if (proxy) {
            instproxy_client_free(proxy);
        }
    }
    lockdownd_service_descriptor_free(arrestPort);
    lockdownd_service_descriptor_free(proxyPort);
    if (lockdown) {
        lockdownd_client_free(lockdown);
    }
    idevice_free(device);
    return ok;
}

TEST(StallAtTest, AWholeSessionStallsAtEachOfItsRequestsAsTheLogCountsThem)
{
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    // libusbmuxd sets up its program name on first use without a lock: one client before the session threads.
    ASSERT_NE(StartService(udid, "com.apple.afc"), 0);

    // The baseline comes after the warm-up client, whose requests are not part of the session
    // being measured.
    std::size_t mark = emu.logMark();
    uint64_t counted = DeviceRequests(emu);
    ASSERT_TRUE(RunSession(udid));
    const std::vector<EmulatorLogRecord> clean = emu.requestRecordsSince(mark);
    const int total = static_cast<int>(clean.size());
    // The handshake and session, the vending and AFC on its connection, and the browsing all took part.
    std::set<std::string> services;
    for (const EmulatorLogRecord& record : clean) {
        services.insert(record.service);
    }
    // AFC requests on the vended connection are logged under house_arrest, so "com.apple.afc" must
    // not appear in this exact set.
    EXPECT_EQ(
        services,
        (std::set<std::string>{"lockdown", "com.apple.mobile.house_arrest", "com.apple.mobile.installation_proxy"}));
    EXPECT_TRUE(std::any_of(
        clean.begin(), clean.end(), [](const EmulatorLogRecord& r) { return r.operation == "StartSession"; }));
    EXPECT_TRUE(
        std::any_of(clean.begin(), clean.end(), [](const EmulatorLogRecord& r) { return r.operation == "FileWrite"; }));
    EXPECT_EQ(DeviceRequests(emu) - counted, static_cast<uint64_t>(total));

    // The first run is the pattern for every later one, so a session must send the same requests
    // each time. That needs making an existing folder and renaming onto an existing save.dat to
    // succeed on every repeat.
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("stall at request " + std::to_string(n) + ", " + clean[n - 1].service + " " +
                     clean[n - 1].operation);
        mark = emu.logMark();
        counted = DeviceRequests(emu);
        ASSERT_TRUE(emu.ok("stall-at " + udid + " " + std::to_string(n)));
        bool ok = false;
        // The session blocks inside the stalled request, so it needs its own thread while this one
        // lifts the stall. It writes ok by reference, and ok is read only after the join.
        std::thread session([&] { ok = RunSession(udid); });
        // The result is kept and asserted after the join. Returning from the test here would
        // destroy a running std::thread, which ends the process.
        const bool reached = WaitUntil([&] { return emu.requestsSince(mark) >= n; });
        // Stalled at the nth request: nothing further can reach the device until the stall ends.
        const std::vector<EmulatorLogRecord> seen = emu.requestRecordsSince(mark);
        // Taken while the link is still stalled; once it is released the session sends more
        // requests and the count moves on.
        const uint64_t countedNow = DeviceRequests(emu) - counted;
        // Must come before the join, which would otherwise wait for a session that cannot go on.
        EXPECT_TRUE(emu.ok("link-stall " + udid + " off"));
        session.join();
        ASSERT_TRUE(reached);
        ASSERT_EQ(static_cast<int>(seen.size()), n);
        EXPECT_EQ(countedNow, static_cast<uint64_t>(n));
        EXPECT_EQ(seen.back().service, clean[n - 1].service);
        EXPECT_EQ(seen.back().operation, clean[n - 1].operation);
        EXPECT_TRUE(ok) << "the session goes on once the stall ends";
        // After the release the session adds its remaining requests and no others, so a stall
        // causes neither a repeat nor a loss.
        EXPECT_EQ(emu.requestsSince(mark), total);
        ASSERT_TRUE(emu.ok("faults-clear " + udid));
    }
}

} // namespace
