// The device monitor's states and transitions, driven through the fault-injecting table: arrivals and departures
// come on a thread of their own as the library delivers them.
#include "FakeAppleApi.h"
#include "StatusLog.h"

#include "device/AfcFileSystem.h"
#include "device/DeviceMonitor.h"
#include "json/CJson.h"

#include <gtest/gtest.h>

#include <cstdlib>

using fake::FakeApp;
using fake::FakeApple;
using fake::FakeDevice;

namespace {

const std::string kWaiting = "等待设备接入";
const std::string kServiceHint = "服务启动，请拨出设备后再次接入";
const std::string kNotTrusted = "请在IOS端信任后，重新连接设备";

class MonitorFakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // No usbmuxd answers here: the service check fails and the monitor shows its hint.
        setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/corvane-test.sock", 1);
        ASSERT_TRUE(StartDeviceMonitor(StatusLog::Callback, &log));
        ASSERT_TRUE(fakeApple.Subscribed());
    }
    void TearDown() override { StopDeviceMonitor(); }

    // Snapshot of the record under its lock.
    struct Record
    {
        int ready = -1;
        QString status, name, type, version, baseband;
        int factory = -1, full = -1;
        QString applications;
    };
    Record Read()
    {
        auto state = LockDeviceState();
        Record r;
        CDeviceMonitor* m = DeviceMonitor();
        if (m == nullptr) {
            return r;
        }
        r = {m->ready,
             m->status,
             m->deviceName,
             m->productType,
             m->productVersion,
             m->basebandVersion,
             m->factoryActivated,
             m->fullFileSystem,
             m->applications != nullptr ? m->applications->ToString() : QString()};
        return r;
    }
    AppleDevice* Current()
    {
        AppleDevice* device = CopyCurrentDevice();
        if (device != nullptr) {
            Apple().AMDeviceRelease(device);
        }
        return device;
    }

    FakeApple fakeApple;
    StatusLog log;
};

TEST(MonitorBeforeStart, NoDeviceIsReadyAndNothingReachesTheDevice)
{
    FakeApple fakeApple;
    EXPECT_EQ(DeviceMonitor(), nullptr);
    EXPECT_FALSE(IsDeviceReady());
    EXPECT_EQ(CopyCurrentDevice(), nullptr);
    DeviceFileError reason = DeviceFileError::None;
    EXPECT_EQ(DeviceFileSize("/a", &reason), -1);
    EXPECT_EQ(reason, DeviceFileError::NotReady);
    unsigned char buffer[4] = {};
    EXPECT_EQ(LoadDeviceFile("/a", buffer, 4, &reason), 0);
    EXPECT_EQ(reason, DeviceFileError::NotReady);
    auto lock = fakeApple.Lock();
    EXPECT_EQ(fakeApple.serviceStarts, 0);
}

TEST_F(MonitorFakeTest, StartsWaitingWithTheServiceHintAndNoCurrentDevice)
{
    EXPECT_EQ(log.Reports(), (std::vector<StatusReport>{{0, kServiceHint}}));
    EXPECT_FALSE(IsDeviceReady());
    EXPECT_EQ(Current(), nullptr);
    EXPECT_FALSE(StartDeviceMonitor(StatusLog::Callback, &log)) << "a second start does nothing";
    EXPECT_EQ(log.Count(), 1u);
}

TEST_F(MonitorFakeTest, TrustedDeviceConnectsWithValuesAndApplicationTable)
{
    FakeDevice* phone = fakeApple.AddDevice("Test iPhone");
    phone->values["ActivationState"] = "FactoryActivated";
    phone->systemApps = {FakeApp{{{"CFBundleIdentifier", "com.apple.mobilesafari"},
                                  {"CFBundleDisplayName", "Safari"},
                                  {"CFBundleShortVersionString", "16.4"}}}};
    phone->userApps = {
        FakeApp{{{"CFBundleIdentifier", "com.example.game"},
                 {"CFBundleExecutable", "GameExe"},
                 {"CFBundleShortVersionString", "2.1"}}},
        FakeApp{{{"CFBundleDisplayName", "No Identifier"}}},
        FakeApp{{{"CFBundleIdentifier", "com.example.bare"}}},
    };
    fakeApple.Arrive(phone);

    EXPECT_EQ(log.Last(), (StatusReport{1, "已连接:Test iPhone"}));
    EXPECT_TRUE(IsDeviceReady());
    const Record r = Read();
    EXPECT_EQ(r.name, "Test iPhone");
    EXPECT_EQ(r.type, "iPhone12,1");
    EXPECT_EQ(r.version, "16.4");
    EXPECT_EQ(r.baseband, "3.01.02");
    EXPECT_EQ(r.factory, 1);
    EXPECT_EQ(r.full, 0) << "no com.apple.afc2 on this device";
    EXPECT_EQ(Current(), FakeApple::Handle(phone));

    auto state = LockDeviceState();
    CJson* table = DeviceMonitor()->applications;
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->GetChildCount(), 2);
    CJson* system = table->GetChild(0);
    CJson* user = table->GetChild(1);
    EXPECT_EQ(system->name, "system");
    EXPECT_EQ(user->name, "user");
    ASSERT_GE(user->GetChildCount(), 1);
    EXPECT_EQ(user->GetChild(0)->name, "XML");
    EXPECT_TRUE(user->GetChild(0)->value.contains("com.example.game"));
    EXPECT_EQ(user->GetChildCount(), 3) << "XML plus two apps; the one without an identifier is skipped";

    CJson* game = user->FindChild("com.example.game");
    ASSERT_NE(game, nullptr);
    ASSERT_EQ(game->GetChildCount(), 3);
    EXPECT_EQ(game->GetChild(0)->name, "ID");
    EXPECT_EQ(game->GetChild(0)->value, "com.example.game");
    EXPECT_EQ(game->GetChild(1)->name, "NAME");
    EXPECT_EQ(game->GetChild(1)->value, "GameExe") << "no display name: the executable's name";
    EXPECT_EQ(game->GetChild(2)->name, "VER");
    EXPECT_EQ(game->GetChild(2)->value, "2.1");

    CJson* bare = user->FindChild("com.example.bare");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->GetChildCount(), 1) << "no name and no version: only ID";

    CJson* safari = system->FindChild("com.apple.mobilesafari");
    ASSERT_NE(safari, nullptr);
    ASSERT_NE(safari->FindChild("NAME"), nullptr);
    EXPECT_EQ(safari->FindChild("NAME")->value, "Safari");
}

TEST_F(MonitorFakeTest, DeviceThatDoesNotTrustIsRefusedAndLeftDisconnected)
{
    struct Case
    {
        const char* what;
        bool paired, validates, session;
    };
    const Case cases[] = {
        {"no pair record", false, true, true},
        {"pair record refused", true, false, true},
        {"session refused", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice* phone = fakeApple.AddDevice("Refusing");
        phone->paired = c.paired;
        phone->validates = c.validates;
        phone->sessionOk = c.session;
        fakeApple.Arrive(phone);
        EXPECT_EQ(log.Last(), (StatusReport{-1, kNotTrusted}));
        EXPECT_FALSE(IsDeviceReady());
        EXPECT_EQ(Read().name, "");
        {
            auto lock = fakeApple.Lock();
            EXPECT_FALSE(phone->connected) << "nothing is left connected";
        }
        fakeApple.Leave(phone);
        EXPECT_EQ(log.Last(), (StatusReport{0, kWaiting}));
    }
}

TEST_F(MonitorFakeTest, UnpluggingTheOnlyDeviceWaitsAgainAndKeepsTheLastHandle)
{
    FakeDevice* phone = fakeApple.AddDevice("Only");
    fakeApple.Arrive(phone);
    ASSERT_TRUE(IsDeviceReady());
    fakeApple.Leave(phone);
    EXPECT_EQ(log.Last(), (StatusReport{0, kWaiting}));
    EXPECT_FALSE(IsDeviceReady());
    const Record r = Read();
    EXPECT_EQ(r.status, QString::fromStdString(kWaiting));
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.applications, "");
    EXPECT_EQ(Current(), FakeApple::Handle(phone)) << "the current device keeps the last selected handle";
    EXPECT_EQ(AttachedDeviceCount(), 0);
    EXPECT_EQ(phone->refs.load(), 2) << "the fake's own reference and the current device's";
    StopDeviceMonitor();
    EXPECT_EQ(phone->refs.load(), 1) << "every reference the monitor took is given back";
}

TEST_F(MonitorFakeTest, EarlierDeviceStaysSelectedUntilItLeaves)
{
    FakeDevice* first = fakeApple.AddDevice("First");
    FakeDevice* second = fakeApple.AddDevice("Second");
    fakeApple.Arrive(first);
    EXPECT_EQ(log.Last(), (StatusReport{1, "已连接:First"}));
    const std::size_t seen = log.Count();

    fakeApple.Arrive(second);
    EXPECT_EQ(log.Count(), seen) << "a second device is only listed";
    fakeApple.Leave(second);
    EXPECT_EQ(log.Count(), seen) << "the departure of the other device changes nothing visible";
    EXPECT_EQ(Current(), FakeApple::Handle(first));

    fakeApple.Arrive(second);
    fakeApple.Leave(first);
    EXPECT_EQ(log.Last(), (StatusReport{1, "已连接:Second"}));
    EXPECT_EQ(Current(), FakeApple::Handle(second));
    EXPECT_TRUE(IsDeviceReady());
    EXPECT_EQ(Read().name, "Second");
}

TEST_F(MonitorFakeTest, DeviceArrivingWhileAnotherIsRefusedWaitsForTheRefusedOneToLeave)
{
    FakeDevice* refusing = fakeApple.AddDevice("Refusing");
    refusing->paired = false;
    FakeDevice* trusting = fakeApple.AddDevice("Trusting");
    fakeApple.Arrive(refusing);
    EXPECT_EQ(log.Last(), (StatusReport{-1, kNotTrusted}));
    const std::size_t seen = log.Count();
    fakeApple.Arrive(trusting);
    EXPECT_EQ(log.Count(), seen);
    EXPECT_FALSE(IsDeviceReady());
    fakeApple.Leave(refusing);
    EXPECT_EQ(log.Last(), (StatusReport{1, "已连接:Trusting"}));
}

TEST_F(MonitorFakeTest, ReadyFlagIsClearedWhileTheNextDeviceIsRead)
{
    // The earlier device's result must not stand for a device that is then refused.
    FakeDevice* first = fakeApple.AddDevice("First");
    FakeDevice* second = fakeApple.AddDevice("Second");
    second->sessionOk = false;
    fakeApple.Arrive(first);
    fakeApple.Arrive(second);
    ASSERT_TRUE(IsDeviceReady());
    fakeApple.Leave(first);
    EXPECT_EQ(log.Last(), (StatusReport{-1, kNotTrusted}));
    EXPECT_FALSE(IsDeviceReady());
    EXPECT_EQ(Read().name, "") << "the values of the departed device are gone";
}

TEST_F(MonitorFakeTest, DeviceNamesComeThroughWhole)
{
    const std::string names[] = {
        "张三的iPhone",
        std::string(60, 'x') +
            "长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长长", // > 127 bytes
    };
    for (const std::string& name : names) {
        FakeDevice* phone = fakeApple.AddDevice(name);
        fakeApple.Arrive(phone);
        EXPECT_EQ(log.Last(), (StatusReport{1, "已连接:" + name}));
        EXPECT_EQ(Read().name, QString::fromStdString(name));
        fakeApple.Leave(phone);
    }
}

TEST_F(MonitorFakeTest, FullFileSystemFlagFollowsTheAfc2Service)
{
    FakeDevice* jailbroken = fakeApple.AddDevice("Jailbroken");
    jailbroken->services.insert("com.apple.afc2");
    fakeApple.Arrive(jailbroken);
    EXPECT_EQ(Read().full, 1);
    EXPECT_EQ(Read().factory, 0) << "ActivationState Activated";
    ASSERT_NE(SharedFullFileSystem(), nullptr);
    EXPECT_NE(SharedFullFileSystem()->m_afcConnection, nullptr) << "its connection stays open while selected";
    fakeApple.Leave(jailbroken);
    EXPECT_EQ(SharedFullFileSystem(), nullptr);
    auto lock = fakeApple.Lock();
    EXPECT_EQ(fakeApple.liveConnections, 0);
    EXPECT_EQ(fakeApple.liveServices, 0);
}

TEST_F(MonitorFakeTest, FailedApplicationLookupStillDeclaresTheDeviceReady)
{
    FakeDevice* phone = fakeApple.AddDevice("NoApps");
    phone->lookupStatus = 1;
    fakeApple.Arrive(phone);
    EXPECT_EQ(log.Last(), (StatusReport{1, "已连接:NoApps"}));
    auto state = LockDeviceState();
    CJson* table = DeviceMonitor()->applications;
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->GetChildCount(), 2);
    EXPECT_EQ(table->GetChild(0)->GetChildCount(), 0);
    EXPECT_EQ(table->GetChild(1)->GetChildCount(), 0);
}

} // namespace
