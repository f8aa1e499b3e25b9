// The container channel and the AFC file operations through the fault-injecting table: reply framing the
// emulator never produces, request sizes, short and failed transfers, a device leaving mid-transfer.
#include "FakeAppleApi.h"
#include "StatusLog.h"

#include "device/AfcFileSystem.h"
#include "device/AppContainer.h"
#include "device/DeviceMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

using fake::FakeApple;
using fake::FakeDevice;

namespace {

// The frame is the body's length as four bytes, highest first, followed by the body. Each cast
// keeps the low eight bits of the shifted value: a body of 300 bytes, 0x12C, starts with 00 00 01
// 2C.
std::string Frame(const std::string& body)
{
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame += static_cast<char>(n >> 24);
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    return frame + body;
}

// The inner text is inserted as it stands, without escaping, so it must already be valid property
// list XML.
std::string Plist(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
           inner + "</plist>\n";
}

// The status goes in exactly as given, so a test can send wrong words or other letter cases.
std::string StatusReply(const std::string& status)
{
    return Frame(Plist("<dict><key>Status</key><string>" + status + "</string></dict>"));
}

// Tests script what the service answers and then look at what the fake recorded. Its file keys
// start with "app/" for the container and "media/" for the media area, without a slash in front,
// so a test can see which of the two an operation reached.
class FilesFakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The variable points usbmuxd clients at a socket that does not exist, so a phone plugged
        // into the test machine cannot get in. It is set before the monitor starts, and the 1
        // replaces a value that is already there.
        setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/corvane-test.sock", 1);
        ASSERT_TRUE(StartDeviceMonitor(StatusLog::Callback, &log));
        phone = fakeApple.AddDevice("Phone");
        fakeApple.Arrive(phone);
        // This is checked straight after the arrival, without waiting. The tests here count on
        // Arrive returning once the device has been taken in.
        ASSERT_TRUE(IsDeviceReady());
    }
    void TearDown() override
    {
        // The monitor keeps a media connection of its own, so the counts below can reach zero only
        // after it has stopped.
        StopDeviceMonitor();
        auto lock = fakeApple.Lock();
        EXPECT_EQ(fakeApple.liveConnections, 0) << "every AFC connection is closed";
        EXPECT_EQ(fakeApple.liveServices, 0) << "every service handle is closed";
        EXPECT_EQ(fakeApple.liveInfos, 0);
        EXPECT_EQ(fakeApple.liveDirectories, 0);
    }
    // The chunks replace what was left of an earlier script. One chunk is the most that a single
    // receive hands over, and when none are left the service behaves like a closed connection.
    void Script(std::deque<std::string> chunks)
    {
        auto lock = fakeApple.Lock();
        fakeApple.replyChunks = std::move(chunks);
    }
    // A file that does not exist gives "<missing>", because an empty string would also be the
    // content of an empty file.
    std::string File(const std::string& key)
    {
        auto lock = fakeApple.Lock();
        auto found = fakeApple.files.find(key);
        return found == fakeApple.files.end() ? "<missing>" : found->second;
    }
    // The file is placed straight into the fake's storage, without a transfer, so it leaves no
    // trace in the recorded request sizes.
    void Put(const std::string& key, const std::string& content)
    {
        auto lock = fakeApple.Lock();
        fakeApple.files[key] = content;
    }
    // Folders are recorded apart from files, so a created parent can be checked without a file in
    // it.
    bool Folder(const std::string& key)
    {
        auto lock = fakeApple.Lock();
        return fakeApple.folders.count(key) != 0;
    }

    FakeApple fakeApple;
    StatusLog log;
    FakeDevice* phone = nullptr;
};

// ---- container channel ----

TEST_F(FilesFakeTest, ContainerOpensOnCompleteInAnyCase)
{
    // The comparison ignores letter case but not the rest of the word; "Completed" is refused
    // further down.
    for (const char* status : {"Complete", "complete", "COMPLETE"}) {
        SCOPED_TRACE(status);
        // The reply is scripted again for each round because an open uses it up.
        Script({StatusReply(status)});
        ASSERT_TRUE(OpenCurrentContainer("com.example.game"));
        ASSERT_NE(CurrentContainer(), nullptr);
        EXPECT_NE(CurrentContainer()->m_afcConnection, nullptr);
        const unsigned char bytes[] = "save";
        // The array also holds the terminating zero. The length of 4 leaves it out, as the content
        // check confirms.
        EXPECT_TRUE(WriteDeviceFile("Documents/save.dat", bytes, 4));
        EXPECT_EQ(File("app/Documents/save.dat"), "save") << "file operations work inside the container";
        CloseCurrentContainer();
        // Closing empties the slot, which a failed open does not do.
        EXPECT_EQ(CurrentContainer(), nullptr);
    }
}

TEST_F(FilesFakeTest, RequestIsOneFramedVendContainerPlistSentWhole)
{
    {
        auto lock = fakeApple.Lock();
        fakeApple.sendLimit = 3; // the service takes three bytes per send
    }
    Script({StatusReply("Complete")});
    // The identifier has characters outside ASCII, so its length in bytes differs from its length
    // in characters and a header that counted characters would be wrong.
    ASSERT_TRUE(OpenCurrentContainer("com.example.游戏"));
    // The lock is taken only after the open has finished, and it is held to the end because sent
    // is a reference into the fake.
    auto lock = fakeApple.Lock();
    const std::string& sent = fakeApple.sent;
    ASSERT_GT(sent.size(), 4u);
    // Each byte goes through an unsigned type first. Where char is signed, a length byte such as
    // 0xC8 would otherwise widen to 0xFFFFFFC8 and spoil the bytes above it.
    const std::uint32_t length = (std::uint32_t(std::uint8_t(sent[0])) << 24) |
                                 (std::uint32_t(std::uint8_t(sent[1])) << 16) |
                                 (std::uint32_t(std::uint8_t(sent[2])) << 8) | std::uint32_t(std::uint8_t(sent[3]));
    // An equal length also rules out a second frame and bytes sent twice, which could easily
    // happen when a send takes only three bytes at a time.
    EXPECT_EQ(length, sent.size() - 4);
    const std::string body = sent.substr(4);
    EXPECT_NE(body.find("<key>Command</key>"), std::string::npos);
    EXPECT_NE(body.find("<string>VendContainer</string>"), std::string::npos);
    EXPECT_NE(body.find("<key>Identifier</key>"), std::string::npos);
    EXPECT_NE(body.find("<string>com.example.游戏</string>"), std::string::npos);
}

TEST_F(FilesFakeTest, ReplyHeaderSplitOverReceivesIsReadWhole)
{
    const std::string reply = StatusReply("Complete");
    // The four header bytes come as one, two and one. The third chunk carries the last of them
    // together with the first four bytes of the body, so the border between header and body falls
    // inside a chunk.
    Script({reply.substr(0, 1), reply.substr(1, 2), reply.substr(3, 5), reply.substr(8)});
    EXPECT_TRUE(OpenCurrentContainer("com.example.game"));
}

TEST_F(FilesFakeTest, BadRepliesFailTheOpenAndLeaveTheObjectInTheSlot)
{
    // As a length this is 2147483647, the largest signed 32-bit value, while only one byte of body
    // follows it.
    const std::string huge = std::string("\x7f\xff\xff\xff", 4);
    struct Case
    {
        const char* what;
        std::deque<std::string> chunks;
        DeviceFileError reason;
    };
    // The reasons follow one line: if no dictionary can be read from the reply, the connection
    // counts as broken. If one was read but does not say Complete, the device has refused.
    constexpr DeviceFileError kBroken = DeviceFileError::ConnectionBroken;
    constexpr DeviceFileError kRefused = DeviceFileError::Refused;
    // Strings with zero bytes are built with an explicit length, since they would otherwise end at
    // the first zero. The body that is cut short keeps 40 bytes of the frame, which are the 4 of
    // the header and 36 of the body.
    const Case cases[] = {
        {"connection closed before any reply", {}, kBroken},
        {"header cut short by the close", {std::string("\0\0", 2)}, kBroken},
        {"zero body length", {std::string("\0\0\0\0", 4)}, kBroken},
        {"body cut short by the close", {StatusReply("Complete").substr(0, 40)}, kBroken},
        {"body that does not parse", {Frame("this is not a property list")}, kBroken},
        {"body that is not a dictionary", {Frame(Plist("<array><string>Complete</string></array>"))}, kBroken},
        {"oversized body length", {huge + "x"}, kBroken},
        {"error reply",
         {Frame(Plist("<dict><key>Error</key><string>InstallationLookupFailed</string></dict>"))},
         kRefused},
        {"status that is not Complete", {StatusReply("Completed")}, kRefused},
        {"status that is no text", {Frame(Plist("<dict><key>Status</key><integer>1</integer></dict>"))}, kRefused},
    };
    // Keeping the first object alive means that its address cannot be used again, so the
    // comparison below really proves that it is the same one.
    std::shared_ptr<AFCApplicationDirectory> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case replaces the whole script, so chunks that an earlier failure did not read
        // cannot leak into the next one.
        Script(c.chunks);
        DeviceFileError reason = DeviceFileError::None;
        EXPECT_FALSE(OpenCurrentContainer("com.example.missing", &reason));
        EXPECT_STREQ(DeviceFileErrorName(reason), DeviceFileErrorName(c.reason));
        std::shared_ptr<AFCApplicationDirectory> container = CurrentContainer();
        ASSERT_NE(container, nullptr) << "the object stays in the slot";
        // The object without a connection is what makes later file calls refuse instead of falling
        // back to the media area.
        EXPECT_EQ(container->m_afcConnection, nullptr);
        if (first == nullptr) {
            first = container;
        }
        EXPECT_EQ(container, first) << "every open reuses the one object";
    }
    {
        auto lock = fakeApple.Lock();
        // Ten opens have failed by now, so a count of one shows that each new try gave up the
        // service of the one before it.
        EXPECT_EQ(fakeApple.liveServices, 1) << "only the last refused service is still held";
    }
    // Until the next close, the slot refuses: nothing reaches the media area in the container's place.
    Put("media/backup.zip", "12345");
    // This answers a vend that the size call may send again. With no reply scripted, such an
    // attempt would end as ConnectionBroken, like the first case above.
    Script({StatusReply("Completed")});
    DeviceFileError reason = DeviceFileError::None;
    // The file does exist in the media area, so a fallback would return 5 here instead of -1.
    EXPECT_EQ(DeviceFileSize("/backup.zip", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
    CloseCurrentContainer();
    EXPECT_EQ(DeviceFileSize("/backup.zip"), 5) << "after the close, the media area again";
}

TEST_F(FilesFakeTest, SecondOpenReplacesTheConnectionOfTheSameObject)
{
    // Two opens need two replies.
    Script({StatusReply("Complete"), StatusReply("Complete")});
    ASSERT_TRUE(OpenCurrentContainer("com.example.game"));
    std::shared_ptr<AFCApplicationDirectory> first = CurrentContainer();
    int afterFirst = 0; // the container's and the media area's, which the monitor opened
    {
        auto lock = fakeApple.Lock();
        afterFirst = fakeApple.liveConnections;
    }
    ASSERT_TRUE(OpenCurrentContainer("com.example.game"));
    // Callers may keep the shared pointer across a second open, because the object stays and only
    // its connection changes.
    EXPECT_EQ(CurrentContainer(), first);
    auto lock = fakeApple.Lock();
    // A connection that was left open would make this one higher than after the first open.
    EXPECT_EQ(fakeApple.liveConnections, afterFirst) << "the first connection was closed";
}

TEST_F(FilesFakeTest, ContainerOpenFailsWhenTheServiceCannotStart)
{
    {
        auto lock = fakeApple.Lock();
        // The device no longer offers the service, so the open fails before a request can be sent.
        phone->services.erase("com.apple.mobile.house_arrest");
    }
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(OpenCurrentContainer("com.example.game", &reason));
    EXPECT_EQ(reason, DeviceFileError::ConnectionBroken) << DeviceFileErrorName(reason);
    ASSERT_NE(CurrentContainer(), nullptr);
    // No service was started, so the handle holds -1 and there is nothing to give back.
    EXPECT_EQ(CurrentContainer()->m_serviceHandle, -1);
    CloseCurrentContainer();
}

// ---- AFC file operations ----

TEST_F(FilesFakeTest, LargeFilesTravelInBoundedRequests)
{
    // Two and a half requests are enough to show full requests in the middle and a shorter one at
    // the end.
    const std::uint32_t size = kAfcWriteRequestSize * 2 + kAfcWriteRequestSize / 2;
    std::vector<unsigned char> content(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        // The first term alone repeats after 256 bytes, so blocks in the wrong order could look
        // right. The second term changes every 8192 bytes: offset 0 gives 0, while offset 8192
        // gives 1.
        content[i] = static_cast<unsigned char>(i * 7 + (i >> 13));
    }
    ASSERT_TRUE(WriteDeviceFile("big.bin", content.data(), static_cast<std::int32_t>(size)));
    std::vector<unsigned char> back(size);
    EXPECT_EQ(LoadDeviceFile("big.bin", back.data(), static_cast<std::int32_t>(size)), static_cast<std::int32_t>(size));
    EXPECT_EQ(back, content);
    auto lock = fakeApple.Lock();
    // The write sizes are pinned exactly. The reads are held only to their upper limit, so their
    // number may change.
    EXPECT_EQ(fakeApple.writeSizes,
              (std::vector<std::uint32_t>{kAfcWriteRequestSize, kAfcWriteRequestSize, kAfcWriteRequestSize / 2}));
    ASSERT_FALSE(fakeApple.readSizes.empty());
    for (std::uint32_t asked : fakeApple.readSizes) {
        EXPECT_LE(asked, kAfcReadRequestSize);
    }
}

TEST_F(FilesFakeTest, FailedOrShortTransfersAreFailures)
{
    // One full request and ten bytes more give the write a second request that can fail after the
    // first was accepted.
    const std::string data(kAfcWriteRequestSize + 10, 'd');
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    {
        auto lock = fakeApple.Lock();
        fakeApple.failWriteCall = 2; // the second request is taken only in part
    }
    EXPECT_FALSE(WriteDeviceFile("w.bin", bytes, static_cast<std::int32_t>(data.size())));

    Put("media/r.bin", data);
    // The buffer is eight bytes longer than the file and filled with a marker, so the check below
    // covers the part behind the file as well.
    std::vector<unsigned char> buffer(data.size() + 8, 0xAB);
    {
        auto lock = fakeApple.Lock();
        fakeApple.failWriteCall = 0;
        fakeApple.readSizes.clear();
        // The failure comes on the second read, when the first has already delivered file bytes.
        // Those are the bytes that have to be cleared again.
        fakeApple.failReadCall = 2;
    }
    EXPECT_EQ(LoadDeviceFile("r.bin", buffer.data(), static_cast<std::int32_t>(buffer.size())), 0);
    EXPECT_EQ(buffer, std::vector<unsigned char>(data.size() + 8, 0)) << "a failed load leaves no file bytes behind";
    {
        auto lock = fakeApple.Lock();
        fakeApple.failReadCall = 0;
        fakeApple.readZeroAt = 100; // the file ends before its reported size
    }
    // The read fails because it must fill the exact length it was asked for; fewer bytes are not a
    // success.
    EXPECT_FALSE(ReadDeviceFile("r.bin", buffer.data(), static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ(LoadDeviceFile("r.bin", buffer.data(), static_cast<std::int32_t>(buffer.size())), 0);
    {
        auto lock = fakeApple.Lock();
        fakeApple.readZeroAt = -1;
        fakeApple.failClose = true; // every read succeeded, the close after them did not
    }
    EXPECT_FALSE(ReadDeviceFile("r.bin", buffer.data(), static_cast<std::uint32_t>(data.size())));
    // The loads above left the buffer zeroed. Filling it again makes sure that the zeros checked
    // below come from this load.
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_EQ(LoadDeviceFile("r.bin", buffer.data(), static_cast<std::int32_t>(buffer.size()), &reason), 0);
    EXPECT_EQ(reason, DeviceFileError::ConnectionBroken) << DeviceFileErrorName(reason);
    EXPECT_EQ(buffer, std::vector<unsigned char>(data.size() + 8, 0)) << "an unconfirmed load is not handed out";
}

// A file written in pieces: a piece the device takes only in part fails the writer, which says so again on every
// later call without asking the device; a device that left between two pieces fails the next one without a call.
TEST_F(FilesFakeTest, WriterInPiecesFailsOnceAndStaysFailed)
{
    const std::string data(kAfcWriteRequestSize + 10, 'p');
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    {
        DeviceFileWriter writer;
        ASSERT_TRUE(writer.Open("pieces.bin"));
        ASSERT_TRUE(writer.WriteAt(0, bytes, 10));
        {
            auto lock = fakeApple.Lock();
            fakeApple.writeSizes.clear();
            fakeApple.failWriteCall = 2; // the second request of the next piece
        }
        DeviceFileError reason = DeviceFileError::None;
        EXPECT_FALSE(writer.WriteAt(10, bytes, static_cast<std::uint32_t>(data.size()), &reason));
        const DeviceFileError first = reason;
        EXPECT_NE(first, DeviceFileError::None);
        std::size_t requests = 0;
        {
            auto lock = fakeApple.Lock();
            fakeApple.failWriteCall = 0;
            requests = fakeApple.writeSizes.size();
        }
        EXPECT_FALSE(writer.WriteAt(0, bytes, 10, &reason));
        EXPECT_EQ(reason, first) << DeviceFileErrorName(reason);
        EXPECT_FALSE(writer.Close(&reason));
        EXPECT_EQ(reason, first) << DeviceFileErrorName(reason);
        auto lock = fakeApple.Lock();
        EXPECT_EQ(fakeApple.writeSizes.size(), requests) << "nothing more was sent";
    }
    DeviceFileWriter writer;
    ASSERT_TRUE(writer.Open("left.bin"));
    ASSERT_TRUE(writer.WriteAt(0, bytes, 10));
    {
        auto lock = fakeApple.Lock();
        fakeApple.writeSizes.clear();
    }
    fakeApple.Leave(phone);
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(writer.WriteAt(10, bytes, 10, &reason));
    EXPECT_EQ(reason, DeviceFileError::DeviceGone) << DeviceFileErrorName(reason);
    auto lock = fakeApple.Lock();
    EXPECT_TRUE(fakeApple.writeSizes.empty()) << "nothing goes to a device that left";
}

TEST_F(FilesFakeTest, SizeComesFromTheLeadingDigitsOfStSize)
{
    // The file itself is one byte long and no case expects 1, so every expected size comes from
    // the scripted information.
    Put("media/f", "x");
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> info;
        std::int32_t size;
    };
    // The digits are read up to the first other character, so "77abc" gives 77. Without a leading
    // digit or without the field the size is 0, while a number that does not fit gives -1. The
    // third and fourth cases sit on either side of that limit.
    const Case cases[] = {
        {{{"st_ifmt", "S_IFREG"}, {"st_size", "123"}}, 123},
        {{{"st_size", "77abc"}}, 77},
        {{{"st_size", "2147483647"}}, 2147483647},
        {{{"st_size", "2147483648"}}, -1}, // beyond the 32-bit result: refused, never read as empty
        {{{"st_size", "99999999999999999999999"}}, -1},
        {{{"st_ifmt", "S_IFREG"}}, 0}, // no size at all
        {{{"st_size", "abc"}}, 0},
    };
    for (const Case& c : cases) {
        {
            // The lock lasts only for this block, so it is free again when the size call goes
            // through the fake.
            auto lock = fakeApple.Lock();
            fakeApple.infoOverride = c.info;
        }
        EXPECT_EQ(DeviceFileSize("f"), c.size) << (c.info.empty() ? "" : c.info.back().second);
    }
    auto lock = fakeApple.Lock();
    fakeApple.infoOverride.clear();
}

TEST_F(FilesFakeTest, WriteCreatesParentsAsItWalksThemAndRefusesWhatItCannot)
{
    // The array is seven bytes long with its terminating zero; the lengths below pass six or
    // fewer.
    const unsigned char data[] = "abcdef";
    Script({StatusReply("Complete")});
    ASSERT_TRUE(OpenCurrentContainer("com.example.game"));
    ASSERT_TRUE(WriteDeviceFile("Documents/a/b.dat", data, 6));
    // Both levels are checked, since the inner folder could be recorded without the outer one.
    EXPECT_TRUE(Folder("app/Documents"));
    EXPECT_TRUE(Folder("app/Documents/a"));
    EXPECT_EQ(File("app/Documents/a/b.dat"), "abcdef");

    // The new content is shorter on purpose: if the old file were only overwritten from the start,
    // it would read "abcdef" and not "ab".
    EXPECT_TRUE(WriteDeviceFile("Documents/a/b.dat", data, 2)) << "an existing file is replaced";
    EXPECT_EQ(File("app/Documents/a/b.dat"), "ab");

    // This differs from PutDeviceFile, which creates the parents of a path with a leading slash
    // too.
    EXPECT_FALSE(WriteDeviceFile("/x/y.dat", data, 6)) << "a parent with a leading slash is not created";
    EXPECT_FALSE(Folder("app/x"));

    // Nothing is created either, so a refused empty write cannot leave an empty file behind.
    EXPECT_FALSE(WriteDeviceFile("empty.dat", data, 0)) << "length 0 is refused";
    EXPECT_EQ(File("app/empty.dat"), "<missing>");

    // A path without a folder has no parent to create and is written at the top of the container.
    EXPECT_TRUE(WriteDeviceFile("top.dat", data, 3));
    EXPECT_EQ(File("app/top.dat"), "abc");
    CloseCurrentContainer();
}

TEST_F(FilesFakeTest, LoadWithSmallCapacityReturnsTheWholeSize)
{
    Put("media/doc.txt", "0123456789");
    // The buffer is larger than the capacity passed below, so its last four bytes act as a guard.
    unsigned char buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    // The result is the size of the file and not the number of bytes copied. A result above the
    // capacity, here 10 against 4, tells the caller that the content was cut off.
    EXPECT_EQ(LoadDeviceFile("/doc.txt", buffer, 4), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "0123");
    EXPECT_EQ(buffer[4], 0xEE) << "nothing beyond the capacity is touched";
    // A failure at the size step (a missing file) hands back a zero-filled buffer, never the caller's old bytes.
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_EQ(LoadDeviceFile("/missing.txt", buffer, 4, &reason), 0);
    EXPECT_EQ(reason, DeviceFileError::NoSuchPath);
    // Only the four bytes of the capacity are cleared; the guard behind them keeps its marker.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), std::string(4, '\0'));
    EXPECT_EQ(buffer[4], 0xEE);
}

TEST_F(FilesFakeTest, NothingReachesTheDeviceWithoutAReadyDevice)
{
    fakeApple.Leave(phone);
    ASSERT_FALSE(IsDeviceReady());
    // The monitor has already started services of its own, so the test compares with this count
    // and not with zero.
    int starts = 0;
    {
        auto lock = fakeApple.Lock();
        starts = fakeApple.serviceStarts;
    }
    unsigned char buffer[4] = {};
    DevicePathInfo info;
    // There is one slot for each of the ten calls, and they are compared together at the end, so a
    // wrong reason shows up at its position in the list.
    std::vector<DeviceFileError> reasons(10, DeviceFileError::None);
    EXPECT_EQ(DeviceFileSize("/a", &reasons[0]), -1);
    EXPECT_FALSE(ReadDeviceFile("/a", buffer, 4, &reasons[1]));
    EXPECT_EQ(LoadDeviceFile("/a", buffer, 4, &reasons[2]), 0);
    EXPECT_FALSE(WriteDeviceFile("/a", buffer, 4, &reasons[3]));
    EXPECT_FALSE(RemoveDevicePath("/a", &reasons[4]));
    EXPECT_FALSE(DeviceFolderExists("/", &reasons[5]));
    EXPECT_FALSE(MakeDeviceFolder("/b", &reasons[6]));
    // A put of length 0 is valid on a ready device, so this refusal is about the device and not
    // about the length.
    EXPECT_FALSE(PutDeviceFile("/a", buffer, 0, &reasons[7]));
    EXPECT_FALSE(RenameDevicePath("/a", "/b", &reasons[8]));
    EXPECT_FALSE(StatDevicePath("/a", info, &reasons[9]));
    EXPECT_EQ(reasons, std::vector<DeviceFileError>(10, DeviceFileError::NotReady));
    auto lock = fakeApple.Lock();
    // The refusals must come before any service is started, and not from a start that failed.
    EXPECT_EQ(fakeApple.serviceStarts, starts);
}

TEST_F(FilesFakeTest, SizeRemoveAndFoldersOnTheMediaArea)
{
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_EQ(DeviceFileSize("/nothing.zip", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::NoSuchPath);
    // An empty path is refused as a path. It is not looked up and reported as missing.
    EXPECT_EQ(DeviceFileSize("", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::Refused);
    Put("media/game.zip", "zip!");
    EXPECT_EQ(DeviceFileSize("/game.zip"), 4);
    EXPECT_EQ(DeviceFileSize("game.zip"), 4) << "with or without the leading slash";
    EXPECT_TRUE(RemoveDevicePath("/game.zip"));
    EXPECT_EQ(File("media/game.zip"), "<missing>");
    // Removing a file that is already gone is a failure with its own reason, so callers who do not
    // mind have to check for NoSuchPath.
    EXPECT_FALSE(RemoveDevicePath("/game.zip", &reason));
    EXPECT_EQ(reason, DeviceFileError::NoSuchPath);
    // The folder is asked for before and after it is made, so the later answer is due to the call
    // between them.
    EXPECT_FALSE(DeviceFolderExists("/dir"));
    EXPECT_TRUE(MakeDeviceFolder("/dir"));
    EXPECT_TRUE(DeviceFolderExists("/dir"));
}

TEST_F(FilesFakeTest, ReleasedStandardFileSystemIsReplacedByTheNextOperation)
{
    // The file does not exist and the result is not the point: the call makes sure that a shared
    // file system is there to be released.
    EXPECT_EQ(DeviceFileSize("/x"), -1);
    std::shared_ptr<AFCStandarFileSystem> before = SharedStandardFileSystem();
    ASSERT_NE(before, nullptr);
    ReleaseSharedFileSystems();
    EXPECT_EQ(SharedStandardFileSystem(), nullptr);
    before.reset();
    // The last reference to the old object was dropped just above, so this call has to set up a
    // new one by itself.
    EXPECT_EQ(DeviceFileSize("/x"), -1);
    std::shared_ptr<AFCStandarFileSystem> after = SharedStandardFileSystem();
    ASSERT_NE(after, nullptr);
    // The replacement has a connection of its own, so the missing file was looked up on the
    // device.
    EXPECT_NE(after->m_afcConnection, nullptr);
}

// ---- a device that leaves in the middle of a transfer ----

TEST_F(FilesFakeTest, DeviceLeavingMidTransferFailsItCleanlyAndTheNextDeviceWorks)
{
    // Three full requests leave one still to send when the device goes away during the second.
    const std::string data(kAfcWriteRequestSize * 3, 'q');
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    Script({StatusReply("Complete")});
    ASSERT_TRUE(OpenCurrentContainer("com.example.game"));

    // The counter is atomic because the hook that raises it may run on another thread than the one
    // that resets it.
    std::atomic<int> transfers{0};
    {
        auto lock = fakeApple.Lock();
        fakeApple.onTransfer = [&] {
            if (++transfers == 2) {
                fakeApple.Leave(phone); // on the notification thread, while this thread is inside the write
            }
        };
    }
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(WriteDeviceFile("Documents/big.dat", bytes, static_cast<std::int32_t>(data.size()), &reason));
    // The write broke off in the middle, yet the reason names the device and not the connection,
    // since a retry on a new connection could not help.
    EXPECT_EQ(reason, DeviceFileError::DeviceGone) << DeviceFileErrorName(reason);
    EXPECT_EQ(log.Last(), (StatusReport{0, "等待设备接入"}));
    EXPECT_FALSE(IsDeviceReady());
    {
        auto lock = fakeApple.Lock();
        // The hook is cleared so that later transfers do not go on counting or make the phone
        // leave again.
        fakeApple.onTransfer = nullptr;
    }

    FakeDevice* next = fakeApple.AddDevice("Next");
    fakeApple.Arrive(next);
    ASSERT_TRUE(IsDeviceReady());
    // With no check for the departed device, this path would be written to the new device's media
    // area.
    EXPECT_FALSE(WriteDeviceFile("/after.bin", bytes, 1000, &reason)) << "the departed container still refuses";
    EXPECT_EQ(reason, DeviceFileError::DeviceGone) << DeviceFileErrorName(reason);
    EXPECT_EQ(File("media/after.bin"), "<missing>");
    CloseCurrentContainer();
    ASSERT_TRUE(WriteDeviceFile("/after.bin", bytes, 1000));
    std::vector<unsigned char> back(1000);
    EXPECT_EQ(LoadDeviceFile("/after.bin", back.data(), 1000), 1000);

    // and a read that loses its device
    Put("media/read.bin", data);
    // The counter goes back to zero, so the hook fires on the second transfer of the coming load.
    transfers = 0;
    {
        auto lock = fakeApple.Lock();
        fakeApple.onTransfer = [&] {
            if (++transfers == 2) {
                fakeApple.Leave(next);
            }
        };
    }
    std::vector<unsigned char> buffer(data.size());
    // As with other failed loads, bytes that arrived before the device left are not reported.
    EXPECT_EQ(LoadDeviceFile("/read.bin", buffer.data(), static_cast<std::int32_t>(buffer.size())), 0);
    auto lock = fakeApple.Lock();
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    fakeApple.onTransfer = nullptr;
}

TEST_F(FilesFakeTest, FileOperationsRaceArrivalsAndDepartures)
{
    // The notification thread keeps replacing the selection while this thread works on files.
    std::atomic<bool> stop{false};
    FakeDevice* other = fakeApple.AddDevice("Other");
    // In each round one device arrives before the other leaves, so the selection moves back and
    // forth between the two while the main thread works.
    std::thread plugging([&] {
        // The flag is looked at only between rounds. A round that has begun always runs to its
        // end, which leaves the phone attached.
        for (int i = 0; i < 30 && !stop; ++i) {
            fakeApple.Arrive(other);
            fakeApple.Leave(phone);
            fakeApple.Arrive(phone);
            fakeApple.Leave(other);
        }
    });
    const unsigned char data[] = "0123456789";
    for (int i = 0; i < 200; ++i) {
        // Results vary with the timing; what matters is no crash, no race, no leak (ASan/TSan runs).
        WriteDeviceFile("/race.bin", data, 10);
        unsigned char buffer[10];
        LoadDeviceFile("/race.bin", buffer, 10);
        DeviceFileSize("/race.bin");
    }
    // The plugging thread may already have finished its 30 rounds by now; the flag only cuts it
    // short if it has not.
    stop = true;
    // Joining comes first because the readiness checked below is certain only once the last round
    // is complete.
    plugging.join();
    EXPECT_TRUE(IsDeviceReady());
    // After all the changes a plain write must still work, which shows that no stale connection
    // was left behind.
    EXPECT_TRUE(WriteDeviceFile("/final.bin", data, 10));
}

} // namespace
