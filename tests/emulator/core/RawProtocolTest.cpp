// The emulator's usbmuxd and lockdownd as raw frames: several requests per socket, result codes, the
// port byte order, malformed frames and record ids that try to leave the data folder.
#include "compat/PlistCompat.h"
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using corvane::test::EmulatorProcess;

namespace {

struct PlistDeleter
{
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::string Xml(plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string out(xml, length);
    corvane::FreePlistBuffer(xml);
    return out;
}

std::string Le32(uint32_t v)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    return out;
}

uint32_t ReadLe32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return v;
}

std::string MuxFrame(const std::string& payload, uint32_t tag, uint32_t version = 1, uint32_t message = 8)
{
    return Le32(static_cast<uint32_t>(16 + payload.size())) + Le32(version) + Le32(message) + Le32(tag) + payload;
}

PlistPtr Request(const char* type)
{
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "MessageType", plist_new_string(type));
    plist_dict_set_item(dict.get(), "ProgName", plist_new_string("raw-test"));
    plist_dict_set_item(dict.get(), "ClientVersionString", plist_new_string("raw-test 1"));
    return dict;
}

std::string Str(plist_t dict, const char* key)
{
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) {
        return "(none)";
    }
    char* v = nullptr;
    plist_get_string_val(item, &v);
    std::string out = v ? v : "";
    free(v);
    return out;
}

uint64_t Uint(plist_t dict, const char* key)
{
    plist_t item = plist_dict_get_item(dict, key);
    uint64_t v = 0xFFFFFFFF;
    if (item && plist_get_node_type(item) == PLIST_UINT) {
        plist_get_uint_val(item, &v);
    }
    return v;
}

// One client connection to the emulator's usbmuxd socket.
class MuxSocket
{
public:
    explicit MuxSocket(const EmulatorProcess& emu)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (emu.root() / "usbmuxd.sock").string();
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~MuxSocket() { ::close(m_fd); }

    void sendRaw(const std::string& bytes) { ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void send(plist_t dict, uint32_t tag) { sendRaw(MuxFrame(Xml(dict), tag)); }

    // Exactly n bytes, or nullopt when the peer closes (or says nothing for 10 s).
    std::optional<std::string> readExact(size_t n)
    {
        std::string out;
        while (out.size() < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                return std::nullopt;
            }
            char buffer[65536];
            const ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) {
                return std::nullopt;
            }
            out.append(buffer, static_cast<size_t>(got));
        }
        return out;
    }

    struct Reply
    {
        uint32_t version = 0;
        uint32_t message = 0;
        uint32_t tag = 0;
        std::string payload;
        PlistPtr dict;
    };
    std::optional<Reply> receive()
    {
        auto head = readExact(16);
        if (!head) {
            return std::nullopt;
        }
        Reply reply;
        const uint32_t length = ReadLe32(*head, 0);
        reply.version = ReadLe32(*head, 4);
        reply.message = ReadLe32(*head, 8);
        reply.tag = ReadLe32(*head, 12);
        auto payload = readExact(length - 16);
        if (!payload) {
            return std::nullopt;
        }
        reply.payload = *payload;
        if (reply.message == 8) {
            plist_t dict = nullptr;
            plist_from_xml(payload->data(), static_cast<uint32_t>(payload->size()), &dict);
            reply.dict.reset(dict);
        }
        return reply;
    }
    // True when the emulator closed the connection.
    bool closedByPeer()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
            return false;
        }
        char c;
        return ::recv(m_fd, &c, 1, 0) == 0;
    }

    // Lockdown frames after a Connect.
    void sendLockdown(plist_t dict)
    {
        const std::string xml = Xml(dict);
        const auto n = static_cast<uint32_t>(xml.size());
        std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        sendRaw(frame + xml);
    }
    PlistPtr receiveLockdown()
    {
        auto head = readExact(4);
        if (!head) {
            return nullptr;
        }
        const uint32_t n = uint32_t(uint8_t((*head)[0])) << 24 | uint32_t(uint8_t((*head)[1])) << 16 |
                           uint32_t(uint8_t((*head)[2])) << 8 | uint8_t((*head)[3]);
        auto body = readExact(n);
        if (!body) {
            return nullptr;
        }
        return PlistPtr(corvane::PlistFromXmlOrBinary(body->data(), static_cast<uint32_t>(body->size())));
    }

private:
    int m_fd = -1;
};

uint64_t ResultOf(const std::optional<MuxSocket::Reply>& reply)
{
    if (!reply || !reply->dict || Str(reply->dict.get(), "MessageType") != "Result") {
        return 0xFFFFFFFF;
    }
    return Uint(reply->dict.get(), "Number");
}

uint64_t FirstDeviceId(const EmulatorProcess& emu)
{
    MuxSocket mux(emu);
    mux.send(Request("ListDevices").get(), 1);
    auto reply = mux.receive();
    if (!reply || !reply->dict) {
        return 0;
    }
    plist_t list = plist_dict_get_item(reply->dict.get(), "DeviceList");
    return Uint(plist_array_get_item(list, 0), "DeviceID");
}

PlistPtr Connect(MuxSocket& mux, uint64_t deviceId, uint64_t portNumber, uint32_t tag)
{
    PlistPtr request = Request("Connect");
    plist_dict_set_item(request.get(), "DeviceID", plist_new_uint(deviceId));
    plist_dict_set_item(request.get(), "PortNumber", plist_new_uint(portNumber));
    mux.send(request.get(), tag);
    auto reply = mux.receive();
    return reply ? std::move(reply->dict) : nullptr;
}

void ExpectStillServing(const EmulatorProcess& emu)
{
    EXPECT_EQ(emu.control("ping"), "OK pong");
    EXPECT_NE(FirstDeviceId(emu), 0u);
}

TEST(RawProtocol, SeveralRequestsOnOneSocketThenATunnel)
{
    EmulatorProcess emu;
    MuxSocket mux(emu);

    mux.send(Request("ReadBUID").get(), 0);
    auto buid = mux.receive();
    ASSERT_TRUE(buid && buid->dict);
    EXPECT_EQ(buid->tag, 0u);
    EXPECT_EQ(buid->version, 1u);
    EXPECT_EQ(Str(buid->dict.get(), "BUID").size(), 36u);

    mux.send(Request("ListDevices").get(), 7);
    auto list = mux.receive();
    ASSERT_TRUE(list && list->dict);
    EXPECT_EQ(list->tag, 7u);
    EXPECT_EQ(list->payload.rfind("<?xml", 0), 0u) << "usbmuxd replies are XML";
    plist_t devices = plist_dict_get_item(list->dict.get(), "DeviceList");
    ASSERT_EQ(plist_array_get_size(devices), 1u);
    plist_t entry = plist_array_get_item(devices, 0);
    EXPECT_EQ(Str(entry, "MessageType"), "Attached");
    plist_t props = plist_dict_get_item(entry, "Properties");
    EXPECT_EQ(Str(props, "SerialNumber"), emu.udid());
    EXPECT_EQ(Str(props, "ConnectionType"), "USB");
    const uint64_t deviceId = Uint(entry, "DeviceID");

    PlistPtr read = Request("ReadPairRecord");
    plist_dict_set_item(read.get(), "PairRecordID", plist_new_string(emu.udid().c_str()));
    mux.send(read.get(), 8);
    auto record = mux.receive();
    ASSERT_TRUE(record && record->dict);
    plist_t data = plist_dict_get_item(record->dict.get(), "PairRecordData");
    ASSERT_TRUE(data && plist_get_node_type(data) == PLIST_DATA);
    char* bytes = nullptr;
    uint64_t size = 0;
    plist_get_data_val(data, &bytes, &size);
    plist_t pair = corvane::PlistFromXmlOrBinary(bytes, static_cast<uint32_t>(size));
    free(bytes);
    PlistPtr pairRecord(pair);
    ASSERT_TRUE(pairRecord);
    EXPECT_EQ(Str(pairRecord.get(), "HostID").size(), 36u);
    for (const char* key :
         {"HostCertificate", "RootCertificate", "DeviceCertificate", "HostPrivateKey", "RootPrivateKey"}) {
        plist_t item = plist_dict_get_item(pairRecord.get(), key);
        ASSERT_TRUE(item) << key;
        char* pem = nullptr;
        uint64_t pemSize = 0;
        plist_get_data_val(item, &pem, &pemSize);
        const std::string text(pem, pemSize);
        free(pem);
        EXPECT_EQ(text.rfind(std::string(key).find("Key") != std::string::npos ? "-----BEGIN RSA PRIVATE KEY-----"
                                                                               : "-----BEGIN CERTIFICATE-----",
                             0),
                  0u)
            << key;
    }

    PlistPtr missing = Request("ReadPairRecord");
    plist_dict_set_item(missing.get(), "PairRecordID", plist_new_string("00008030-0000000000000000"));
    mux.send(missing.get(), 9);
    EXPECT_EQ(ResultOf(mux.receive()), 2u);

    // 62078 in network byte order, as an integer.
    PlistPtr connected = Connect(mux, deviceId, 32498, 10);
    ASSERT_TRUE(connected);
    EXPECT_EQ(Uint(connected.get(), "Number"), 0u);
    PlistPtr query(plist_new_dict());
    plist_dict_set_item(query.get(), "Label", plist_new_string("raw-test"));
    plist_dict_set_item(query.get(), "Request", plist_new_string("QueryType"));
    mux.sendLockdown(query.get());
    PlistPtr type = mux.receiveLockdown();
    ASSERT_TRUE(type);
    EXPECT_EQ(Str(type.get(), "Request"), "QueryType");
    EXPECT_EQ(Str(type.get(), "Type"), "com.apple.mobile.lockdown");
}

TEST(RawProtocol, ConnectResultCodes)
{
    EmulatorProcess emu;
    const uint64_t deviceId = FirstDeviceId(emu);
    ASSERT_NE(deviceId, 0u);
    struct Case
    {
        const char* name;
        uint64_t deviceId;
        std::optional<uint64_t> port;
        uint64_t result;
    };
    const Case cases[] = {
        {"unknown device", deviceId + 100, 32498, 2},
        {"port never handed out (49152)", deviceId, 192, 3},
        {"port in host byte order", deviceId, 62078, 3},
        {"no port", deviceId, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        MuxSocket mux(emu);
        PlistPtr request = Request("Connect");
        plist_dict_set_item(request.get(), "DeviceID", plist_new_uint(c.deviceId));
        if (c.port) {
            plist_dict_set_item(request.get(), "PortNumber", plist_new_uint(*c.port));
        }
        mux.send(request.get(), 3);
        EXPECT_EQ(ResultOf(mux.receive()), c.result) << c.name;
    }
    // A detached device is gone for Connect too.
    ASSERT_TRUE(emu.ok("detach " + emu.udid()));
    MuxSocket mux(emu);
    PlistPtr reply = Connect(mux, deviceId, 32498, 4);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Uint(reply.get(), "Number"), 2u);
}

TEST(RawProtocol, MalformedMuxFramesGetAnErrorOrAClosedConnection)
{
    EmulatorProcess emu;
    PlistPtr array(plist_new_array());
    PlistPtr noType(plist_new_dict());
    plist_dict_set_item(noType.get(), "ProgName", plist_new_string("x"));
    char* bin = nullptr;
    uint32_t binLength = 0;
    plist_to_bin(Request("ListDevices").get(), &bin, &binLength);
    const std::string binary(bin, binLength);
    corvane::FreePlistBuffer(bin);

    struct Case
    {
        const char* name;
        std::string bytes;
        std::optional<uint64_t> result; // nullopt: the emulator closes the connection
    };
    const std::vector<Case> cases = {
        {"length shorter than the header", Le32(8) + Le32(1) + Le32(8) + Le32(1), std::nullopt},
        {"length beyond the limit", Le32(1u << 30) + Le32(1) + Le32(8) + Le32(1), std::nullopt},
        {"payload is not a plist", MuxFrame("<plist><dict><key>", 1), std::nullopt},
        {"payload is an array", MuxFrame(Xml(array.get()), 1), std::nullopt},
        {"no MessageType", MuxFrame(Xml(noType.get()), 1), std::nullopt},
        {"binary plist", MuxFrame(binary, 1), std::nullopt},
        {"string with an embedded NUL",
         MuxFrame(std::string("<plist><dict><key>MessageType</key><string>ListDevices</string><key>ProgName</key>"
                              "<string>a\0b</string></dict></plist>",
                              117),
                  1),
         std::nullopt},
        {"unknown version", MuxFrame(Xml(Request("ListDevices").get()), 1, 9), 6},
        {"unknown message type", MuxFrame(Xml(Request("Reboot").get()), 1), 1},
    };
    for (const Case& c : cases) {
        MuxSocket mux(emu);
        mux.sendRaw(c.bytes);
        if (c.result) {
            EXPECT_EQ(ResultOf(mux.receive()), *c.result) << c.name;
        } else {
            EXPECT_TRUE(mux.closedByPeer()) << c.name;
        }
    }
    {
        // The binary protocol's Listen message (version 0) is answered in kind: not supported.
        MuxSocket mux(emu);
        mux.sendRaw(Le32(16) + Le32(0) + Le32(3) + Le32(5));
        auto reply = mux.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->message, 1u);
        EXPECT_EQ(reply->tag, 5u);
        EXPECT_EQ(ReadLe32(reply->payload, 0), 1u);
    }
    {
        // A frame cut short by the client.
        MuxSocket mux(emu);
        mux.sendRaw(MuxFrame(Xml(Request("ListDevices").get()), 1).substr(0, 40));
    }
    ExpectStillServing(emu);
    EXPECT_TRUE(emu.logContains("usbmuxd", "(malformed)", "", "closed"));
}

TEST(RawProtocol, PairRecordIdsStayInsideTheDataFolder)
{
    EmulatorProcess emu;
    PlistPtr recordDict(plist_new_dict());
    plist_dict_set_item(recordDict.get(), "HostID", plist_new_string("X"));
    char* bin = nullptr;
    uint32_t binLength = 0;
    plist_to_bin(recordDict.get(), &bin, &binLength);
    const std::string record(bin, binLength);
    corvane::FreePlistBuffer(bin);

    for (const char* id : {"../../escaped", "/tmp/escaped", "..", "a/b"}) {
        MuxSocket mux(emu);
        PlistPtr save = Request("SavePairRecord");
        plist_dict_set_item(save.get(), "PairRecordID", plist_new_string(id));
        plist_dict_set_item(save.get(), "PairRecordData", plist_new_data(record.data(), record.size()));
        mux.send(save.get(), 1);
        EXPECT_EQ(ResultOf(mux.receive()), 22u) << id;
        PlistPtr read = Request("ReadPairRecord");
        plist_dict_set_item(read.get(), "PairRecordID", plist_new_string(id));
        mux.send(read.get(), 2);
        EXPECT_EQ(ResultOf(mux.receive()), 2u) << id;
    }
    EXPECT_FALSE(std::filesystem::exists(emu.root().parent_path() / "escaped.plist"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/escaped.plist"));
    // Records that are not plists are refused; a valid one is kept and read back.
    MuxSocket mux(emu);
    PlistPtr save = Request("SavePairRecord");
    plist_dict_set_item(save.get(), "PairRecordID", plist_new_string("00008030-00000000000000AA"));
    plist_dict_set_item(save.get(), "PairRecordData", plist_new_data("garbage", 7));
    mux.send(save.get(), 3);
    EXPECT_EQ(ResultOf(mux.receive()), 22u);
    plist_dict_set_item(save.get(), "PairRecordData", plist_new_data(record.data(), record.size()));
    mux.send(save.get(), 4);
    EXPECT_EQ(ResultOf(mux.receive()), 0u);
    PlistPtr del = Request("DeletePairRecord");
    plist_dict_set_item(del.get(), "PairRecordID", plist_new_string("00008030-00000000000000AA"));
    mux.send(del.get(), 5);
    EXPECT_EQ(ResultOf(mux.receive()), 0u);
    mux.send(del.get(), 6);
    EXPECT_EQ(ResultOf(mux.receive()), 2u);
}

TEST(RawProtocol, MalformedLockdownFramesGetAnErrorOrAClosedConnection)
{
    EmulatorProcess emu;
    const uint64_t deviceId = FirstDeviceId(emu);
    auto open = [&](MuxSocket& mux) {
        PlistPtr reply = Connect(mux, deviceId, 32498, 1);
        ASSERT_TRUE(reply);
        ASSERT_EQ(Uint(reply.get(), "Number"), 0u);
    };
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> closing = {
        {"zero length", std::string(4, '\0')},
        {"length of 2 GiB", std::string("\x80\x00\x00\x00", 4)},
        {"not a plist", std::string("\0\0\0\x05hello", 9)},
        {"string with an embedded NUL",
         [] {
             const std::string xml("<plist><dict><key>Request</key><string>GetValue</string><key>Key</key>"
                                   "<string>Device\0Name</string></dict></plist>",
                                   113);
             const auto n = static_cast<uint32_t>(xml.size());
             return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + xml;
         }()},
    };
    for (const Case& c : closing) {
        MuxSocket mux(emu);
        open(mux);
        mux.sendRaw(c.bytes);
        EXPECT_TRUE(mux.closedByPeer()) << c.name;
    }
    MuxSocket mux(emu);
    open(mux);
    PlistPtr noRequest(plist_new_dict());
    plist_dict_set_item(noRequest.get(), "Label", plist_new_string("raw-test"));
    mux.sendLockdown(noRequest.get());
    PlistPtr reply = mux.receiveLockdown();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Str(reply.get(), "Error"), "InvalidRequest");

    PlistPtr unknown(plist_new_dict());
    plist_dict_set_item(unknown.get(), "Request", plist_new_string("EnterRecovery"));
    mux.sendLockdown(unknown.get());
    reply = mux.receiveLockdown();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Str(reply.get(), "Request"), "EnterRecovery");
    EXPECT_EQ(Str(reply.get(), "Error"), "InvalidRequest");

    // Outside a session: no services, and a session needs a known host.
    PlistPtr start(plist_new_dict());
    plist_dict_set_item(start.get(), "Request", plist_new_string("StartService"));
    plist_dict_set_item(start.get(), "Service", plist_new_string("com.apple.afc"));
    mux.sendLockdown(start.get());
    reply = mux.receiveLockdown();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Str(reply.get(), "Error"), "SessionInactive");
    PlistPtr session(plist_new_dict());
    plist_dict_set_item(session.get(), "Request", plist_new_string("StartSession"));
    plist_dict_set_item(session.get(), "HostID", plist_new_string("../../../etc/passwd"));
    mux.sendLockdown(session.get());
    reply = mux.receiveLockdown();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Str(reply.get(), "Error"), "InvalidHostID");
    ExpectStillServing(emu);
}

TEST(RawProtocol, ControlChannelRefusesBadCommands)
{
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    const std::vector<std::string> commands = {std::string("frobnicate"),
                                               "install " + udid + " ../escape",
                                               "install " + udid + " com.x type=Weird",
                                               "afc-fail " + udid + " x 1",
                                               "passcode " + udid + " maybe",
                                               "name " + udid + " \"open quote",
                                               std::string("trust 00008030-FFFFFFFFFFFFFFFF"),
                                               "link-throttle " + udid + " fast",
                                               std::string()};
    for (const std::string& command : commands) {
        EXPECT_EQ(emu.control(command).rfind("ERR", 0), 0u) << command;
    }
    EXPECT_FALSE(
        std::filesystem::exists(emu.root() / "devices" / udid / "system/private/var/mobile/Containers/Data/escape"));
    const std::string installed = emu.control("install " + udid + " com.example.other name=\"Other Game\" version=2.0");
    EXPECT_EQ(installed, "OK " + emu.containerDir("com.example.other").string());
    EXPECT_TRUE(std::filesystem::is_directory(emu.containerDir("com.example.other") / "Documents"));
    EXPECT_EQ(emu.control("remove " + udid + " com.example.other"), "OK");
    EXPECT_EQ(emu.control("container " + udid + " com.example.other"), "ERR no such app");
}

} // namespace
