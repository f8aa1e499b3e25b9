// The libimobiledevice binding of the Apple entry-point table, against the emulator through the real
// libimobiledevice / libusbmuxd stack: notification, pairing checks (never pairing), sessions, values, services,
// the application lookup, AFC with byte counts, and the house_arrest frames over a service handle.
#include "device/AppleApi.h"
#include "device/imd/ImdInternal.h"
#include "device/imd/ImdTesting.h"

#include <gtest/gtest.h>

#include "tests/support/EmulatorProcess.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using corvane::test::EmulatorProcess;
using namespace std::chrono_literals;

// Drives the entry-point table against an emulator process owned by each fixture object, checking
// both the returned status and the emulator's request log. A test takes its device from
// Notifications, connects with Begin, starts a service with Start and then speaks AFC or
// house_arrest frames over the handle. The fixture compares the live counts of objects, services
// and devices around each test, so references and handles must be given back. The deadline tests
// stall the link or use plain socket pairs; once a device has been found silent, its silence must
// be reset before it can be used again.
const AppleApi& Api()
{
    return LibimobiledeviceAppleApi();
}

// Gives the interned constant for a text. Nobody has to release it, which is why it can be written
// straight into an argument list.
AppleObject* K(const char* text)
{
    return Api().__CFStringMakeConstantString(text);
}

std::string Text(AppleObject* string)
{
    if (string == nullptr || Api().CFGetTypeID(string) != Api().CFStringGetTypeID()) {
        return "<none>";
    }
    // Room for 3 bytes of UTF-8 per UTF-16 unit and the terminator: 11 units get 34 bytes.
    std::vector<char> buffer(static_cast<std::size_t>(Api().CFStringGetLength(string)) * 3 + 1);
    if (!Api().CFStringGetCString(string, buffer.data(), static_cast<AppleIndex>(buffer.size()), kAppleEncodingUtf8)) {
        return "<unreadable>";
    }
    return buffer.data();
}

// Number and description together, for the message of a failed check.
std::string Describe(AppleStatus status)
{
    return std::to_string(status) + " (" + DescribeAppleStatus(status) + ")";
}

// Collects the notifications of one subscription; the callback runs on libusbmuxd's thread.
class Notifications
{
public:
    struct Event
    {
        AppleDevice* device; // retained by the collector
        std::uint32_t message;
    };

    Notifications()
    {
        // The callback gets this as its context and may run before the constructor returns. That
        // works because the lock, the condition and the event list are member objects, already
        // built when the constructor's body starts.
        const AppleStatus status = Api().AMDeviceNotificationSubscribe(OnNotification, 0, 0, this, &m_subscription);
        EXPECT_EQ(status, 0) << Describe(status);
    }
    ~Notifications()
    {
        // Unsubscribing comes first: the loop below reads the events without the lock and relies
        // on no callback adding to them any more.
        Unsubscribe();
        for (const Event& event : m_events) {
            Api().AMDeviceRelease(event.device);
        }
    }
    void Unsubscribe()
    {
        if (m_subscription != nullptr) {
            EXPECT_EQ(Api().AMDeviceNotificationUnsubscribe(m_subscription), 0);
            // Cleared so that a test can unsubscribe early and the destructor does not do it a
            // second time.
            m_subscription = nullptr;
        }
    }
    // Waits until at least count events have come; returns them all.
    std::vector<Event> WaitFor(std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_lock);
        // Running out of time is not reported here. The caller gets the events that have come so
        // far and has to check how many there are before it indexes them.
        m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
        // A copy of the list, but not of the references: the device pointers in it stay valid only
        // as long as this collector lives, unless the caller retains them.
        return m_events;
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_lock);
        return m_events.size();
    }

private:
    static void OnNotification(const DeviceNotificationInfo* info, void* context)
    {
        auto* self = static_cast<Notifications*>(context);
        std::lock_guard lock(self->m_lock);
        // The retain keeps the device usable after the callback has returned. Every event holds a
        // reference of its own, so a device that arrives and leaves is held twice and the
        // destructor releases it twice.
        self->m_events.push_back({Api().AMDeviceRetain(info->device), info->message});
        self->m_changed.notify_all();
    }

    AppleSubscription* m_subscription = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// A device obtained through the notification, retained for the test.
class BindingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The counts are taken before the test subscribes to anything, so TearDown can ask for a
        // return to the same numbers instead of zero.
        m_objects = imd::LiveObjects();
        m_services = imd::LiveServices();
        m_devices = imd::LiveDevices();
    }
    void TearDown() override
    {
        if (m_device != nullptr) {
            Api().AMDeviceRelease(m_device);
        }
        // The collector holds one device reference per event, so it has to go before the counts
        // are compared; otherwise its devices would be reported as left alive.
        m_notifications.reset();
        EXPECT_EQ(imd::LiveObjects(), m_objects) << "property-list objects left alive";
        EXPECT_EQ(imd::LiveServices(), m_services) << "service connections left open";
        EXPECT_EQ(imd::LiveDevices(), m_devices) << "device objects left alive";
    }

    // Subscribes and takes the first device that arrives.
    AppleDevice* FirstDevice()
    {
        // Call it while m_device is null: a second call would overwrite the pointer and lose the
        // reference that TearDown releases. Open and StartHouseArrest check for that first.
        m_notifications = std::make_unique<Notifications>();
        auto events = m_notifications->WaitFor(1);
        if (events.empty() || events[0].message != kDeviceMessageArrived) {
            ADD_FAILURE() << "no device arrived";
            return nullptr;
        }
        // A reference besides the collector's, so that TearDown's release has its own retain to
        // match.
        m_device = Api().AMDeviceRetain(events[0].device);
        return m_device;
    }

    // Connect, pairing checks, session: what the device code does before it reads values or starts services.
    AppleStatus Begin(AppleDevice* device)
    {
        if (AppleStatus s = Api().AMDeviceConnect(device); s != 0) {
            return s;
        }
        // This call answers yes or no, not with a status: 0 means not paired. It is turned into -1
        // so that Begin returns 0 only when all four steps went through.
        if (Api().AMDeviceIsPaired(device) == 0) {
            return -1;
        }
        if (AppleStatus s = Api().AMDeviceValidatePairing(device); s != 0) {
            return s;
        }
        // The session comes last because it needs the connection and the pair record checked
        // above. After success the caller ends both with End; on a failure Begin returns at once
        // and does not disconnect.
        return Api().AMDeviceStartSession(device);
    }
    void End(AppleDevice* device)
    {
        // The reverse of Begin: the session is stopped while the connection that carries it is
        // still open.
        EXPECT_EQ(Api().AMDeviceStopSession(device), 0);
        EXPECT_EQ(Api().AMDeviceDisconnect(device), 0);
    }

    // Starts a service in a session of its own.
    AppleStatus Start(AppleDevice* device, const char* name, ServiceHandle* handle)
    {
        AppleStatus status = Begin(device);
        // EXPECT instead of ASSERT, because googletest's ASSERT macros return without a value and
        // cannot be used in a function that returns one. The status is handed back so the caller
        // can stop.
        EXPECT_EQ(status, 0) << Describe(status);
        if (status != 0) {
            return status;
        }
        // The status is kept across End, so a refusal by the device reaches the caller unchanged.
        // On success the handle stays open after session and connection have ended, and the caller
        // has to close it or pass it to AFC.
        status = Api().AMDeviceStartService(device, K(name), handle, nullptr);
        End(device);
        return status;
    }

    // Declared before the collector and therefore destroyed after it, so the emulator is still
    // there while the subscription is being ended.
    EmulatorProcess m_emu;
    std::unique_ptr<Notifications> m_notifications;
    AppleDevice* m_device = nullptr;

private:
    std::int64_t m_objects = 0;
    std::int64_t m_services = 0;
    std::int64_t m_devices = 0;
};

// ---- notification ------------------------------------------------------------------------------------------------

TEST_F(BindingTest, SubscriptionSeesAttachAndDetachOnItsOwnThread)
{
    m_notifications = std::make_unique<Notifications>();
    auto events = m_notifications->WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, kDeviceMessageArrived);
    // Borrowed from the collector, whose reference keeps the address from being reused. That is
    // what makes the later comparison with the device of the second arrival meaningful.
    AppleDevice* first = events[0].device;

    ASSERT_TRUE(m_emu.ok("detach " + m_emu.udid()));
    events = m_notifications->WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].device, first);
    EXPECT_NE(events[1].message, kDeviceMessageArrived);
    // A retained device that has left is still an object; calls on it fail instead of crashing.
    EXPECT_NE(Api().AMDeviceConnect(first), 0);

    ASSERT_TRUE(m_emu.ok("attach " + m_emu.udid()));
    events = m_notifications->WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].message, kDeviceMessageArrived);
    EXPECT_NE(events[2].device, first); // a new arrival is a new device object
    ASSERT_EQ(Api().AMDeviceConnect(events[2].device), 0);
    EXPECT_EQ(Api().AMDeviceDisconnect(events[2].device), 0);

    // After unsubscribing nothing more is reported.
    m_notifications->Unsubscribe();
    ASSERT_TRUE(m_emu.ok("detach " + m_emu.udid()));
    ASSERT_TRUE(m_emu.ok("add-device"));
    // Nothing can signal that no event came, so the test gives a wrong one 300 ms to show up. The
    // count must stay at the 3 events seen before: arrival, departure, arrival.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_notifications->Count(), 3u);
}

TEST_F(BindingTest, TwoDevicesArriveInOrderAndOnlyTheLeavingOneIsReported)
{
    // The second device is added before the subscription, so the subscription has to report
    // devices that were already attached.
    ASSERT_TRUE(m_emu.ok("add-device 00008030-00AA00BB00CC00DD"));
    m_notifications = std::make_unique<Notifications>();
    auto events = m_notifications->WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(m_emu.ok("detach 00008030-00AA00BB00CC00DD"));
    events = m_notifications->WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[2].message, kDeviceMessageArrived);
    // The test does not assume which of the two was reported first; the departure only has to name
    // one of the objects seen before.
    EXPECT_TRUE(events[2].device == events[0].device || events[2].device == events[1].device);
    // The other device still answers.
    AppleDevice* remaining = events[2].device == events[0].device ? events[1].device : events[0].device;
    ASSERT_EQ(Begin(remaining), 0);
    End(remaining);
}

// ---- pairing, sessions, values -------------------------------------------------------------------------------------

TEST_F(BindingTest, TrustedDeviceGivesSessionAndValues)
{
    ASSERT_TRUE(m_emu.ok("name " + m_emu.udid() + " \"我的 iPhone 测试\""));
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Api().AMDeviceConnect(device), 0);
    EXPECT_NE(Api().AMDeviceIsPaired(device), 0);
    ASSERT_EQ(Api().AMDeviceValidatePairing(device), 0);
    const AppleStatus session = Api().AMDeviceStartSession(device);
    ASSERT_EQ(session, 0) << Describe(session);

    AppleObject* name = Api().AMDeviceCopyValue(device, nullptr, K("DeviceName"));
    EXPECT_EQ(Text(name), "我的 iPhone 测试");
    Api().CFRelease(name);
    AppleObject* version = Api().AMDeviceCopyValue(device, nullptr, K("ProductVersion"));
    EXPECT_NE(Text(version), "<none>");
    Api().CFRelease(version);
    // An unknown key gives null, not an empty string object, so there is nothing to release.
    EXPECT_EQ(Api().AMDeviceCopyValue(device, nullptr, K("NoSuchKeyAnywhere")), nullptr);

    EXPECT_EQ(Api().AMDeviceStopSession(device), 0);
    EXPECT_NE(Api().AMDeviceStopSession(device), 0); // no session left to stop
    EXPECT_EQ(Api().AMDeviceDisconnect(device), 0);
    EXPECT_EQ(Api().AMDeviceCopyValue(device, nullptr, K("DeviceName")), nullptr); // not connected
    // The log shows that the session was really asked for and granted by the device, and not just
    // reported as started on our side.
    EXPECT_TRUE(m_emu.logContains("lockdown", "StartSession", "", "OK"));
    EXPECT_TRUE(m_emu.logContains("lockdown", "StopSession"));
}

TEST_F(BindingTest, UntrustedDeviceIsNotPairedAndIsNeverPairedByUs)
{
    // Each way a device can be without trust; none of them may lead to a Pair request from us.
    for (const char* state : {"pending", "deny", "passcode-untrusted"}) {
        SCOPED_TRACE(state);
        EmulatorProcess emu; // a fresh device per state
        // The third state is not an emulator command of its own but two of them: a pending trust
        // prompt and a passcode. The other two names are sent as they are.
        if (std::string(state) == "passcode-untrusted") {
            ASSERT_TRUE(emu.ok("pending " + emu.udid()));
            ASSERT_TRUE(emu.ok("passcode " + emu.udid() + " on"));
        } else {
            ASSERT_TRUE(emu.ok(std::string(state) + " " + emu.udid()));
        }
        // Declared after the emulator, so it is destroyed first and unsubscribes while this
        // round's emulator still runs.
        Notifications notifications;
        auto events = notifications.WaitFor(1);
        ASSERT_EQ(events.size(), 1u);
        AppleDevice* device = events[0].device;
        ASSERT_EQ(Api().AMDeviceConnect(device), 0);
        EXPECT_EQ(Api().AMDeviceIsPaired(device), 0);
        EXPECT_NE(Api().AMDeviceValidatePairing(device), 0);
        // Begin would have stopped at the pairing check. The test goes on by hand to show that
        // session and service start fail by themselves too, and that none of the steps falls back
        // to pairing.
        EXPECT_NE(Api().AMDeviceStartSession(device), 0);
        ServiceHandle handle = 0;
        EXPECT_NE(Api().AMDeviceStartService(device, K("com.apple.afc"), &handle, nullptr), 0);
        EXPECT_EQ(Api().AMDeviceDisconnect(device), 0);
        EXPECT_FALSE(emu.logContains("lockdown", "Pair"));
        EXPECT_FALSE(emu.logContains("usbmuxd", "SavePairRecord"));
        EXPECT_FALSE(emu.logContains("lockdown", "StartSession", "", "OK"));
    }
}

TEST_F(BindingTest, DeviceThatForgotTheHostRefusesTheSession)
{
    // Makes the device forget this host while the pair record on our side stays. The pairing check
    // and the validation still pass with that record, so the session start is the first step to
    // show the loss.
    ASSERT_TRUE(m_emu.ok("distrust " + m_emu.udid()));
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Api().AMDeviceConnect(device), 0);
    EXPECT_NE(Api().AMDeviceIsPaired(device), 0); // our record is still here
    ASSERT_EQ(Api().AMDeviceValidatePairing(device), 0);
    const AppleStatus status = Api().AMDeviceStartSession(device);
    EXPECT_NE(status, 0);
    EXPECT_STRNE(DescribeAppleStatus(status), "success");
    Api().AMDeviceDisconnect(device);
    EXPECT_TRUE(m_emu.logContains("lockdown", "StartSession", "", "InvalidHostID"));
    EXPECT_FALSE(m_emu.logContains("lockdown", "Pair"));
}

TEST_F(BindingTest, OldDevicesValidateThePairRecordExplicitly)
{
    // The version decides how the pairing is validated: with 6.1.3 the binding sends a
    // ValidatePair request, which the log shows. With the emulator's default version the test
    // above sees validation succeed even for a device that has forgotten the host.
    ASSERT_TRUE(m_emu.ok("set-value " + m_emu.udid() + " ProductVersion 6.1.3"));
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Api().AMDeviceConnect(device), 0);
    EXPECT_EQ(Api().AMDeviceValidatePairing(device), 0);
    EXPECT_TRUE(m_emu.logContains("lockdown", "ValidatePair", "", "OK"));
    ASSERT_TRUE(m_emu.ok("distrust " + m_emu.udid()));
    // Same connection, same record, new answer: the second validation asks the device again
    // instead of reusing the first result.
    EXPECT_NE(Api().AMDeviceValidatePairing(device), 0);
    EXPECT_TRUE(m_emu.logContains("lockdown", "ValidatePair", "", "InvalidHostID"));
    Api().AMDeviceDisconnect(device);
    // The log holds ValidatePair entries by now, so this check passes only if the operation name
    // is compared as a whole and not as a part of a longer one.
    EXPECT_FALSE(m_emu.logContains("lockdown", "Pair"));
}

// ---- services
// --------------------------------------------------------------------------------------------------------

TEST_F(BindingTest, StartServiceKeepsTheDevicesRefusal)
{
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ServiceHandle afc2 = 0;
    // The status expected below is 0x1000 + 27 = 4123: lockdown's error number without its sign,
    // moved up by 0x1000. A caller can therefore tell this refusal from other failures.
    const AppleStatus refused = Start(device, "com.apple.afc2", &afc2);
    // lockdown's InvalidService (-27), not a generic failure
    EXPECT_EQ(refused, 0x1000 + 27) << Describe(refused);
    EXPECT_TRUE(m_emu.logContains("lockdown", "StartService", "com.apple.afc2", "InvalidService"));

    // With this switched on the same request succeeds, which shows that the refusal came from the
    // device and not from the binding.
    ASSERT_TRUE(m_emu.ok("jailbreak " + m_emu.udid() + " on"));
    ASSERT_EQ(Start(device, "com.apple.afc2", &afc2), 0);
    EXPECT_GT(afc2, 0);
    ServiceHandle afc = 0;
    ASSERT_EQ(Start(device, "com.apple.afc", &afc), 0);
    EXPECT_NE(afc, afc2);
    EXPECT_EQ(Api().ServiceClose(afc2), 0);
    EXPECT_EQ(Api().ServiceClose(afc), 0);
    // A closed handle is no longer known: closing it again fails, and a send reports -1 without
    // taking anything.
    EXPECT_NE(Api().ServiceClose(afc), 0); // closed already
    EXPECT_EQ(Api().ServiceSend(afc, "x", 1), -1);

    // Without a session the device refuses the start.
    ASSERT_EQ(Api().AMDeviceConnect(device), 0);
    EXPECT_NE(Api().AMDeviceStartService(device, K("com.apple.afc"), &afc, nullptr), 0);
    Api().AMDeviceDisconnect(device);
}

TEST_F(BindingTest, LookupApplicationsIsKeyedByBundleIdentifier)
{
    const std::string udid = m_emu.udid();
    // Three applications for three cases: a user application with a display name, one without, and
    // a system application that the "User" filter must leave out.
    ASSERT_TRUE(m_emu.ok("install " + udid + " com.example.game name=游戏 exec=Game version=1.2"));
    ASSERT_TRUE(m_emu.ok("install " + udid + " com.example.noname exec=NoName"));
    ASSERT_TRUE(m_emu.ok("install " + udid + " com.apple.sys name=Sys type=System"));
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Begin(device), 0);

    AppleObject* options = Api().CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    Api().CFDictionaryAddValue(options, K("ApplicationType"), K("User"));
    AppleObject* result = nullptr;
    const AppleStatus status = Api().AMDeviceLookupApplications(device, options, &result);
    ASSERT_EQ(status, 0) << Describe(status);
    ASSERT_NE(result, nullptr);
    // Everything read out of the result is borrowed from it. Only the result and the options are
    // released, and the values must not be used after that.
    AppleObject* game = Api().CFDictionaryGetValue(result, K("com.example.game"));
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(Text(Api().CFDictionaryGetValue(game, K("CFBundleIdentifier"))), "com.example.game");
    EXPECT_EQ(Text(Api().CFDictionaryGetValue(game, K("CFBundleDisplayName"))), "游戏");
    EXPECT_EQ(Text(Api().CFDictionaryGetValue(game, K("CFBundleShortVersionString"))), "1.2");
    AppleObject* noname = Api().CFDictionaryGetValue(result, K("com.example.noname"));
    ASSERT_NE(noname, nullptr);
    // A missing display name stays missing. The lookup does not fill it in from the executable
    // name, so a caller has to choose its own fallback.
    EXPECT_EQ(Api().CFDictionaryGetValue(noname, K("CFBundleDisplayName")), nullptr);
    EXPECT_EQ(Text(Api().CFDictionaryGetValue(noname, K("CFBundleExecutable"))), "NoName");
    EXPECT_EQ(Api().CFDictionaryGetValue(result, K("com.apple.sys")), nullptr); // a system app
    Api().CFRelease(result);
    Api().CFRelease(options);

    options = Api().CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    Api().CFDictionaryAddValue(options, K("ApplicationType"), K("System"));
    // The same pointer takes the second result, which is possible because the first one was
    // released above. The filter now gives the opposite set.
    ASSERT_EQ(Api().AMDeviceLookupApplications(device, options, &result), 0);
    EXPECT_NE(Api().CFDictionaryGetValue(result, K("com.apple.sys")), nullptr);
    EXPECT_EQ(Api().CFDictionaryGetValue(result, K("com.example.game")), nullptr);
    Api().CFRelease(result);
    Api().CFRelease(options);
    End(device);
}

// ---- AFC
// ---------------------------------------------------------------------------------------------------------------

class AfcTest : public BindingTest
{
protected:
    // Starts the service and turns its handle into an AFC connection. The device is taken from the
    // first call and reused, so a test can open several connections under one subscription. Null
    // means a failure that has been recorded already; the caller's ASSERT then stops the test.
    AfcConnection* Open(const char* service = "com.apple.afc")
    {
        AppleDevice* device = m_device != nullptr ? m_device : FirstDevice();
        if (device == nullptr) {
            return nullptr;
        }
        ServiceHandle handle = 0;
        if (Start(device, service, &handle) != 0) {
            ADD_FAILURE() << "service did not start";
            return nullptr;
        }
        AfcConnection* connection = nullptr;
        const AppleStatus status = Api().AFCConnectionOpen(handle, 5, &connection);
        EXPECT_EQ(status, 0) << Describe(status);
        // The connection took the handle over.
        EXPECT_NE(Api().ServiceClose(handle), 0);
        return connection;
    }

    // A folder that cannot be opened gives the single entry "<error>", which differs from an empty
    // list.
    static std::vector<std::string> List(AfcConnection* connection, const char* path)
    {
        std::vector<std::string> names;
        AfcDirectory* directory = nullptr;
        if (Api().AFCDirectoryOpen(connection, path, &directory) != 0) {
            return {"<error>"};
        }
        char* name = nullptr;
        // The end of the listing is a successful read with a null name, so both conditions are
        // needed. Each name is copied into a string before the next read.
        while (Api().AFCDirectoryRead(connection, directory, &name) == 0 && name != nullptr) {
            names.emplace_back(name);
        }
        EXPECT_EQ(Api().AFCDirectoryClose(connection, directory), 0);
        return names;
    }

    // "<error>" means the path could not be queried, "<missing>" that it was but has no such key.
    // The loop reads the pairs to their end even after a match, so the last of several equal keys
    // would win.
    static std::string Info(AfcConnection* connection, const char* path, const char* wanted)
    {
        AfcFileInfo* info = nullptr;
        if (Api().AFCFileInfoOpen(connection, path, &info) != 0) {
            return "<error>";
        }
        std::string found = "<missing>";
        char* key = nullptr;
        char* value = nullptr;
        while (Api().AFCKeyValueRead(info, &key, &value) == 0 && key != nullptr && value != nullptr) {
            if (std::strcmp(key, wanted) == 0) {
                found = value;
            }
        }
        EXPECT_EQ(Api().AFCKeyValueClose(info), 0);
        return found;
    }

    // Test content in which misplaced data shows. i * 131 alone would repeat every 256 bytes;
    // adding i / 251 shifts the repeats. Byte 0 is 0, byte 256 is 1 and byte 65536 is 5 (65536 /
    // 251 = 261, of which the low 8 bits are 5), so a block delivered twice or in the wrong order
    // does not compare equal.
    static std::vector<std::uint8_t> Pattern(std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
        }
        return bytes;
    }
};

TEST_F(AfcTest, FolderFileInfoReadWriteRemove)
{
    AfcConnection* afc = Open();
    ASSERT_NE(afc, nullptr);
    ASSERT_EQ(Api().AFCDirectoryCreate(afc, "/Saves/slot"), 0);
    // 300 * 1024 + 17 = 307217 bytes, a size that is no multiple of the 64 KiB used for reading,
    // so the last block has to be a short one.
    const std::vector<std::uint8_t> content = Pattern(300 * 1024 + 17);

    AfcFileRef ref = 0;
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/Saves/slot/game.dat", kAfcModeWrite, &ref), 0);
    EXPECT_NE(ref, 0u);
    // Two write requests: each is one packet and must be taken whole.
    const std::uint32_t half = static_cast<std::uint32_t>(content.size() / 2);
    // The halves are 153608 and 153609 bytes. The status is the only answer a write gives, with no
    // count of bytes taken, so 0 has to mean that the whole half was written.
    ASSERT_EQ(Api().AFCFileRefWrite(afc, ref, content.data(), half), 0);
    ASSERT_EQ(Api().AFCFileRefWrite(afc, ref, content.data() + half, static_cast<std::uint32_t>(content.size()) - half),
              0);
    ASSERT_EQ(Api().AFCFileRefClose(afc, ref), 0);

    EXPECT_EQ(Info(afc, "/Saves/slot/game.dat", "st_size"), std::to_string(content.size()));
    EXPECT_EQ(Info(afc, "Saves/slot", "st_ifmt"), "S_IFDIR"); // without the leading slash: the same place
    const auto names = List(afc, "/Saves/slot");
    EXPECT_NE(std::find(names.begin(), names.end(), "game.dat"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), ".."), names.end());
    // A folder opened only to test that it exists costs no listing.
    AfcDirectory* directory = nullptr;
    ASSERT_EQ(Api().AFCDirectoryOpen(afc, "/Saves", &directory), 0);
    EXPECT_EQ(Api().AFCDirectoryClose(afc, directory), 0);
    // This must come before the List call below, which does read /Saves. The log already has the
    // listing of /Saves/slot from above, so the check also needs the path to be matched whole.
    EXPECT_FALSE(m_emu.logContains("com.apple.afc", "ReadDir", "/Saves"));
    auto listed = List(afc, "/Saves");
    // Sorted because the order of a listing is up to the device, while the set of names is not.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "slot"}));
    EXPECT_TRUE(m_emu.logContains("com.apple.afc", "ReadDir", "/Saves"));

    // Read back in requests of a fixed size; the counts add up to the file.
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/Saves/slot/game.dat", kAfcModeRead, &ref), 0);
    std::vector<std::uint8_t> back;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
        // The length goes in as the size of the request and comes back as the number of bytes
        // read, so it has to be set again in every round. Otherwise a short read would shrink all
        // later requests.
        std::uint32_t length = static_cast<std::uint32_t>(chunk.size());
        ASSERT_EQ(Api().AFCFileRefRead(afc, ref, chunk.data(), &length), 0);
        ASSERT_LE(length, chunk.size());
        // A successful read of 0 bytes is the end of the file. With 64 KiB requests the 307217
        // bytes take at least five reads with data before it.
        if (length == 0) {
            break;
        }
        back.insert(back.end(), chunk.begin(), chunk.begin() + length);
    }
    ASSERT_EQ(Api().AFCFileRefClose(afc, ref), 0);
    EXPECT_EQ(back, content);

    // The bytes are on the device's disk.
    std::ifstream host(m_emu.mediaDir() / "Saves/slot/game.dat", std::ios::binary);
    // The stream buffer iterators take every byte, including those that formatted input would skip
    // as white space. The extra parentheses keep the line from being read as a function
    // declaration.
    std::vector<std::uint8_t> onDisk((std::istreambuf_iterator<char>(host)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, content);

    // Writing mode 3 replaces the content.
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/Saves/slot/game.dat", kAfcModeWrite, &ref), 0);
    ASSERT_EQ(Api().AFCFileRefWrite(afc, ref, "new", 3), 0);
    ASSERT_EQ(Api().AFCFileRefClose(afc, ref), 0);
    // The size is 3 and not 307217 with three bytes changed: opening for writing has cut the old
    // content off.
    EXPECT_EQ(Info(afc, "/Saves/slot/game.dat", "st_size"), "3");

    // Removing a folder does not take its content along, so the file has to go before the folder
    // does.
    EXPECT_NE(Api().AFCRemovePath(afc, "/Saves/slot"), 0); // not empty
    EXPECT_EQ(Api().AFCRemovePath(afc, "/Saves/slot/game.dat"), 0);
    EXPECT_EQ(Api().AFCRemovePath(afc, "/Saves/slot"), 0);
    EXPECT_EQ(Info(afc, "/Saves/slot", "st_size"), "<error>");
    EXPECT_EQ(Api().AFCConnectionClose(afc), 0);
}

TEST_F(AfcTest, MissingPathsAndBadModesFail)
{
    AfcConnection* afc = Open();
    ASSERT_NE(afc, nullptr);
    AfcFileRef ref = 0;
    EXPECT_NE(Api().AFCFileRefOpen(afc, "/nowhere/file.dat", kAfcModeRead, &ref), 0);
    // A refused open leaves the reference at 0, the value that a successful open does not give
    // (checked in the test above).
    EXPECT_EQ(ref, 0u);
    EXPECT_NE(Api().AFCFileRefOpen(afc, "/missing.dat", kAfcModeRead, &ref), 0);
    EXPECT_FALSE(std::filesystem::exists(m_emu.mediaDir() / "missing.dat")) << "reading a missing file created it";
    // The list leaves out 2 and 3. Each of the other modes must be refused, and the check after
    // the loop shows that no refused open has created the file.
    for (const std::uint64_t mode : {0u, 1u, 4u, 5u, 6u, 99u}) {
        EXPECT_NE(Api().AFCFileRefOpen(afc, "/x.dat", mode, &ref), 0) << "mode " << mode;
    }
    EXPECT_FALSE(std::filesystem::exists(m_emu.mediaDir() / "x.dat"));
    AfcDirectory* directory = nullptr;
    EXPECT_NE(Api().AFCDirectoryOpen(afc, "/nowhere", &directory), 0);
    EXPECT_EQ(directory, nullptr);
    AfcFileInfo* info = nullptr;
    EXPECT_NE(Api().AFCFileInfoOpen(afc, "/nowhere", &info), 0);
    EXPECT_NE(Api().AFCRemovePath(afc, "/nowhere"), 0);
    // A file is not a folder.
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/plain.txt", kAfcModeWrite, &ref), 0);
    ASSERT_EQ(Api().AFCFileRefClose(afc, ref), 0);
    // The entry exists this time, so the refusal is about its kind and not about a missing path.
    // The directory pointer must stay null all the same.
    EXPECT_NE(Api().AFCDirectoryOpen(afc, "/plain.txt", &directory), 0);
    EXPECT_EQ(directory, nullptr);
    // The connection still works after refusals.
    EXPECT_EQ(Api().AFCDirectoryCreate(afc, "/fine"), 0);
    EXPECT_EQ(Api().AFCConnectionClose(afc), 0);
}

TEST_F(AfcTest, DeviceFailuresComeBackAsFailures)
{
    AfcConnection* afc = Open();
    ASSERT_NE(afc, nullptr);
    AfcFileRef ref = 0;
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/full.dat", kAfcModeWrite, &ref), 0);
    // Switched on after the open, so that it is the write that fails and not the opening of the
    // file.
    ASSERT_TRUE(m_emu.ok("disk-full " + m_emu.udid() + " on"));
    const std::vector<std::uint8_t> content = Pattern(4096);
    const AppleStatus full = Api().AFCFileRefWrite(afc, ref, content.data(), 4096);
    // The AFC error is kept inside the status, so a full disk can be told from other failures.
    EXPECT_EQ(full, imd::AfcStatus(AFC_E_NO_SPACE_LEFT)) << Describe(full);
    ASSERT_TRUE(m_emu.ok("disk-full " + m_emu.udid() + " off"));
    ASSERT_TRUE(m_emu.ok("afc-fail " + m_emu.udid() + " 1 5"));
    EXPECT_EQ(Api().AFCFileRefWrite(afc, ref, content.data(), 4096), imd::AfcStatus(AFC_E_WRITE_ERROR));
    // The write after the injected error succeeds on the same file and connection: a failure that
    // the device reports does not retire the connection, unlike the cut link in the next tests.
    EXPECT_EQ(Api().AFCFileRefWrite(afc, ref, content.data(), 4096), 0);
    EXPECT_EQ(Api().AFCFileRefClose(afc, ref), 0);
    EXPECT_EQ(Api().AFCConnectionClose(afc), 0);
}

TEST_F(AfcTest, CableCutInTheMiddleOfAWriteFailsItAndEveryLaterCall)
{
    AfcConnection* afc = Open();
    ASSERT_NE(afc, nullptr);
    AfcFileRef ref = 0;
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/big.dat", kAfcModeWrite, &ref), 0);
    // 4 MiB are 4194304 bytes, far more than the 1000000 given to link-drop, so the link is cut
    // while this one write is under way.
    const std::vector<std::uint8_t> content = Pattern(4 * 1024 * 1024);
    ASSERT_TRUE(m_emu.ok("link-drop " + m_emu.udid() + " 1000000"));
    EXPECT_NE(Api().AFCFileRefWrite(afc, ref, content.data(), static_cast<std::uint32_t>(content.size())), 0);
    // Even a write of 16 bytes fails now. The connection does not recover after a cut, whatever is
    // asked of it.
    EXPECT_NE(Api().AFCFileRefWrite(afc, ref, content.data(), 16), 0);
    EXPECT_NE(Api().AFCDirectoryCreate(afc, "/after"), 0);
    // Closing still succeeds on a dead connection. It has to, because it is what gives the
    // connection back, and TearDown counts the ones left open.
    EXPECT_EQ(Api().AFCConnectionClose(afc), 0);
    // The device left: the subscription says so.
    auto events = m_notifications->WaitFor(2);
    // Two events in all: the arrival seen by Open and the departure caused by the cut.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].message, kDeviceMessageArrived);
}

TEST_F(AfcTest, CableCutInTheMiddleOfAReadFailsTheCloseAndEveryLaterCall)
{
    const std::vector<std::uint8_t> content = Pattern(3 * 1024 * 1024);
    {
        // Written straight into the device's media folder, so the only large transfer over the
        // link is the read under test. The inner block closes the stream, and thereby flushes it,
        // before the device is asked for the file.
        std::ofstream host(m_emu.mediaDir() / "read.dat", std::ios::binary);
        host.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    AfcConnection* afc = Open();
    ASSERT_NE(afc, nullptr);
    AfcFileRef ref = 0;
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/read.dat", kAfcModeRead, &ref), 0);
    ASSERT_TRUE(m_emu.ok("link-drop " + m_emu.udid() + " 500000"));
    std::vector<std::uint8_t> buffer(content.size());
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    // 1.3.0 may report this read as complete, with garbage where the data was lost; whatever it says, the
    // connection is dead and the close that confirms the read fails.
    const AppleStatus status = Api().AFCFileRefRead(afc, ref, buffer.data(), &length);
    // Either answer is accepted, but each has its rule: a success may not claim more bytes than
    // were asked for, and a failure must set the length to 0 so that nobody uses the buffer.
    if (status == 0) {
        EXPECT_LE(length, buffer.size());
    } else {
        EXPECT_EQ(length, 0u);
    }
    EXPECT_NE(Api().AFCFileRefClose(afc, ref), 0) << "the close after a cut read succeeded";
    // Set again because the read above has overwritten it, possibly with 0, and a request for 0
    // bytes would not test anything.
    length = static_cast<std::uint32_t>(buffer.size());
    EXPECT_NE(Api().AFCFileRefRead(afc, ref, buffer.data(), &length), 0);
    EXPECT_NE(Api().AFCDirectoryCreate(afc, "/after"), 0);
    EXPECT_EQ(Api().AFCConnectionClose(afc), 0);
}

// ---- house_arrest over the service handle ----------------------------------------------------------------------

class HouseArrestTest : public AfcTest
{
protected:
    // Builds one request as house_arrest expects it: a length of four bytes, highest byte first,
    // then the XML. A body of 300 bytes gets the header 0, 0, 1, 44, as 1 * 256 + 44 = 300.
    static std::vector<std::uint8_t> Frame(const char* command, const char* identifier)
    {
        AppleObject* request = Api().CFDictionaryCreateMutable(nullptr, 2, nullptr, nullptr);
        Api().CFDictionaryAddValue(request, K("Command"), K(command));
        Api().CFDictionaryAddValue(request, K("Identifier"), K(identifier));
        AppleObject* xml = Api().CFPropertyListCreateXMLData(nullptr, request);
        const auto length = static_cast<std::uint32_t>(Api().CFDataGetLength(xml));
        std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(length >> 24),
                                           static_cast<std::uint8_t>(length >> 16),
                                           static_cast<std::uint8_t>(length >> 8),
                                           static_cast<std::uint8_t>(length)};
        // The bytes belong to the XML object, so they are copied into the frame before that object
        // is released.
        frame.insert(frame.end(), Api().CFDataGetBytePtr(xml), Api().CFDataGetBytePtr(xml) + length);
        Api().CFRelease(xml);
        Api().CFRelease(request);
        return frame;
    }

    // Receives one frame the way a socket reader does: header, then the body in pieces.
    static AppleObject* ReceiveReply(ServiceHandle handle)
    {
        std::uint8_t header[4];
        // The header is expected from a single receive; anything other than 4 bytes counts as no
        // reply.
        if (Api().ServiceReceive(handle, header, 4) != 4) {
            return nullptr;
        }
        // The bytes are widened to 32 bits without a sign before the shift, because a byte of 0x80
        // or more shifted by 24 would not fit a signed int. The header 0, 0, 1, 44 gives 256 + 44
        // = 300.
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | header[3];
        std::vector<std::uint8_t> body(length);
        std::uint32_t got = 0;
        while (got < length) {
            // Asks for at most 7 bytes at a time, so the binding has to hand out one reply over
            // many calls and keep the rest: a body of 300 bytes takes at least 43 of them.
            const std::int32_t n =
                Api().ServiceReceive(handle, body.data() + got, std::min<std::uint32_t>(length - got, 7));
            // 0 is the end of the stream and a negative value an error. Both mean that the body is
            // incomplete, and without this exit the loop would go on forever.
            if (n <= 0) {
                return nullptr;
            }
            got += static_cast<std::uint32_t>(n);
        }
        AppleObject* data = Api().CFDataCreate(nullptr, body.data(), length);
        AppleObject* reply =
            Api().CFPropertyListCreateFromXMLData(nullptr, data, kApplePlistMutableContainers, nullptr);
        Api().CFRelease(data);
        // Null when the body does not parse; otherwise a new reference that the caller releases.
        return reply;
    }

    // Returns -1 after recording the failure, so a caller has to check for a handle above 0 before
    // it uses it. On success the caller owns the handle until it closes it or opens AFC on it.
    ServiceHandle StartHouseArrest()
    {
        AppleDevice* device = m_device != nullptr ? m_device : FirstDevice();
        ServiceHandle handle = 0;
        if (device == nullptr || Start(device, "com.apple.mobile.house_arrest", &handle) != 0) {
            ADD_FAILURE() << "house_arrest did not start";
            return -1;
        }
        return handle;
    }
};

TEST_F(HouseArrestTest, VendContainerFramesThenAfcOnTheSameHandle)
{
    ASSERT_TRUE(m_emu.ok("install " + m_emu.udid() + " com.example.game name=Game"));
    const ServiceHandle handle = StartHouseArrest();
    ASSERT_GT(handle, 0);
    // The frame goes out in three pieces, split inside the header and inside the body.
    const std::vector<std::uint8_t> frame = Frame("VendContainer", "com.example.game");
    // The pieces are 2, 10 and the remaining size - 12 bytes. The first ends inside the four-byte
    // header, the second completes it and takes 8 bytes of the body. Each send must report its
    // full count, although the frame is not complete until the third.
    ASSERT_EQ(Api().ServiceSend(handle, frame.data(), 2), 2);
    ASSERT_EQ(Api().ServiceSend(handle, frame.data() + 2, 10), 10);
    const auto rest = static_cast<std::uint32_t>(frame.size() - 12);
    ASSERT_EQ(Api().ServiceSend(handle, frame.data() + 12, rest), static_cast<std::int32_t>(rest));

    AppleObject* reply = ReceiveReply(handle);
    ASSERT_NE(reply, nullptr);
    // The device answers "Complete" with a capital letter, as the log check below shows, so the
    // comparison has to ignore case.
    EXPECT_EQ(Api().CFStringCompare(
                  Api().CFDictionaryGetValue(reply, K("Status")), K("complete"), kAppleCompareCaseInsensitive),
              0);
    Api().CFRelease(reply);
    EXPECT_TRUE(m_emu.logContains("com.apple.mobile.house_arrest", "VendContainer", "com.example.game", "Complete"));

    AfcConnection* afc = nullptr;
    // The reply has been read to its last byte by now. That matters because AFC goes on with the
    // same stream, and leftover bytes of the reply would be taken for AFC data.
    ASSERT_EQ(Api().AFCConnectionOpen(handle, 5, &afc), 0);
    ASSERT_EQ(Api().AFCDirectoryCreate(afc, "/Documents/saves"), 0);
    AfcFileRef ref = 0;
    ASSERT_EQ(Api().AFCFileRefOpen(afc, "/Documents/saves/slot1.sav", kAfcModeWrite, &ref), 0);
    ASSERT_EQ(Api().AFCFileRefWrite(afc, ref, "progress", 8), 0);
    ASSERT_EQ(Api().AFCFileRefClose(afc, ref), 0);
    EXPECT_EQ(Api().ServiceSend(handle, frame.data(), 4), -1); // the handle belongs to the AFC connection now
    EXPECT_EQ(Api().AFCConnectionClose(afc), 0);

    // Read from the application's own container and not from the media folder, which shows that
    // the AFC connection is rooted where the VendContainer request asked.
    std::ifstream host(m_emu.containerDir("com.example.game") / "Documents/saves/slot1.sav");
    std::string content((std::istreambuf_iterator<char>(host)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "progress");
}

TEST_F(HouseArrestTest, MissingAppGetsAnErrorReplyWithoutStatus)
{
    const ServiceHandle handle = StartHouseArrest();
    ASSERT_GT(handle, 0);
    const std::vector<std::uint8_t> frame = Frame("VendContainer", "com.example.absent");
    ASSERT_EQ(Api().ServiceSend(handle, frame.data(), static_cast<std::uint32_t>(frame.size())),
              static_cast<std::int32_t>(frame.size()));
    AppleObject* reply = ReceiveReply(handle);
    ASSERT_NE(reply, nullptr);
    // A refusal has no Status at all, so a reader must be ready for null here and look for Error
    // instead.
    EXPECT_EQ(Api().CFDictionaryGetValue(reply, K("Status")), nullptr);
    EXPECT_EQ(Text(Api().CFDictionaryGetValue(reply, K("Error"))), "InstallationLookupFailed");
    Api().CFRelease(reply);
    // No AFC connection was opened on the handle, so it still belongs to the test, which has to
    // close it.
    EXPECT_EQ(Api().ServiceClose(handle), 0);
}

TEST_F(HouseArrestTest, MalformedOutgoingFramesAreRefused)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"zero length", {0, 0, 0, 0}},
        {"huge length", {0x7F, 0xFF, 0xFF, 0xFF}},
        {"body is not a property list", {0, 0, 0, 3, 'a', 'b', 'c'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a service of its own, because a refused frame makes the stream unusable
        // for the next one.
        const ServiceHandle handle = StartHouseArrest();
        ASSERT_GT(handle, 0);
        // The cases cover the header and the body: a length of 0, a length of 0x7FFFFFFF
        // (2147483647) that is refused without waiting for the bytes to follow, and a correct
        // length of 3 whose body does not parse.
        EXPECT_EQ(Api().ServiceSend(handle, c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), -1);
        // The stream is out of step from here on.
        std::uint8_t header[4];
        EXPECT_EQ(Api().ServiceReceive(handle, header, 4), -1);
        AfcConnection* afc = nullptr;
        // A failed open does not take the handle over, so the ServiceClose below still finds it
        // and succeeds.
        EXPECT_NE(Api().AFCConnectionOpen(handle, 5, &afc), 0);
        EXPECT_EQ(Api().ServiceClose(handle), 0);
    }
}

TEST_F(HouseArrestTest, DeviceLeavingWhileWaitingForTheReplyEndsTheReceive)
{
    ASSERT_TRUE(m_emu.ok("install " + m_emu.udid() + " com.example.game"));
    const ServiceHandle handle = StartHouseArrest();
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " on"));
    const std::vector<std::uint8_t> frame = Frame("VendContainer", "com.example.game");
    // The result is not checked: with the link stalled it does not matter here how much was taken.
    // What counts is that no reply can come.
    Api().ServiceSend(handle, frame.data(), static_cast<std::uint32_t>(frame.size()));
    // The delay gives the receive below time to start waiting, so the device leaves during the
    // call and not before it.
    std::thread unplug([&] {
        std::this_thread::sleep_for(300ms);
        m_emu.ok("detach " + m_emu.udid());
    });
    std::uint8_t header[4];
    // Both 0 (the stream ended) and a negative value (an error) are fine. The point is that the
    // call returns once the device has gone.
    EXPECT_LE(Api().ServiceReceive(handle, header, 4), 0);
    unplug.join();
    EXPECT_EQ(Api().ServiceClose(handle), 0);
}

// ---- threads
// -----------------------------------------------------------------------------------------------------------

TEST_F(BindingTest, CallsOnOneDeviceFromTwoThreadsAreSerialised)
{
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Begin(device), 0);
    // Both threads use the one lockdown connection; each request gets its own reply.
    auto work = [&](const char* key, int rounds, int* answered) {
        for (int i = 0; i < rounds; ++i) {
            AppleObject* value = Api().AMDeviceCopyValue(device, nullptr, K(key));
            *answered += value != nullptr ? 1 : 0;
            // Each reply is a new object, so it is released in every round; the counter has taken
            // note of it before.
            Api().CFRelease(value);
        }
    };
    int names = 0;
    int types = 0;
    // Each thread counts into a variable of its own, and both are read after the join, so the
    // counters need no lock. All 20 requests of each thread must have been answered.
    std::thread other(work, "DeviceName", 20, &names);
    work("ProductType", 20, &types);
    other.join();
    EXPECT_EQ(names, 20);
    EXPECT_EQ(types, 20);
    End(device);
}

TEST_F(BindingTest, TwoDevicesWorkInParallel)
{
    ASSERT_TRUE(m_emu.ok("add-device 00008030-00AA00BB00CC00DD"));
    m_notifications = std::make_unique<Notifications>();
    auto events = m_notifications->WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    auto work = [this](AppleDevice* device, bool* ok) {
        *ok = true;
        for (int i = 0; i < 3 && *ok; ++i) {
            // The steps are chained through ok: a failure skips the later steps of the round and
            // ends the loop. The connection is closed whenever it was opened, so a failed step
            // does not leave a service behind for TearDown to find.
            ServiceHandle handle = 0;
            *ok = Start(device, "com.apple.afc", &handle) == 0;
            AfcConnection* afc = nullptr;
            *ok = *ok && Api().AFCConnectionOpen(handle, 5, &afc) == 0;
            *ok = *ok && Api().AFCDirectoryCreate(afc, "/parallel") == 0;
            if (afc != nullptr) {
                Api().AFCConnectionClose(afc);
            }
        }
    };
    bool firstOk = false;
    bool secondOk = false;
    // The threads share the binding and the emulator, but each has its own device and result flag.
    // The flags are read after the join.
    std::thread other(work, events[1].device, &secondOk);
    work(events[0].device, &firstOk);
    other.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
}

TEST_F(BindingTest, DeviceObjectOutlivesItsDepartureWhileAnotherThreadHoldsIt)
{
    m_notifications = std::make_unique<Notifications>();
    auto events = m_notifications->WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    // The reference for the thread is taken before the thread starts. Taken inside the thread, it
    // could come after the collector had already dropped the last one.
    AppleDevice* held = Api().AMDeviceRetain(events[0].device);
    std::thread user([held] {
        for (int i = 0; i < 20; ++i) {
            // The detach may fall anywhere in these rounds, so a failed connect is normal and a
            // value may be missing. The test asks that the calls stay harmless to the object, not
            // that they succeed.
            if (Api().AMDeviceConnect(held) == 0) {
                AppleObject* value = Api().AMDeviceCopyValue(held, nullptr, K("ProductType"));
                Api().CFRelease(value);
                Api().AMDeviceDisconnect(held);
            }
        }
        Api().AMDeviceRelease(held);
    });
    ASSERT_TRUE(m_emu.ok("detach " + m_emu.udid()));
    m_notifications->WaitFor(2);
    m_notifications.reset(); // drops every reference but the user thread's
    // Joined before TearDown, which compares the number of live devices; the thread's release is
    // the last one to bring it back.
    user.join();
}

// ---- call deadline -------------------------------------------------------------------------------------------------

// libimobiledevice waits 30 s for a reply; a call ended well before that was ended by the deadline.
constexpr auto kWellBeforeTheLibrary = 20s;

// How the libraries send: wait (a while) for the socket to become writable, then send. selectLoop waits with select()
// as libusbmuxd 2.0 does; retryFailures counts a failed send as nothing sent and goes round again, as libimobiledevice
// does over libusbmuxd 2.1.0, whose failed sends report a positive number. Gives up after 20 s.
struct SendLoop
{
    bool selectLoop = false;
    bool retryFailures = false;
    // Bytes the socket has accepted so far. After a cut this can include bytes that went nowhere.
    std::size_t sent = 0;
    bool failed = false;

    void Run(int socket, const std::vector<char>& bytes)
    {
        const auto start = std::chrono::steady_clock::now();
        // Ends when all bytes are accepted, on a failure that is not retried, or after 20 s. The
        // time limit keeps a missing cut from hanging the test; the callers then see it as a run
        // of over 10 s.
        while (sent < bytes.size() && !failed && std::chrono::steady_clock::now() - start < 20s) {
            if (selectLoop) {
                // Set and timeout are built again in each round, because select changes the set
                // and may change the timeout. One wait lasts at most 100 * 1000 microseconds, a
                // tenth of a second.
                fd_set writable;
                FD_ZERO(&writable);
                FD_SET(socket, &writable);
                timeval wait{0, 100 * 1000};
                if (::select(socket + 1, nullptr, &writable, nullptr, &wait) <= 0) {
                    continue; // not writable yet: wait again, as the library does
                }
            }
            // MSG_NOSIGNAL turns a write to a closed peer into an error result; without it the
            // signal SIGPIPE would end the test process.
            const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // With retryFailures this stays false whatever happens, so such a loop can only end
            // early if sends start to succeed again. A retired socket has to provide exactly that.
            failed = n < 0 && !retryFailures;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
};

// What a retired number does for its owner: it stays open, takes writes that go nowhere, and a receive reports the
// end of the stream at once.
void ExpectRetired(int socket, int peer)
{
    // The send must succeed although nobody gets the byte: an owner that retries failed sends
    // would otherwise go round for ever.
    EXPECT_EQ(::send(socket, "x", 1, MSG_NOSIGNAL), 1);
    char byte = 0;
    EXPECT_EQ(::recv(socket, &byte, 1, MSG_DONTWAIT), 0) << "end of stream, not data and not EAGAIN";
    // The device end gets what was sent before the cut, then the end of the stream.
    std::vector<char> buffer(1024 * 1024);
    // Drains what had been sent before the cut. MSG_DONTWAIT makes an open but idle connection
    // give -1, so ending on 0 proves that our end has really gone from the device's point of view.
    ssize_t got = 0;
    while ((got = ::recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
    }
    EXPECT_EQ(got, 0);
}

TEST(CallDeadline, CutsOffTheSocketOfACallStillRunningAtItsDeadline)
{
    imd::ScopedCallDeadline deadline(300ms);
    // Nobody reads the other end: once the buffers are full a send waits, as into a stalled link. Every way of
    // waiting ends: a blocking send, libusbmuxd's loop of waiting for the socket to become writable, and a loop that
    // takes a failed send for "nothing sent yet" and tries again.
    const std::vector<char> bytes(16 * 1024 * 1024, 'x');
    for (const SendLoop how : {SendLoop{false, false}, SendLoop{true, false}, SendLoop{true, true}}) {
        SCOPED_TRACE(std::string(how.selectLoop ? "select loop" : "blocking send") +
                     (how.retryFailures ? ", failures retried" : ""));
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const auto start = std::chrono::steady_clock::now();
        // A copy, because Run changes the counters and the loop variable is const.
        SendLoop loop = how;
        bool expired = false;
        bool cutOff = false;
        {
            // The inner block ends the watch before the socket is examined and closed. A watch
            // must not outlive the socket number, which the system may give to another connection
            // after the close.
            imd::CallDeadline watch(pair[0]);
            loop.Run(pair[0], bytes);
            // Finish tells whether the call ran out of time, CutOff whether the socket was
            // retired. Here both are true; in the next test the peer's departure causes a cut
            // without an expiry.
            expired = watch.Finish();
            cutOff = watch.CutOff();
        }
        EXPECT_TRUE(expired);
        EXPECT_TRUE(cutOff);
        // The send ends: failed at the cut, or done into nothing after it.
        EXPECT_TRUE(loop.failed || loop.sent == bytes.size());
        // 10 s lies between the deadline of 300 ms and the 20 s after which Run gives up, so
        // staying below it shows that the cut ended the loop.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        ExpectRetired(pair[0], pair[1]);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// A connection whose device end is gone (unplugged, dropped) ends a call on it at once, not at its deadline, even
// when the sends' failures are retried; the socket is cut off, but the call did not run out of time.
TEST(CallDeadline, ADroppedConnectionEndsTheCallLongBeforeTheDeadline)
{
    // 60 s is well beyond both the 10 s allowed below and the 20 s limit of Run, so an early end
    // cannot come from the deadline.
    imd::ScopedCallDeadline deadline(60s);
    const std::vector<char> bytes(16 * 1024 * 1024, 'x');
    for (const bool fullFirst : {false, true}) {
        SCOPED_TRACE(fullFirst ? "dropped while the send waits" : "dropped before the send");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (!fullFirst) {
            ::close(pair[1]);
        }
        std::thread drop;
        if (fullFirst) {
            // The peer's number is copied into the thread, which closes it after 300 ms. By then
            // the socket buffers are full and the send is waiting, unlike in the first round where
            // the peer is gone from the start.
            drop = std::thread([peer = pair[1]] {
                std::this_thread::sleep_for(300ms);
                ::close(peer);
            });
        }
        const auto start = std::chrono::steady_clock::now();
        SendLoop loop{true, true};
        // Both flags start with the opposite of what is expected, so a check passes only if the
        // watch has supplied the value.
        bool expired = true;
        bool cutOff = false;
        {
            imd::CallDeadline watch(pair[0]);
            loop.Run(pair[0], bytes);
            expired = watch.Finish();
            cutOff = watch.CutOff();
        }
        if (drop.joinable()) {
            drop.join();
        }
        EXPECT_FALSE(expired);
        EXPECT_TRUE(cutOff);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        char byte = 0;
        EXPECT_EQ(::recv(pair[0], &byte, 1, MSG_DONTWAIT), 0);
        ::close(pair[0]);
    }
    // Bytes the device sent before it went are still read: the connection is left to its call until they are.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::send(pair[1], "reply", 5, MSG_NOSIGNAL), 5);
    ::close(pair[1]);
    {
        imd::CallDeadline watch(pair[0]);
        std::this_thread::sleep_for(300ms); // several of the watchdog's looks
        char reply[5];
        // All 5 bytes must still arrive although the peer closed long ago. If the watch had
        // retired the socket because of the closed peer, the reply would have been lost.
        EXPECT_EQ(::recv(pair[0], reply, sizeof reply, MSG_WAITALL), 5);
        EXPECT_FALSE(watch.CutOff());
    }
    ::close(pair[0]);
}

// Before a goodbye on the lockdown connection the binding asks whether the device end is still there.
TEST(CallDeadline, ADroppedSocketIsToldFromALiveOne)
{
    const struct
    {
        const char* name;
        int how; // -1: the device end stays, SHUT_WR: it stops sending, 99: it is closed
        bool dropped;
    } cases[] = {{"live", -1, false}, {"the device end shut for writing", SHUT_WR, true}, {"closed", 99, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // 99 is a marker for closing and not a shutdown mode, so it is handled before the value is
        // passed to shutdown.
        if (c.how == 99) {
            ::close(pair[1]);
        } else if (c.how >= 0) {
            ::shutdown(pair[1], c.how);
        }
        EXPECT_EQ(imd::SocketDropped(pair[0]), c.dropped);
        ::close(pair[0]);
        // In the closed case the number has been given back already; closing it a second time
        // could hit a descriptor opened since.
        if (c.how != 99) {
            ::close(pair[1]);
        }
    }
    // Having no socket is not the same as having a dropped one, so -1 gives false.
    EXPECT_FALSE(imd::SocketDropped(-1));
}

TEST(CallDeadline, CallsThatEndInTimeLeaveTheSocketAlone)
{
    imd::ScopedCallDeadline deadline(5s);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // One hundred short watches in a row on the same socket, each sending 2 bytes. The 200 bytes
    // read below show that none of them was diverted or lost.
    for (int i = 0; i < 100; ++i) {
        imd::CallDeadline watch(pair[0]);
        ASSERT_EQ(::send(pair[0], "ab", 2, MSG_NOSIGNAL), 2);
        EXPECT_FALSE(watch.Finish());
    }
    // The socket still works both ways after the watches.
    char back[200];
    EXPECT_EQ(::recv(pair[1], back, sizeof back, MSG_WAITALL), 200);
    EXPECT_EQ(::send(pair[1], "z", 1, MSG_NOSIGNAL), 1);
    // The other direction is tested too: a retired socket would report the end of the stream here
    // instead of the byte.
    EXPECT_EQ(::recv(pair[0], back, 1, 0), 1);
    // Without a socket nothing is watched.
    imd::CallDeadline none(-1);
    EXPECT_FALSE(none.Finish());
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(AfcTest, StalledLinkEndsAfcCallsAtTheDeadlineAndNeverAsSuccess)
{
    const std::vector<std::uint8_t> content = Pattern(3 * 1024 * 1024);
    {
        std::ofstream host(m_emu.mediaDir() / "stall-read.dat", std::ios::binary);
        host.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // Set before the connections are opened, so it also covers the healthy calls, which have to
    // finish within 2 s each.
    imd::ScopedCallDeadline deadline(2s);
    AfcConnection* writer = Open();
    ASSERT_NE(writer, nullptr);
    // Two connections, because the write that runs out of time retires its own; the read needs one
    // that has not been touched. Both files are opened before the link stalls.
    AfcConnection* reader = Open();
    ASSERT_NE(reader, nullptr);
    AfcFileRef out = 0;
    AfcFileRef in = 0;
    ASSERT_EQ(Api().AFCFileRefOpen(writer, "/stall-write.dat", kAfcModeWrite, &out), 0);
    ASSERT_EQ(Api().AFCFileRefOpen(reader, "/stall-read.dat", kAfcModeRead, &in), 0);
    ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " on"));

    // A large write: without the deadline the library blocks in its send until the device goes away.
    const std::vector<std::uint8_t> big = Pattern(4 * 1024 * 1024);
    auto start = std::chrono::steady_clock::now();
    const AppleStatus wrote = Api().AFCFileRefWrite(writer, out, big.data(), static_cast<std::uint32_t>(big.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheLibrary);
    // The call that ran out of time says so itself. It counts as broken, like a cut link, but
    // IsTimedOutStatus can tell the two apart, as the mux error below shows.
    EXPECT_EQ(wrote, imd::kStatusTimedOut) << Describe(wrote);
    EXPECT_EQ(ClassifyAppleStatus(wrote), AppleStatusKind::Broken);
    EXPECT_TRUE(IsTimedOutStatus(wrote));
    EXPECT_FALSE(IsTimedOutStatus(imd::AfcStatus(AFC_E_MUX_ERROR)));

    // A read cut by the shutdown: 1.3.0 may count it complete, the binding never does.
    std::vector<std::uint8_t> buffer(content.size());
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    start = std::chrono::steady_clock::now();
    const AppleStatus read = Api().AFCFileRefRead(reader, in, buffer.data(), &length);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheLibrary);
    EXPECT_EQ(read, imd::kStatusTimedOut) << Describe(read);
    // The length is 0 even if part of the file had arrived, so a caller cannot mistake the buffer
    // for data.
    EXPECT_EQ(length, 0u);

    // Both connections are retired at once, without waiting again.
    start = std::chrono::steady_clock::now();
    // Later calls get kStatusBroken and not kStatusTimedOut: they did not wait for anything, they
    // met a connection that had been retired before.
    EXPECT_EQ(Api().AFCDirectoryCreate(writer, "/after"), imd::kStatusBroken);
    EXPECT_EQ(Api().AFCFileRefClose(reader, in), imd::kStatusBroken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(Api().AFCConnectionClose(writer), 0);
    EXPECT_EQ(Api().AFCConnectionClose(reader), 0);

    // The device stays silent: nothing on it is asked again, and nothing waits.
    ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " off"));
    AppleDevice* device = m_device != nullptr ? m_device : FirstDevice();
    ASSERT_NE(device, nullptr);
    // The silence belongs to the device and not to a connection: both connections are closed and
    // the link moves again, yet the device stays marked until it is reset.
    EXPECT_NE(Api().DeviceIsSilent(device), 0);
    start = std::chrono::steady_clock::now();
    // Fails at once although the emulator would answer by now. Without this rule every further
    // step on a stalled device would cost another full deadline.
    EXPECT_EQ(Api().AMDeviceConnect(device), imd::kStatusTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A new attempt, once the link moves again: new connections work.
    Api().DeviceResetSilence(device);
    EXPECT_EQ(Api().DeviceIsSilent(device), 0);
    AfcConnection* after = Open();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(Api().AFCDirectoryCreate(after, "/after"), 0);
    EXPECT_EQ(Api().AFCConnectionClose(after), 0);
}

TEST_F(HouseArrestTest, StalledLinkEndsTheWaitForTheReplyAtTheDeadline)
{
    ASSERT_TRUE(m_emu.ok("install " + m_emu.udid() + " com.example.game"));
    imd::ScopedCallDeadline deadline(2s);
    const ServiceHandle handle = StartHouseArrest();
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " on"));
    const std::vector<std::uint8_t> frame = Frame("VendContainer", "com.example.game");
    // The result is left open, as a small frame may still fit into the buffers of a stalled link.
    // The wait for the reply is the call under test.
    Api().ServiceSend(handle, frame.data(), static_cast<std::uint32_t>(frame.size()));
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t header[4];
    // Exactly -1: running out of time is an error and must not look like the 0 of a peer that
    // closed the stream.
    EXPECT_EQ(Api().ServiceReceive(handle, header, 4), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheLibrary);
    EXPECT_EQ(Api().ServiceSend(handle, frame.data(), static_cast<std::uint32_t>(frame.size())), -1);
    EXPECT_EQ(Api().ServiceClose(handle), 0);
    ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " off"));
}

TEST_F(BindingTest, StalledLinkEndsLockdownRequestsAtTheDeadline)
{
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    // Set after the device has arrived, so that only the requests below run under the short
    // deadline.
    imd::ScopedCallDeadline deadline(2s);
    // A value, then a session (its TLS handshake has no time limit in the library), each on a fresh connection.
    for (const bool session : {false, true}) {
        SCOPED_TRACE(session ? "session" : "value");
        ASSERT_EQ(Api().AMDeviceConnect(device), 0);
        // Connection and pairing check are done while the link still moves, so the stalled request
        // is the value or the session start and nothing before it.
        ASSERT_EQ(Api().AMDeviceValidatePairing(device), 0);
        ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " on"));
        const auto start = std::chrono::steady_clock::now();
        if (session) {
            const AppleStatus status = Api().AMDeviceStartSession(device);
            EXPECT_NE(status, 0);
        } else {
            AppleObject* value = Api().AMDeviceCopyValue(device, nullptr, K("DeviceName"));
            EXPECT_EQ(value, nullptr);
            Api().CFRelease(value);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheLibrary);
        // The connection was dropped, and the device is silent: every request fails at once, without asking.
        EXPECT_EQ(Api().AMDeviceStartSession(device), imd::kStatusTimedOut);
        EXPECT_EQ(Api().AMDeviceConnect(device), imd::kStatusTimedOut);
        ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " off"));
        // The order matters: the link has to move again before the silence is reset, or the next
        // round's connect would run into the stall and mark the device silent once more.
        Api().DeviceResetSilence(device); // a new attempt
    }
    // Afterwards the device works again.
    ASSERT_EQ(Begin(device), 0);
    AppleObject* name = Api().AMDeviceCopyValue(device, nullptr, K("DeviceName"));
    EXPECT_NE(name, nullptr);
    Api().CFRelease(name);
    End(device);
}

TEST_F(BindingTest, OpenSessionServesTheNextUseWithoutAskingAgainAndStillEndsAtTheDeadline)
{
    AppleDevice* device = FirstDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Begin(device), 0);
    // The next use finds the connection, the pairing and the session as they were: the service start is the only
    // request, and neither usbmuxd nor lockdown is asked for anything else.
    std::size_t mark = m_emu.logMark();
    // There is no End before this second Begin on purpose: connection and session are still open,
    // and all four steps must succeed without a request of their own.
    ASSERT_EQ(Begin(device), 0);
    ServiceHandle handle = 0;
    const AppleStatus started = Api().AMDeviceStartService(device, K("com.apple.afc"), &handle, nullptr);
    ASSERT_EQ(started, 0) << Describe(started);
    EXPECT_EQ(Api().ServiceClose(handle), 0);
    std::vector<std::string> asked;
    const auto records = m_emu.log();
    for (std::size_t i = mark; i < records.size(); ++i) {
        asked.push_back(records[i].service + " " + records[i].operation + " " + records[i].path);
    }
    // Compared as a complete list. One extra record, such as a repeated session start or a second
    // connect, would make it fail.
    EXPECT_EQ(asked, std::vector<std::string>{"lockdown StartService com.apple.afc"});

    // The open connection stops moving bytes: a service start on it ends at the deadline, and the device is silent.
    imd::ScopedCallDeadline deadline(2s);
    ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " on"));
    const auto start = std::chrono::steady_clock::now();
    // The stall hits a connection that was healthy a moment ago, so being reused does not exempt
    // it from the deadline.
    EXPECT_EQ(Api().AMDeviceStartService(device, K("com.apple.afc"), &handle, nullptr), imd::kStatusTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellBeforeTheLibrary);
    EXPECT_EQ(Api().AMDeviceConnect(device), imd::kStatusTimedOut);
    ASSERT_TRUE(m_emu.ok("link-stall " + m_emu.udid() + " off"));

    // A new attempt starts on a fresh connection with a session of its own.
    Api().DeviceResetSilence(device);
    mark = m_emu.logMark();
    ASSERT_EQ(Begin(device), 0);
    // The log is fetched once into a variable because begin and end must come from the same
    // vector. The search starts at the new mark, since the first session's StartSession is also in
    // the log.
    const auto again = m_emu.log();
    EXPECT_TRUE(std::any_of(again.begin() + static_cast<std::ptrdiff_t>(mark), again.end(), [](const auto& r) {
        return r.service == "lockdown" && r.operation == "StartSession" && r.result == "OK";
    }));
    End(device);
}

} // namespace
