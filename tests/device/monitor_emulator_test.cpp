// The device monitor, the container channel and the file operations for real: corvane-emulator plays usbmuxd
// and the devices, and the whole libimobiledevice stack runs between it and the code under test.
#include "StatusLog.h"

#include "device/AfcFileSystem.h"
#include "device/AppContainer.h"
#include "device/DeviceMonitor.h"
#include "json/CJson.h"

#include "tests/support/EmulatorProcess.h"
#include "tests/support/HostFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using corvane::test::EmulatorProcess;
using corvane::test::ReadHostFile;
using corvane::test::WriteHostFile;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const std::string kWaiting = "等待设备接入";
const std::string kNotTrusted = "请在IOS端信任后，重新连接设备";
const std::string kDefaultName = "Corvane Test iPhone";
constexpr auto kLimit = 60s; // sessions run in TLS; sanitizer builds are slow

EmulatorProcess::Options NoDevice()
{
    EmulatorProcess::Options options;
    options.defaultDevice = false;
    return options;
}

class MonitorEmulatorTest : public ::testing::Test
{
protected:
    MonitorEmulatorTest() = default;
    explicit MonitorEmulatorTest(const EmulatorProcess::Options& options) : emu(options) {}
    void TearDown() override { StopDeviceMonitor(); }

    // Starts the monitor and waits for the default device's connection.
    void StartConnected(const std::string& name = kDefaultName)
    {
        ASSERT_TRUE(StartDeviceMonitor(StatusLog::Callback, &log));
        ASSERT_TRUE(log.WaitFor({1, "已连接:" + name}, 0, kLimit)) << log.Last();
        ASSERT_TRUE(IsDeviceReady());
    }

    EmulatorProcess emu;
    StatusLog log;
};

class EmptyEmulatorTest : public MonitorEmulatorTest
{
protected:
    EmptyEmulatorTest() : MonitorEmulatorTest(NoDevice()) {}
};

// ---- monitor -----------------------------------------------------------------------------------------------------

TEST_F(EmptyEmulatorTest, WaitsWithoutDeviceConnectsOnArrivalAndWaitsAgainAfterUnplug)
{
    ASSERT_TRUE(StartDeviceMonitor(StatusLog::Callback, &log));
    ASSERT_TRUE(log.WaitForCount(1, kLimit));
    EXPECT_EQ(log.Reports()[0], (StatusReport{0, kWaiting}));
    EXPECT_FALSE(IsDeviceReady());

    const std::string added = emu.control("add-device");
    ASSERT_EQ(added.rfind("OK ", 0), 0u) << added;
    const std::string udid = added.substr(3);
    ASSERT_TRUE(log.WaitFor({1, "已连接:" + kDefaultName}, 1, kLimit)) << log.Last();
    EXPECT_TRUE(IsDeviceReady());

    const std::size_t seen = log.Count();
    ASSERT_TRUE(emu.ok("detach " + udid));
    ASSERT_TRUE(log.WaitFor({0, kWaiting}, seen, kLimit)) << log.Last();
    EXPECT_FALSE(IsDeviceReady());
    EXPECT_EQ(AttachedDeviceCount(), 0);
}

TEST_F(MonitorEmulatorTest, TrustedDeviceFillsValuesAndApplicationTable)
{
    const std::string udid = emu.udid();
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.game name=游戏 exec=Game version=1.2"));
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.noname exec=NoName"));
    ASSERT_TRUE(emu.ok("install " + udid + " com.apple.sys name=Sys type=System"));
    ASSERT_TRUE(emu.ok("set-value " + udid + " ActivationState FactoryActivated"));
    StartConnected();
    EXPECT_EQ(log.Reports()[0], (StatusReport{0, kWaiting})) << "the service answers: no hint";

    auto state = LockDeviceState();
    CDeviceMonitor* monitor = DeviceMonitor();
    EXPECT_EQ(monitor->deviceName, QString::fromStdString(kDefaultName));
    EXPECT_EQ(monitor->productType, "iPhone12,1");
    EXPECT_EQ(monitor->productVersion, "14.8");
    EXPECT_EQ(monitor->basebandVersion, "3.00.00");
    EXPECT_EQ(monitor->factoryActivated, 1);
    EXPECT_EQ(monitor->fullFileSystem, 0) << "not jailbroken";
    EXPECT_EQ(monitor->reading, DeviceReading::Read);

    CJson* table = monitor->applications;
    ASSERT_NE(table, nullptr);
    CJson* system = table->FindChild("system");
    CJson* user = table->FindChild("user");
    ASSERT_NE(system, nullptr);
    ASSERT_NE(user, nullptr);
    ASSERT_GT(user->GetChildCount(), 0);
    EXPECT_EQ(user->GetChild(0)->name, "XML");
    EXPECT_TRUE(user->GetChild(0)->value.contains("<plist"));

    CJson* game = user->FindChild("com.example.game");
    ASSERT_NE(game, nullptr);
    ASSERT_NE(game->FindChild("NAME"), nullptr);
    EXPECT_EQ(game->FindChild("ID")->value, "com.example.game");
    EXPECT_EQ(game->FindChild("NAME")->value, "游戏");
    ASSERT_NE(game->FindChild("VER"), nullptr);
    EXPECT_EQ(game->FindChild("VER")->value, "1.2");

    CJson* noname = user->FindChild("com.example.noname");
    ASSERT_NE(noname, nullptr);
    ASSERT_NE(noname->FindChild("NAME"), nullptr);
    EXPECT_EQ(noname->FindChild("NAME")->value, "NoName") << "no display name: the executable's name";

    EXPECT_NE(system->FindChild("com.apple.sys"), nullptr);
    EXPECT_EQ(user->FindChild("com.apple.sys"), nullptr);
}

TEST(MonitorEmulatorTrust, DeviceWithoutTrustIsRefusedAndNeverPaired)
{
    for (const char* state : {"pending", "deny", "distrust"}) {
        SCOPED_TRACE(state);
        EmulatorProcess emu;
        ASSERT_TRUE(emu.ok(std::string(state) + " " + emu.udid()));
        StatusLog log;
        ASSERT_TRUE(StartDeviceMonitor(StatusLog::Callback, &log));
        EXPECT_TRUE(log.WaitFor({-1, kNotTrusted}, 0, kLimit)) << log.Last();
        EXPECT_FALSE(IsDeviceReady());
        EXPECT_EQ(CopyDeviceMonitor().reading, DeviceReading::NotTrusted) << "told apart from a device not answering";
        StopDeviceMonitor();
        EXPECT_FALSE(emu.logContains("lockdown", "Pair"));
        EXPECT_FALSE(emu.logContains("usbmuxd", "SavePairRecord"));
    }
}

TEST_F(MonitorEmulatorTest, LaterDeviceIsSelectedOnlyWhenTheEarlierLeaves)
{
    StartConnected();
    AppleDevice* first = CopyCurrentDevice();
    ASSERT_NE(first, nullptr);
    Apple().AMDeviceRelease(first);

    const std::string added = emu.control("add-device");
    ASSERT_EQ(added.rfind("OK ", 0), 0u) << added;
    const std::string second = added.substr(3);
    ASSERT_TRUE(emu.ok("name " + second + " Second"));
    for (int i = 0; i < 200 && AttachedDeviceCount() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(AttachedDeviceCount(), 2);
    const std::size_t seen = log.Count();
    EXPECT_EQ(log.Last(), (StatusReport{1, "已连接:" + kDefaultName})) << "the later device is only listed";

    ASSERT_TRUE(emu.ok("detach " + emu.udid()));
    ASSERT_TRUE(log.WaitFor({1, "已连接:Second"}, seen, kLimit)) << log.Last();
    EXPECT_TRUE(IsDeviceReady());
    AppleDevice* now = CopyCurrentDevice();
    EXPECT_NE(now, first);
    Apple().AMDeviceRelease(now);

    ASSERT_TRUE(emu.ok("detach " + second));
    ASSERT_TRUE(log.WaitFor({0, kWaiting}, seen + 1, kLimit)) << log.Last();
}

TEST_F(MonitorEmulatorTest, ChineseDeviceNameComesThroughWhole)
{
    ASSERT_TRUE(emu.ok("name " + emu.udid() + " 张三的iPhone"));
    StartConnected("张三的iPhone");
    auto state = LockDeviceState();
    EXPECT_EQ(DeviceMonitor()->deviceName, QStringLiteral("张三的iPhone"));
}

// ---- container ---------------------------------------------------------------------------------------------------

TEST_F(MonitorEmulatorTest, ContainerOfAnInstalledAppTakesTheFileOperations)
{
    ASSERT_TRUE(emu.ok("install " + emu.udid() + " com.example.game name=Game"));
    StartConnected();
    ASSERT_TRUE(OpenCurrentContainer("com.example.game"));
    std::shared_ptr<AFCApplicationDirectory> container = CurrentContainer();
    ASSERT_NE(container, nullptr);

    const std::string save = "save data \x01\x02";
    const auto* bytes = reinterpret_cast<const unsigned char*>(save.data());
    ASSERT_TRUE(WriteDeviceFile("Documents/slot1/save.dat", bytes, static_cast<std::int32_t>(save.size())));
    const fs::path hostFile = emu.containerDir("com.example.game") / "Documents/slot1/save.dat";
    EXPECT_EQ(ReadHostFile(hostFile), save);
    EXPECT_EQ(DeviceFileSize("Documents/slot1/save.dat"), static_cast<std::int32_t>(save.size()));

    ASSERT_TRUE(OpenCurrentContainer("com.example.game")) << "a second open";
    EXPECT_EQ(CurrentContainer(), container) << "reuses the one object";
    std::vector<unsigned char> back(save.size());
    EXPECT_EQ(LoadDeviceFile("/Documents/slot1/save.dat", back.data(), static_cast<std::int32_t>(back.size())),
              static_cast<std::int32_t>(save.size()));
    EXPECT_EQ(std::string(back.begin(), back.end()), save);

    CloseCurrentContainer();
    EXPECT_EQ(CurrentContainer(), nullptr);
    EXPECT_EQ(DeviceFileSize("Documents/slot1/save.dat"), -1) << "back on the media area";
}

TEST_F(MonitorEmulatorTest, ContainerOfAMissingAppFailsAndTheObjectStays)
{
    StartConnected();
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_FALSE(OpenCurrentContainer("com.example.notinstalled", &reason));
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
    std::shared_ptr<AFCApplicationDirectory> container = CurrentContainer();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->m_afcConnection, nullptr);
    EXPECT_TRUE(emu.logContains("com.apple.mobile.house_arrest", "VendContainer", "com.example.notinstalled"));
    // until the next close the slot refuses: the media area is never used in the container's place
    WriteHostFile(emu.mediaDir() / "backup.zip", "12345");
    EXPECT_EQ(DeviceFileSize("/backup.zip", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::Refused) << DeviceFileErrorName(reason);
    const unsigned char bytes[] = "x";
    EXPECT_FALSE(WriteDeviceFile("/written.dat", bytes, 1, &reason));
    EXPECT_FALSE(fs::exists(emu.mediaDir() / "written.dat"));
    CloseCurrentContainer();
    EXPECT_EQ(DeviceFileSize("/backup.zip"), 5);
}

// ---- file access on the media area -------------------------------------------------------------------------------

TEST_F(MonitorEmulatorTest, FileOperationsOnTheMediaArea)
{
    StartConnected();
    EXPECT_EQ(DeviceFileSize("/missing.zip"), -1);

    const std::string content(300000, 'z');
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    EXPECT_FALSE(WriteDeviceFile("Corvane/empty.dat", bytes, 0)) << "length 0 is refused";
    EXPECT_FALSE(fs::exists(emu.mediaDir() / "Corvane/empty.dat"));

    ASSERT_TRUE(WriteDeviceFile("Corvane/a/b.dat", bytes, static_cast<std::int32_t>(content.size())));
    EXPECT_TRUE(fs::is_directory(emu.mediaDir() / "Corvane/a"));
    EXPECT_EQ(ReadHostFile(emu.mediaDir() / "Corvane/a/b.dat"), content);
    ASSERT_TRUE(WriteDeviceFile("Corvane/a/b.dat", bytes, 10)) << "replace";
    EXPECT_EQ(ReadHostFile(emu.mediaDir() / "Corvane/a/b.dat"), content.substr(0, 10));

    EXPECT_FALSE(WriteDeviceFile("/nowhere/x.dat", bytes, 10)) << "no folder for a parent with a leading slash";
    EXPECT_FALSE(fs::exists(emu.mediaDir() / "nowhere"));

    WriteHostFile(emu.mediaDir() / "big.bin", content);
    unsigned char small[16];
    std::memset(small, 0xEE, sizeof small);
    EXPECT_EQ(LoadDeviceFile("big.bin", small, 8), static_cast<std::int32_t>(content.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 8), content.substr(0, 8));
    EXPECT_EQ(small[8], 0xEE);

    EXPECT_TRUE(RemoveDevicePath("/big.bin"));
    EXPECT_FALSE(fs::exists(emu.mediaDir() / "big.bin"));
    EXPECT_FALSE(RemoveDevicePath("/big.bin"));
    EXPECT_TRUE(DeviceFolderExists("/Corvane"));
    EXPECT_TRUE(MakeDeviceFolder("/Corvane/new"));
    EXPECT_TRUE(fs::is_directory(emu.mediaDir() / "Corvane/new"));

    // Without a ready device the operations stop before the device.
    const std::size_t seen = log.Count();
    ASSERT_TRUE(emu.ok("detach " + emu.udid()));
    ASSERT_TRUE(log.WaitFor({0, kWaiting}, seen, kLimit));
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_EQ(DeviceFileSize("/Corvane/a/b.dat", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::NotReady) << DeviceFileErrorName(reason);
}

TEST_F(MonitorEmulatorTest, DeviceLeavingMidTransferFailsAndTheNextArrivalWorks)
{
    ASSERT_TRUE(emu.ok("install " + emu.udid() + " com.example.game"));
    StartConnected();
    const std::string content(6 * 1024 * 1024, 'm');
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());

    // a write
    ASSERT_TRUE(OpenCurrentContainer("com.example.game"));
    ASSERT_TRUE(emu.ok("link-drop " + emu.udid() + " 1000000"));
    std::size_t seen = log.Count();
    EXPECT_FALSE(WriteDeviceFile("Documents/big.dat", bytes, static_cast<std::int32_t>(content.size())));
    ASSERT_TRUE(log.WaitFor({0, kWaiting}, seen, kLimit)) << log.Last();
    EXPECT_FALSE(IsDeviceReady());

    seen = log.Count();
    ASSERT_TRUE(emu.ok("attach " + emu.udid()));
    ASSERT_TRUE(log.WaitFor({1, "已连接:" + kDefaultName}, seen, kLimit)) << log.Last();
    CloseCurrentContainer();
    ASSERT_TRUE(WriteDeviceFile("/big.bin", bytes, static_cast<std::int32_t>(content.size())))
        << "the next arrival works on the media area";
    EXPECT_EQ(fs::file_size(emu.mediaDir() / "big.bin"), content.size());

    // a read
    ASSERT_TRUE(emu.ok("link-drop " + emu.udid() + " 1000000"));
    std::vector<unsigned char> buffer(content.size(), 0xAB);
    seen = log.Count();
    EXPECT_EQ(LoadDeviceFile("/big.bin", buffer.data(), static_cast<std::int32_t>(buffer.size())), 0);
    EXPECT_EQ(buffer[0], 0) << "a failed load leaves no file bytes behind";
    ASSERT_TRUE(log.WaitFor({0, kWaiting}, seen, kLimit)) << log.Last();

    seen = log.Count();
    ASSERT_TRUE(emu.ok("attach " + emu.udid()));
    ASSERT_TRUE(log.WaitFor({1, "已连接:" + kDefaultName}, seen, kLimit)) << log.Last();
    EXPECT_EQ(LoadDeviceFile("/big.bin", buffer.data(), static_cast<std::int32_t>(buffer.size())),
              static_cast<std::int32_t>(content.size()));
    EXPECT_EQ(buffer[content.size() - 1], 'm');

    // a read that fits one request: the cut shows only at the close after it
    const std::string small(kAfcReadRequestSize / 2, 's');
    ASSERT_TRUE(WriteDeviceFile(
        "/small.bin", reinterpret_cast<const unsigned char*>(small.data()), static_cast<std::int32_t>(small.size())));
    ASSERT_TRUE(emu.ok("link-drop " + emu.udid() + " " + std::to_string(small.size() / 2)));
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    seen = log.Count();
    EXPECT_EQ(LoadDeviceFile("/small.bin", buffer.data(), static_cast<std::int32_t>(buffer.size())), 0);
    EXPECT_EQ(buffer[0], 0) << "a load cut off in its only request leaves no file bytes behind";
    ASSERT_TRUE(log.WaitFor({0, kWaiting}, seen, kLimit)) << log.Last();
}

} // namespace
