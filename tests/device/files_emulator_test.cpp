// The file calls' answers against corvane-emulator: a container whose device left stays refusing, a dropped
// AFC connection is a failure and never a missing path, renames, links, empty files and progress.
#include "StatusLog.h"

#include "device/AfcFileSystem.h"
#include "device/DeviceInfo.h"
#include "device/DeviceMonitor.h"
#include "device/imd/ImdTesting.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/HostFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using corvane::test::EmulatorProcess;
using corvane::test::ReadHostFile;
using corvane::test::WriteHostFile;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Status texts are compared whole, paired with 0 for no device and 1 for a ready one.
const std::string kWaiting = "等待设备接入";
// A second device added by a test reports this same text, so the text alone does not tell which
// device is selected.
const std::string kConnected = "已连接:Corvane Test iPhone";
constexpr auto kLimit = 60s; // sessions run in TLS; sanitizer builds are slow
const std::string kGame = "com.example.game";

// The pointer borrows the string's own storage, so the string has to stay alive and unchanged for
// the duration of the call it is passed to.
const unsigned char* Bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The file calls take a signed 32-bit length. The largest text measured here is 4 MiB, far below
// that limit.
std::int32_t Length(const std::string& text)
{
    return static_cast<std::int32_t>(text.size());
}

// Each test gets its own emulator with the game installed and a monitor that has already reported
// the device. No container is open at the start, so a file call made before OpenCurrentContainer
// works on the media area.
class FilesEmulatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The game is installed before the monitor starts because the application table is read
        // when the device connects.
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kGame + " name=Game"));
        ASSERT_TRUE(StartDeviceMonitor(StatusLog::Callback, &log));
        // The wait begins at position 0, so a status that came in between the start of the monitor
        // and this call still counts.
        ASSERT_TRUE(log.WaitFor({1, kConnected}, 0, kLimit)) << log.Last();
    }
    void TearDown() override
    {
        // Tests may end with a container open, or leave early through a failed ASSERT, so the
        // close happens here for all of them, while the monitor is still running.
        CloseCurrentContainer();
        StopDeviceMonitor();
    }
    fs::path Container() const { return emu.containerDir(kGame); }
    // Pulls the cable and plugs the device back in, waiting for each status.
    void Replug()
    {
        // The count is taken before the cable is pulled. Taken afterwards, it could already
        // include the waiting status, and the wait would then look past it.
        std::size_t seen = log.Count();
        ASSERT_TRUE(emu.ok("detach " + emu.udid()));
        ASSERT_TRUE(log.WaitFor({0, kWaiting}, seen, kLimit)) << log.Last();
        // A fresh count keeps the connected status from before the detach from satisfying the
        // second wait.
        seen = log.Count();
        ASSERT_TRUE(emu.ok("attach " + emu.udid()));
        ASSERT_TRUE(log.WaitFor({1, kConnected}, seen, kLimit)) << log.Last();
        ASSERT_TRUE(IsDeviceReady());
    }

    // The monitor holds a pointer to the log for its callback. TearDown stops the monitor before
    // these members are destroyed, so no status is delivered to a log that is gone.
    EmulatorProcess emu;
    StatusLog log;
};

// ---- a container whose device left ----

TEST_F(FilesEmulatorTest, ContainerOfADepartedDeviceRefusesUntilClosedEvenWhenTheDeviceIsBack)
{
    // The container is opened on the device that is about to leave, and it stays in the slot
    // across the replug.
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    const std::string save = "save";
    ASSERT_TRUE(WriteDeviceFile("Documents/x", Bytes(save), Length(save)));
    // The media area gets the same relative paths with other contents. A call that fell through
    // from the dead container would find these files and change them, and the checks on the host
    // would show it.
    WriteHostFile(emu.mediaDir() / "Documents/keep", "media file");
    WriteHostFile(emu.mediaDir() / "Documents/x", "media x");

    Replug();

    DevicePathInfo info;
    // Every entry is reduced to true for success, so calls with different result types can share
    // one loop. The size call, for example, turns its -1 into false by comparing with 0.
    struct Call
    {
        const char* what;
        std::function<bool(DeviceFileError*)> run;
    };
    const Call calls[] = {
        {"write", [&](DeviceFileError* e) { return WriteDeviceFile("Documents/x", Bytes(save), 4, e); }},
        {"put", [&](DeviceFileError* e) { return PutDeviceFile("Documents/new", Bytes(save), 4, e); }},
        {"remove", [&](DeviceFileError* e) { return RemoveDevicePath("Documents/keep", e); }},
        {"rename", [&](DeviceFileError* e) { return RenameDevicePath("Documents/keep", "Documents/moved", e); }},
        {"size", [&](DeviceFileError* e) { return DeviceFileSize("Documents/x", e) >= 0; }},
        {"stat", [&](DeviceFileError* e) { return StatDevicePath("Documents", info, e); }},
        {"folder", [&](DeviceFileError* e) { return DeviceFolderExists("Documents", e); }},
        {"make folder", [&](DeviceFileError* e) { return MakeDeviceFolder("Documents/sub", e); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        // The reason starts as None, so a call that fails without setting it does not pass the
        // comparison below.
        DeviceFileError reason = DeviceFileError::None;
        EXPECT_FALSE(call.run(&reason));
        // Comparing names instead of enum values makes a failing run print readable text.
        EXPECT_STREQ(DeviceFileErrorName(reason), "device gone");
    }
    EXPECT_EQ(ReadHostFile(emu.mediaDir() / "Documents/keep"), "media file") << "nothing removed from the media area";
    EXPECT_EQ(ReadHostFile(emu.mediaDir() / "Documents/x"), "media x") << "nothing written into the media area";
    EXPECT_FALSE(fs::exists(emu.mediaDir() / "Documents/new"));
    EXPECT_FALSE(fs::exists(emu.mediaDir() / "Documents/sub"));
    EXPECT_EQ(ReadHostFile(Container() / "Documents/x"), save) << "the container is untouched as well";

    // The operation that opened it closes it; a new open works on the device that is back.
    CloseCurrentContainer();
    // "media file" is 10 bytes long and the container has no Documents/keep, so this size can only
    // come from the media area.
    EXPECT_EQ(DeviceFileSize("Documents/keep"), 10) << "the media area once the container is closed";
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    // The container's x holds 4 bytes and the media area's x holds 7, so 4 shows that the new open
    // reached the container.
    EXPECT_EQ(DeviceFileSize("Documents/x"), 4);
}

// A container belongs to the device it was opened on. When the selection moves to another device,
// the calls must refuse instead of following it.
TEST_F(FilesEmulatorTest, ContainerRefusesWhenAnotherDeviceIsSelected)
{
    const std::string other = "00008030-0000000000000002";
    ASSERT_TRUE(emu.ok("add-device " + other));
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    // The count is taken after the second device was added and before the first one leaves, so the
    // status awaited below is the one caused by the change of selection.
    const std::size_t seen = log.Count();
    ASSERT_TRUE(emu.ok("detach " + emu.udid()));
    ASSERT_TRUE(log.WaitFor({1, kConnected}, seen, kLimit)) << "the other device is selected: " << log.Last();
    ASSERT_TRUE(IsDeviceReady());

    const std::string save = "save";
    DeviceFileError reason = DeviceFileError::None;
    // The selected device is ready, so the refusal comes from the container in the slot and not
    // from a missing device.
    EXPECT_FALSE(WriteDeviceFile("Documents/x", Bytes(save), 4, &reason));
    EXPECT_EQ(reason, DeviceFileError::DeviceGone) << DeviceFileErrorName(reason);
    // A stray write could land in three places: the new device's media area, its container folder,
    // or the container of the device that left. All three are checked.
    EXPECT_FALSE(fs::exists(emu.mediaDir(other) / "Documents/x"));
    EXPECT_FALSE(fs::exists(emu.containerDir(kGame, other) / "Documents/x"));
    EXPECT_FALSE(fs::exists(Container() / "Documents/x"));

    // Closed and opened again, the container is the selected device's.
    CloseCurrentContainer();
    // This install happens after the second device connected, so the open below succeeds for an
    // application that the table read at connect does not list.
    ASSERT_TRUE(emu.ok("install " + other + " " + kGame));
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str(), &reason)) << DeviceFileErrorName(reason);
    ASSERT_TRUE(WriteDeviceFile("Documents/x", Bytes(save), 4, &reason)) << DeviceFileErrorName(reason);
    EXPECT_EQ(ReadHostFile(emu.containerDir(kGame, other) / "Documents/x"), save);
    // The folder of the departed device still exists on the host, which makes it possible to see
    // that the new write did not go there.
    EXPECT_FALSE(fs::exists(Container() / "Documents/x"));
}

// ---- a dropped connection ----

TEST_F(FilesEmulatorTest, DroppedConnectionIsBrokenNeverMissingAndTheNextCallReopens)
{
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    const std::string save(5000, 's');
    ASSERT_TRUE(WriteDeviceFile("Documents/a.dat", Bytes(save), Length(save)));
    ASSERT_TRUE(WriteDeviceFile("Documents/b.dat", Bytes(save), Length(save)));

    // Each entry is run twice, first into a dropped connection and then on a new one, so it has to
    // be repeatable and must return true only on full success.
    struct Call
    {
        const char* what;
        std::function<bool(DeviceFileError*)> run;
    };
    std::vector<unsigned char> buffer(save.size());
    DevicePathInfo info;
    // The order matters. Size, stat and read need a.dat, so remove comes after them, and load uses
    // b.dat. The remove also proves that its failed first try deleted nothing, since otherwise the
    // second try would report a missing path.
    const Call calls[] = {
        {"size", [&](DeviceFileError* e) { return DeviceFileSize("Documents/a.dat", e) == Length(save); }},
        {"stat", [&](DeviceFileError* e) { return StatDevicePath("Documents/a.dat", info, e); }},
        {"read", [&](DeviceFileError* e) { return ReadDeviceFile("Documents/a.dat", buffer.data(), 5000, e); }},
        {"load", [&](DeviceFileError* e) { return LoadDeviceFile("Documents/b.dat", buffer.data(), 5000, e) == 5000; }},
        {"folder", [&](DeviceFileError* e) { return DeviceFolderExists("Documents", e); }},
        {"remove", [&](DeviceFileError* e) { return RemoveDevicePath("Documents/a.dat", e); }},
        {"write", [&](DeviceFileError* e) { return WriteDeviceFile("Documents/c.dat", Bytes(save), 10, e); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.what);
        // The 1 arms a single drop, which leaves the second run of the call undisturbed.
        ASSERT_TRUE(emu.ok("afc-drop " + emu.udid() + " 1"));
        DeviceFileError reason = DeviceFileError::None;
        EXPECT_FALSE(call.run(&reason));
        EXPECT_STREQ(DeviceFileErrorName(reason), "connection broken");
        // Only the AFC connection was lost. The device itself stays selected, unlike in the tests
        // that pull the cable.
        EXPECT_TRUE(IsDeviceReady());
        // The broken connection was dropped: the same call on a new one succeeds.
        EXPECT_TRUE(call.run(&reason)) << DeviceFileErrorName(reason);
        // The variable still held ConnectionBroken from the first try, so None here shows that a
        // success overwrites the reason.
        EXPECT_EQ(reason, DeviceFileError::None);
    }
    EXPECT_FALSE(fs::exists(Container() / "Documents/a.dat"));
    // The write asked for 10 of the 5000 bytes, and exactly those are on the host.
    EXPECT_EQ(ReadHostFile(Container() / "Documents/c.dat"), save.substr(0, 10));

    // A missing path is still told apart.
    DeviceFileError reason = DeviceFileError::None;
    // The size is -1 for a dropped connection and for a missing file alike, so a caller has to
    // look at the reason to tell them apart.
    EXPECT_EQ(DeviceFileSize("Documents/none.dat", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::NoSuchPath);
}

// The same rule holds with no container open, where the calls use the media area's connection.
TEST_F(FilesEmulatorTest, DroppedMediaConnectionIsBrokenToo)
{
    WriteHostFile(emu.mediaDir() / "backup.zip", "12345");
    // This first size call shows that the connection works before it is dropped.
    ASSERT_EQ(DeviceFileSize("backup.zip"), 5);
    ASSERT_TRUE(emu.ok("afc-drop " + emu.udid() + " 1"));
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_EQ(DeviceFileSize("backup.zip", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::ConnectionBroken) << DeviceFileErrorName(reason);
    // Passing the same variable again is fine: the call opens a new connection and returns the 5
    // bytes of "12345".
    EXPECT_EQ(DeviceFileSize("backup.zip", &reason), 5);
}

// The media area next to an open container: its calls go over a connection of their own, the container stays the
// active file system; a file written in pieces, one going back over earlier bytes, holds what was written where.
TEST_F(FilesEmulatorTest, MediaAreaBesideAnOpenContainerAndAFileWrittenInPieces)
{
    fs::create_directories(Container() / "Documents");
    WriteHostFile(Container() / "Documents/save.dat", "container");
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    std::string expected(3 * 1024 * 1024 + 17, 'a');
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<char>('a' + i % 23);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(expected.data());
    const std::size_t mark = emu.logMark();
    {
        DeviceFileWriter writer;
        {
            ScopedMediaArea media;
            ASSERT_TRUE(writer.Open("/piece.bin"));
        }
        ASSERT_TRUE(writer.WriteAt(0, bytes, 2 * 1024 * 1024));
        // The container, between two pieces.
        EXPECT_EQ(DeviceFileSize("Documents/save.dat"), 9);
        ASSERT_TRUE(writer.WriteAt(2 * 1024 * 1024, bytes + 2 * 1024 * 1024, expected.size() - 2 * 1024 * 1024));
        expected.replace(5, 4, "BACK");
        ASSERT_TRUE(writer.WriteAt(5, reinterpret_cast<const unsigned char*>("BACK"), 4));
        DeviceFileError reason = DeviceFileError::None;
        EXPECT_FALSE(writer.WriteAt(expected.size() + 1, bytes, 1, &reason)) << "beyond the end";
        EXPECT_EQ(reason, DeviceFileError::Refused);
        ASSERT_TRUE(writer.Close());
        EXPECT_FALSE(writer.WriteAt(0, bytes, 1)) << "closed";
    }
    EXPECT_EQ(ReadHostFile(emu.mediaDir() / "piece.bin"), expected);
    EXPECT_FALSE(fs::exists(Container() / "piece.bin"));
    int seeks = 0;
    for (const auto& record : emu.requestRecordsSince(mark, emu.udid())) {
        seeks += record.operation == "FileSeek" ? 1 : 0;
    }
    EXPECT_EQ(seeks, 1) << "one seek back to the header; the pieces in order need none";
    {
        ScopedMediaArea media;
        EXPECT_EQ(DeviceFileSize("piece.bin"), static_cast<std::int32_t>(expected.size()));
    }
    EXPECT_EQ(DeviceFileSize("Documents/save.dat"), 9) << "the container is the active file system again";

    // The writer's connection cut under it: that piece and every later call fail, the file stays closed.
    DeviceFileWriter cut;
    {
        ScopedMediaArea media;
        ASSERT_TRUE(cut.Open("/cut.bin"));
    }
    ASSERT_TRUE(emu.ok("afc-drop " + emu.udid() + " 1"));
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(cut.WriteAt(0, bytes, 1024 * 1024, &reason));
    EXPECT_EQ(reason, DeviceFileError::ConnectionBroken) << DeviceFileErrorName(reason);
    EXPECT_FALSE(cut.Close(&reason));
    EXPECT_EQ(reason, DeviceFileError::ConnectionBroken) << DeviceFileErrorName(reason);
    EXPECT_EQ(DeviceFileSize("Documents/save.dat"), 9) << "the container's connection is another one";
}

TEST_F(FilesEmulatorTest, StalledLinkIsNoResponseAndTheNextCallReopens)
{
    // The short deadline lets the stalled put give up after about two seconds. It sits in an
    // optional so that it can be ended in the middle of the test, before the scope closes.
    std::optional<imd::ScopedCallDeadline> deadline(std::in_place, 2s);
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    const std::string big(4 * 1024 * 1024, 'b');
    // The stall begins after the container is open, so it is the put that meets the silence and
    // not the open.
    ASSERT_TRUE(emu.ok("link-stall " + emu.udid() + " on"));
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(PutDeviceFile("Documents/big.dat", Bytes(big), Length(big), &reason));
    EXPECT_EQ(reason, DeviceFileError::NoResponse) << DeviceFileErrorName(reason);
    EXPECT_STREQ(DeviceFileErrorName(reason), "no response");
    EXPECT_TRUE(IsDeviceReady()); // still attached: it only stopped answering
    // The link answers again from here on, so the failure that follows is not caused by the
    // emulator.
    ASSERT_TRUE(emu.ok("link-stall " + emu.udid() + " off"));
    deadline.reset();
    // The device stays silent for the rest of this attempt: the next call fails at once, it does not wait again.
    const auto start = std::chrono::steady_clock::now();
    // The limit of one second below is shorter than even the two-second deadline used above, so a
    // put that waited for the device again would exceed it.
    EXPECT_FALSE(PutDeviceFile("Documents/big.dat", Bytes(big), Length(big), &reason));
    EXPECT_EQ(reason, DeviceFileError::NoResponse) << DeviceFileErrorName(reason);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The next operation asks again: the connection was dropped, the container is vended again.
    const ScopedDeviceOperation next;
    // Nothing changed on the link since the failed put. The new operation scope is what lets this
    // one through, and it must still be alive while the put runs.
    EXPECT_TRUE(PutDeviceFile("Documents/big.dat", Bytes(big), Length(big), &reason)) << DeviceFileErrorName(reason);
    EXPECT_EQ(ReadHostFile(Container() / "Documents/big.dat"), big);
}

// ---- reasons the device gives ----

TEST_F(FilesEmulatorTest, DeviceAnswersBecomeReasons)
{
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    const std::string data(4000, 'd');
    // The disk is full only for this one write and is cleared again below, so the later steps do
    // not get the same answer by accident.
    ASSERT_TRUE(emu.ok("disk-full " + emu.udid() + " on"));
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(WriteDeviceFile("Documents/full.dat", Bytes(data), Length(data), &reason));
    EXPECT_EQ(reason, DeviceFileError::NoSpace) << DeviceFileErrorName(reason);
    ASSERT_TRUE(emu.ok("disk-full " + emu.udid() + " off"));

    // One failure is armed, so only the next request gets this answer and the calls after it hear
    // from the device itself.
    ASSERT_TRUE(emu.ok("afc-fail " + emu.udid() + " 1 10")); // permission denied
    EXPECT_FALSE(RemoveDevicePath("Documents", &reason));
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);

    EXPECT_FALSE(RemoveDevicePath("Documents/none", &reason));
    EXPECT_EQ(reason, DeviceFileError::NoSuchPath) << DeviceFileErrorName(reason);
    // For a rename, the missing source is what gets reported.
    EXPECT_FALSE(RenameDevicePath("Documents/none", "Documents/other", &reason));
    EXPECT_EQ(reason, DeviceFileError::NoSuchPath) << DeviceFileErrorName(reason);
    // The test does not pin which reason a path with ".." gets. It requires only that one is given
    // and that it is not ConnectionBroken, so a bad path does not look like a dropped link.
    EXPECT_FALSE(RemoveDevicePath("../outside", &reason)) << "a path out of the container";
    EXPECT_NE(reason, DeviceFileError::None);
    EXPECT_NE(reason, DeviceFileError::ConnectionBroken);
}

TEST_F(FilesEmulatorTest, StatusesTheBindingDoesNotKnowAreBrokenConnectionsNeverMissing)
{
    // The device answers a status of its own through the real library: known ones keep their meaning; codes that
    // 1.3.0 does not know (later libraries number more, e.g. 34 for an SSL error) break the connection, which the
    // next call opens again.
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    const std::string data(100, 'd');
    ASSERT_TRUE(WriteDeviceFile("Documents/known.dat", Bytes(data), Length(data)));
    const struct
    {
        int status;
        DeviceFileError reason;
    } cases[] = {
        {1, DeviceFileError::Refused},
        {8, DeviceFileError::NoSuchPath},
        {10, DeviceFileError::Refused},
        {18, DeviceFileError::NoSpace},
        {24, DeviceFileError::ConnectionBroken},
        {29, DeviceFileError::ConnectionBroken},
        {34, DeviceFileError::ConnectionBroken},
        {35, DeviceFileError::ConnectionBroken},
        {64, DeviceFileError::ConnectionBroken},
        {1000, DeviceFileError::ConnectionBroken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(emu.ok("afc-fail " + emu.udid() + " 1 " + std::to_string(c.status)));
        DevicePathInfo info;
        DeviceFileError reason = DeviceFileError::None;
        EXPECT_FALSE(StatDevicePath("Documents/known.dat", info, &reason));
        EXPECT_EQ(reason, c.reason) << DeviceFileErrorName(reason);
        EXPECT_TRUE(StatDevicePath("Documents/known.dat", info, &reason)) << DeviceFileErrorName(reason);
        EXPECT_EQ(info.size, data.size());
    }
}

TEST_F(FilesEmulatorTest, StoreAppsFileSharingAndLockedDevices)
{
    const std::string udid = emu.udid();
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.store signing=store sharing=on"));
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.closed signing=store sharing=off"));
    Replug(); // the application table is read at connect
    struct Expected
    {
        const char* id;
        bool installed;
        bool sharing;
    } table[] = {{"com.example.store", true, true},
                 {"com.example.closed", true, false},
                 {"com.example.game", true, false},
                 {"com.example.missing", false, false}};
    for (const Expected& e : table) {
        SCOPED_TRACE(e.id);
        const InstalledApplication app = FindInstalledApplication(QString::fromLatin1(e.id));
        EXPECT_TRUE(app.tableRead);
        EXPECT_EQ(app.installed, e.installed);
        EXPECT_EQ(app.fileSharing, e.sharing);
    }

    // The table read at connect does not see later changes; a refreshed lookup does.
    ASSERT_TRUE(emu.ok("remove " + udid + " com.example.closed"));
    EXPECT_TRUE(FindInstalledApplication(QStringLiteral("com.example.closed")).installed);
    EXPECT_FALSE(FindInstalledApplication(QStringLiteral("com.example.closed"), true).installed);
    EXPECT_TRUE(FindInstalledApplication(QStringLiteral("com.example.store")).fileSharing);
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.closed signing=store sharing=off"));

    // A store app: its container is refused as a missing app's, its Documents folder is vended.
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(OpenCurrentContainer("com.example.store", &reason));
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
    CloseCurrentContainer();
    EXPECT_FALSE(OpenCurrentContainer("com.example.closed", &reason, ContainerAccess::DocumentsOnly));
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
    CloseCurrentContainer();
    ASSERT_TRUE(OpenCurrentContainer("com.example.store", &reason, ContainerAccess::DocumentsOnly))
        << DeviceFileErrorName(reason);
    const std::string data = "documents only";
    EXPECT_TRUE(WriteDeviceFile("Documents/slot1/game.sav", Bytes(data), Length(data), &reason))
        << DeviceFileErrorName(reason);
    EXPECT_EQ(ReadHostFile(emu.containerDir("com.example.store") / "Documents/slot1/game.sav"), data);
    EXPECT_EQ(DeviceFileSize("Documents/slot1/game.sav", &reason), Length(data));
    // Everything outside Documents is refused, never missing.
    EXPECT_EQ(DeviceFileSize("Library/Preferences/game.plist", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
    EXPECT_FALSE(WriteDeviceFile("Library/Preferences/game.plist", Bytes(data), Length(data), &reason));
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
    // A dropped connection reopens Documents only, not the whole container.
    ASSERT_TRUE(emu.ok("afc-drop " + udid + " 1"));
    EXPECT_EQ(DeviceFileSize("Documents/slot1/game.sav", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::ConnectionBroken) << DeviceFileErrorName(reason);
    EXPECT_EQ(DeviceFileSize("Documents/slot1/game.sav", &reason), Length(data)) << DeviceFileErrorName(reason);
    CloseCurrentContainer();

    // Locked, but unlocked since it started: the escrow bag of the pair record opens the container.
    ASSERT_TRUE(emu.ok("passcode " + udid + " on refuse-start"));
    EXPECT_TRUE(OpenCurrentContainer(kGame.c_str(), &reason)) << DeviceFileErrorName(reason);
    CloseCurrentContainer();
    // Not unlocked since it started: no container until it is unlocked.
    ASSERT_TRUE(emu.ok("passcode " + udid + " boot refuse-start"));
    EXPECT_FALSE(OpenCurrentContainer(kGame.c_str(), &reason));
    EXPECT_EQ(reason, DeviceFileError::Locked) << DeviceFileErrorName(reason);
    CloseCurrentContainer();
    EXPECT_FALSE(OpenCurrentContainer("com.example.store", &reason, ContainerAccess::DocumentsOnly));
    EXPECT_EQ(reason, DeviceFileError::Locked) << DeviceFileErrorName(reason);
    CloseCurrentContainer();
    ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
    EXPECT_TRUE(OpenCurrentContainer(kGame.c_str(), &reason)) << DeviceFileErrorName(reason);
}

// ---- what the operations use ----

TEST_F(FilesEmulatorTest, RenameReplacesAnExistingFile)
{
    // The new content is written under a temporary name and then renamed over the old file, so the
    // old save stays whole until the last step.
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    const std::string fresh = "fresh save";
    ASSERT_TRUE(PutDeviceFile("Documents/save.dat.tmp", Bytes(fresh), static_cast<std::uint32_t>(fresh.size())));
    // The target is created directly on the host, so the rename meets a file that is really there.
    WriteHostFile(Container() / "Documents/save.dat", "old save");
    ASSERT_TRUE(RenameDevicePath("Documents/save.dat.tmp", "Documents/save.dat"));
    EXPECT_EQ(ReadHostFile(Container() / "Documents/save.dat"), fresh);
    // The temporary name must be gone. A copy would leave both files behind and still pass the
    // content check.
    EXPECT_FALSE(fs::exists(Container() / "Documents/save.dat.tmp"));
}

TEST_F(FilesEmulatorTest, PutMakesEmptyFilesAndParentsAndReportsProgress)
{
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    // A put accepts a null pointer with length 0 and makes an empty file together with its parent
    // folders. WriteDeviceFile refuses length 0, so the two are not interchangeable here.
    ASSERT_TRUE(PutDeviceFile("/Library/Deep/a/empty.dat", nullptr, 0)) << "a leading slash changes nothing";
    EXPECT_TRUE(fs::is_regular_file(Container() / "Library/Deep/a/empty.dat"));
    EXPECT_EQ(fs::file_size(Container() / "Library/Deep/a/empty.dat"), 0u);
    std::vector<unsigned char> buffer(4, 0xEE);
    // Starting from Refused means that None can only be there if the call wrote it.
    DeviceFileError reason = DeviceFileError::Refused;
    // An empty file and a failed load both return 0, so the reason is the only way to tell them
    // apart.
    EXPECT_EQ(LoadDeviceFile("Library/Deep/a/empty.dat", buffer.data(), 4, &reason), 0);
    EXPECT_EQ(reason, DeviceFileError::None) << "an empty file is no failure";

    // Two full requests and 100 bytes more make three requests, the last one short.
    const std::string big(kAfcWriteRequestSize * 2 + 100, 'b');
    std::vector<std::uint64_t> seen;
    {
        // The callback writes into seen, so the inner block ends the hook before the list is read
        // and cleared.
        ScopedDeviceTransferProgress progress([&](std::uint64_t done) { seen.push_back(done); });
        ASSERT_TRUE(PutDeviceFile("Documents/big.dat", Bytes(big), static_cast<std::uint32_t>(big.size())));
    }
    // The values are running totals and not the size of each request: one request, two requests,
    // then the whole length.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{kAfcWriteRequestSize, kAfcWriteRequestSize * 2, big.size()}));
    seen.clear();
    std::vector<unsigned char> back(big.size());
    {
        ScopedDeviceTransferProgress progress([&](std::uint64_t done) { seen.push_back(done); });
        // For reads the exact steps are left open. They must not go backwards and must end at the
        // full size.
        ASSERT_TRUE(ReadDeviceFile("Documents/big.dat", back.data(), static_cast<std::uint32_t>(back.size())));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), big.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    seen.clear();
    // No hook is active during this read. It asks for only 10 bytes of a much larger file, which
    // is allowed.
    ASSERT_TRUE(ReadDeviceFile("Documents/big.dat", back.data(), 10));
    EXPECT_TRUE(seen.empty()) << "the hook ends with its scope";
}

// The thread's stop test ends a long transfer between two of its requests: the call fails with Stopped after the
// request in flight, the file is closed, and the connection stays for the calls after it (a clean-up, say). A file
// of one request is never cut, and without the test nothing stops.
TEST_F(FilesEmulatorTest, AStopTestEndsALongTransferBetweenItsRequests)
{
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    const std::string big(kAfcWriteRequestSize * 4 + 7, 'x');
    const auto requests = [&](std::size_t mark, const std::string& operation) {
        int count = 0;
        for (const auto& record : emu.requestRecordsSince(mark)) {
            count += record.operation == operation ? 1 : 0;
        }
        return count;
    };
    static int asked = 0;
    asked = 0;
    const DeviceTransferStop afterTwo = [] { return ++asked > 1; }; // true from its second question on

    std::size_t mark = emu.logMark();
    DeviceFileError reason = DeviceFileError::None;
    {
        ScopedDeviceTransferStop stop(afterTwo);
        EXPECT_FALSE(PutDeviceFile("Documents/big.dat", Bytes(big), static_cast<std::uint32_t>(big.size()), &reason));
    }
    EXPECT_EQ(reason, DeviceFileError::Stopped);
    EXPECT_EQ(requests(mark, "FileWrite"), 2) << "asked before the second and third request";
    EXPECT_EQ(requests(mark, "FileClose"), 1);
    EXPECT_EQ(fs::file_size(Container() / "Documents/big.dat"), 2u * kAfcWriteRequestSize);
    mark = emu.logMark();
    ASSERT_TRUE(RemoveDevicePath("Documents/big.dat")) << "the connection stays";
    EXPECT_EQ(requests(mark, "(connect)"), 0);

    ASSERT_TRUE(PutDeviceFile("Documents/big.dat", Bytes(big), static_cast<std::uint32_t>(big.size())));
    std::vector<unsigned char> back(big.size());
    asked = 0;
    mark = emu.logMark();
    {
        ScopedDeviceTransferStop stop(afterTwo);
        EXPECT_FALSE(
            ReadWholeDeviceFile("Documents/big.dat", back.data(), static_cast<std::uint32_t>(back.size()), &reason));
        EXPECT_EQ(reason, DeviceFileError::Stopped);
        EXPECT_EQ(requests(mark, "FileRead"), 2);
        EXPECT_EQ(requests(mark, "FileClose"), 1);
        const std::string small = "one request";
        EXPECT_TRUE(PutDeviceFile("Documents/small.dat", Bytes(small), static_cast<std::uint32_t>(small.size())))
            << "a file of one request has no point between requests";
        EXPECT_EQ(ReadHostFile(Container() / "Documents/small.dat"), small);
    }
    ASSERT_TRUE(ReadWholeDeviceFile("Documents/big.dat", back.data(), static_cast<std::uint32_t>(back.size())))
        << "the test ends with its scope";
    EXPECT_EQ(std::string(back.begin(), back.end()), big);
    EXPECT_STREQ(DeviceFileErrorName(DeviceFileError::Stopped), "stopped");
}

TEST_F(FilesEmulatorTest, LinksAreFollowed)
{
    // The links are made on the host, inside the folder that the emulator serves as the container.
    ASSERT_TRUE(OpenCurrentContainer(kGame.c_str()));
    WriteHostFile(Container() / "Documents/real/file.dat", "123456");
    // A relative target is resolved from the folder that holds the link, so "real" means
    // Documents/real.
    fs::create_directory_symlink("real", Container() / "Documents/folderlink");
    fs::create_symlink("real/file.dat", Container() / "Documents/filelink");
    // An absolute target has to be the real host path, which is why the container folder is made
    // canonical first.
    fs::create_directory_symlink(fs::canonical(Container()) / "Documents/real", Container() / "Documents/abslink");
    // Nothing named "nowhere" is ever created, so this link cannot be resolved.
    fs::create_symlink("nowhere", Container() / "Documents/dangling");

    EXPECT_TRUE(DeviceFolderExists("Documents/folderlink"));
    EXPECT_TRUE(DeviceFolderExists("Documents/abslink"));
    // The reason starts as Refused, so the None expected below must have been set by the call.
    DeviceFileError reason = DeviceFileError::Refused;
    EXPECT_FALSE(DeviceFolderExists("Documents/filelink", &reason));
    EXPECT_EQ(reason, DeviceFileError::None) << "a file, not a failure";
    // This is the length of "123456", the file behind the link. The link's own text,
    // "real/file.dat", is 13 characters long.
    EXPECT_EQ(DeviceFileSize("Documents/filelink"), 6);
    // The link itself exists, but the answer is about its target, so it is reported as a missing
    // path.
    EXPECT_EQ(DeviceFileSize("Documents/dangling", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::NoSuchPath) << DeviceFileErrorName(reason);
    // The folder does exist, so its reason is Refused and not NoSuchPath.
    EXPECT_EQ(DeviceFileSize("Documents/real", &reason), -1) << "a folder has no file size";
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
}

} // namespace
