// Threaded behaviour of the emulator: many clients at once, device events to listeners, and the faults
// of the cable (unplug after N bytes, throttle, stall) and of AFC (fail, disk full) as clients meet them.
#include "AfcClient.h"
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using corvane::test::AfcClient;
using corvane::test::EmulatorProcess;

namespace {

// Checks what libimobiledevice calls return while the emulator misbehaves on command, and how it
// copes with parallel clients. The LinkFaults tests open their connections first and set the fault
// afterwards through the control channel, so that the handshake itself is not disturbed. Calls
// that are expected to block run on threads of their own, which leaves the test thread free to
// release the link or detach the device. The Concurrency tests collect device events in an
// EventLog shared with the library's callback, and run handshakes from several threads.
struct LockdownDeleter
{
    void operator()(lockdownd_client_private* c) const { lockdownd_client_free(c); }
};
using LockdownPtr = std::unique_ptr<lockdownd_client_private, LockdownDeleter>;

// Leaves the session in keep, which must not be null. If the device cannot be opened the result is
// LOCKDOWN_E_MUX_ERROR and keep is left as it was.
lockdownd_error_t Handshake(const std::string& udid, LockdownPtr* keep)
{
    idevice_t device = nullptr;
    if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) {
        return LOCKDOWN_E_MUX_ERROR;
    }
    lockdownd_client_t client = nullptr;
    const lockdownd_error_t result = lockdownd_client_new_with_handshake(device, &client, "corvane-test");
    // A failed handshake that leaves client null empties keep; unique_ptr does not call its
    // deleter on null.
    keep->reset(client);
    // The lockdown client keeps its own connection; the device handle is not needed after this.
    idevice_free(device);
    return result;
}

std::string StringValue(lockdownd_client_t client, const char* key)
{
    plist_t value = nullptr;
    if (lockdownd_get_value(client, nullptr, key, &value) != LOCKDOWN_E_SUCCESS || !value) {
        return "(missing)";
    }
    // Starts as null so that a node that yields no string gives an empty result; free(nullptr)
    // does nothing.
    char* text = nullptr;
    plist_get_string_val(value, &text);
    std::string out = text ? text : "";
    free(text);
    plist_free(value);
    return out;
}

// Looks at the first listed device only, so it suits tests that run a single one. The spaces
// around the word make it match as a separate field of the line.
bool Attached(const EmulatorProcess& emu)
{
    const auto devices = emu.listing("devices");
    return !devices.empty() && devices[0].find(" attached ") != std::string::npos;
}

TEST(LinkFaults, UnplugAfterNBytesCutsATransferAndDetaches)
{
    if (CORVANE_LIBUSBMUXD_SEND_LOOPS) {
        GTEST_SKIP() << "libusbmuxd 2.1.0: the cut transfer would loop for ever in libimobiledevice's send (the "
                        "binding's cut sweep covers the cut)";
    }
    EmulatorProcess emu;
    AfcClient afc(emu.udid());
    ASSERT_EQ(afc.error(), 0);
    ASSERT_TRUE(emu.ok("link-drop " + emu.udid() + " 100000"));
    const std::string data(1 << 20, 'x');
    const afc_error_t result = afc.writeFile("/Downloads/big.bin", data);
    EXPECT_NE(result, AFC_E_SUCCESS);
    EXPECT_FALSE(Attached(emu));
    idevice_t gone = nullptr;
    EXPECT_EQ(idevice_new(&gone, emu.udid().c_str()), IDEVICE_E_NO_DEVICE);
    // Whatever reached the device before the cut is at most what crossed the cable.
    std::error_code ec;
    EXPECT_LT(std::filesystem::file_size(emu.mediaDir() / "Downloads/big.bin", ec), 100000u);

    ASSERT_TRUE(emu.ok("attach " + emu.udid()));
    AfcClient again(emu.udid());
    ASSERT_EQ(again.error(), 0);
    EXPECT_EQ(again.writeFile("/Downloads/big.bin", data), AFC_E_SUCCESS);
    EXPECT_EQ(std::filesystem::file_size(emu.mediaDir() / "Downloads/big.bin"), data.size());
}

TEST(LinkFaults, ThrottleHoldsTheLinkToItsRate)
{
    EmulatorProcess emu;
    AfcClient afc(emu.udid());
    ASSERT_EQ(afc.error(), 0);
    ASSERT_TRUE(emu.ok("link-throttle " + emu.udid() + " 2000000"));
    const std::string data(3 * 1000 * 1000, 'y');
    // Timing starts once the connection is open and the rate is set, so it covers just the open,
    // write and close inside writeFile. steady_clock is not moved by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(afc.writeFile("/Downloads/slow.bin", data), AFC_E_SUCCESS);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 3 MB at 2 MB/s cannot take less than about 1.5 s (a lower bound only).
    EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
    ASSERT_TRUE(emu.ok("link-throttle " + emu.udid() + " off"));
}

// The throttle paces the cable, not each connection: two connections writing at once share its rate, and it is
// no faster for one that waited.
TEST(LinkFaults, ThrottleIsOneLinkForEveryConnection)
{
    EmulatorProcess emu;
    AfcClient first(emu.udid());
    AfcClient second(emu.udid());
    ASSERT_EQ(first.error(), 0);
    ASSERT_EQ(second.error(), 0);
    ASSERT_TRUE(emu.ok("link-throttle " + emu.udid() + " 2000000"));
    const std::string data(1500 * 1000, 'z');
    const auto start = std::chrono::steady_clock::now();
    afc_error_t secondResult = AFC_E_UNKNOWN_ERROR;
    std::thread other([&] { secondResult = second.writeFile("/Downloads/two.bin", data); });
    EXPECT_EQ(first.writeFile("/Downloads/one.bin", data), AFC_E_SUCCESS);
    other.join();
    EXPECT_EQ(secondResult, AFC_E_SUCCESS);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 3 MB at 2 MB/s in all; connections paced on their own would take about 0.75 s.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
    ASSERT_TRUE(emu.ok("link-throttle " + emu.udid() + " off"));
}

TEST(LinkFaults, StallHoldsRepliesUntilReleased)
{
    EmulatorProcess emu;
    AfcClient afc(emu.udid());
    ASSERT_EQ(afc.error(), 0);
    ASSERT_TRUE(emu.ok("link-stall " + emu.udid() + " on"));
    // Atomic because this thread reads it while the reader may be writing it. result can be a
    // plain variable: it is read only after join().
    std::atomic<bool> done{false};
    afc_error_t result = AFC_E_UNKNOWN_ERROR;
    std::thread reader([&] {
        char** list = nullptr;
        result = afc_read_directory(afc.get(), "/", &list);
        if (list) {
            afc_dictionary_free(list);
        }
        done = true;
    });
    // Gives the request time to go out and, if the stall did not hold, to be answered. A slow
    // thread start leaves done false too, so a busy machine cannot fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    // The release has to come before join(), which would otherwise wait until the library gave up
    // on the reply.
    ASSERT_TRUE(emu.ok("link-stall " + emu.udid() + " off"));
    reader.join();
    EXPECT_EQ(result, AFC_E_SUCCESS);
}

TEST(LinkFaults, StalledLinkEndsRequestsAtTheLibraryReceiveTimeoutButNotALargeSend)
{
    // libimobiledevice 1.3.0 waits 30 s for each reply (lockdown, property-list services, AFC) and then gives
    // up; a request made of several exchanges (a new handshake) takes that long per exchange. A send has no
    // time-out: once the socket buffers are full, a large AFC write blocks until the link moves
    // again or the device goes away.
    using Clock = std::chrono::steady_clock;
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    LockdownPtr lockdown;
    ASSERT_EQ(Handshake(udid, &lockdown), LOCKDOWN_E_SUCCESS);
    AfcClient small(udid);
    ASSERT_EQ(small.error(), 0);
    AfcClient large(udid);
    ASSERT_EQ(large.error(), 0);
    uint64_t handle = 0;
    ASSERT_EQ(afc_file_open(large.get(), "/Downloads/large.bin", AFC_FOPEN_WRONLY, &handle), AFC_E_SUCCESS);

    ASSERT_TRUE(emu.ok("link-stall " + udid + " on"));
    const auto start = Clock::now();
    struct Outcome
    {
        int result = 0;
        Clock::duration elapsed{};
    };
    Outcome value, info;
    std::atomic<bool> writeDone{false};
    afc_error_t writeResult = AFC_E_SUCCESS;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        plist_t node = nullptr;
        value.result = lockdownd_get_value(lockdown.get(), nullptr, "DeviceName", &node);
        value.elapsed = Clock::now() - start;
        plist_free(node);
    });
    threads.emplace_back([&] {
        char** pairs = nullptr;
        info.result = afc_get_file_info(small.get(), "/DCIM", &pairs);
        info.elapsed = Clock::now() - start;
        afc_dictionary_free(pairs);
    });
    // With libusbmuxd 2.1.0 the write's send gives up waiting after 10 s and then loops for ever (it never reports
    // the failure), so it is not tried there.
    std::thread writer;
    if (!CORVANE_LIBUSBMUXD_SEND_LOOPS) {
        writer = std::thread([&] {
            const std::string data(4 << 20, 'w');
            uint32_t written = 0;
            writeResult =
                afc_file_write(large.get(), handle, data.data(), static_cast<uint32_t>(data.size()), &written);
            writeDone = true;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const Outcome* o : {&value, &info}) {
        SCOPED_TRACE(o == &value ? "lockdown GetValue" : "AFC GetFileInfo");
        EXPECT_NE(o->result, 0);
        EXPECT_GE(o->elapsed, std::chrono::seconds(25)); // the library's time-out, not the emulator, ended it
        EXPECT_LE(o->elapsed, std::chrono::seconds(50));
    }
    EXPECT_EQ(info.result, AFC_E_MUX_ERROR);
    if (CORVANE_LIBUSBMUXD_SEND_LOOPS) {
        GTEST_SKIP() << "libusbmuxd 2.1.0: the large write would loop for ever in libimobiledevice's send; not "
                        "tried";
    }
    // The large write is still blocked; pulling the cable ends it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(writeDone.load());
    ASSERT_TRUE(emu.ok("detach " + udid));
    writer.join();
    EXPECT_NE(writeResult, AFC_E_SUCCESS);

    ASSERT_TRUE(emu.ok("link-stall " + udid + " off"));
    ASSERT_TRUE(emu.ok("attach " + udid));
    AfcClient after(udid);
    EXPECT_EQ(after.error(), 0);
}

TEST(LinkFaults, AfcFaultsFromTheControlChannel)
{
    EmulatorProcess emu;
    AfcClient afc(emu.udid());
    ASSERT_EQ(afc.error(), 0);
    // With "2 8" the second request from now on gets status 8, which is AFC_E_OBJECT_NOT_FOUND.
    // The requests before and after it succeed, so the fault fires once.
    ASSERT_TRUE(emu.ok("afc-fail " + emu.udid() + " 2 8"));
    char** info = nullptr;
    EXPECT_EQ(afc_get_file_info(afc.get(), "/DCIM", &info), AFC_E_SUCCESS); // 1st
    afc_dictionary_free(info);
    // Cleared after each free: a failing call may leave the pointer untouched, and the next free
    // would then release the same list twice.
    info = nullptr;
    EXPECT_EQ(afc_get_file_info(afc.get(), "/DCIM", &info), AFC_E_OBJECT_NOT_FOUND); // 2nd fails
    afc_dictionary_free(info);
    info = nullptr;
    EXPECT_EQ(afc_get_file_info(afc.get(), "/DCIM", &info), AFC_E_SUCCESS);
    afc_dictionary_free(info);

    ASSERT_TRUE(emu.ok("disk-full " + emu.udid() + " on"));
    EXPECT_EQ(afc.writeFile("/Downloads/full.bin", std::string(4096, 'z')), AFC_E_NO_SPACE_LEFT);
    // Lifts the full disk for the connection that is already open; the same client repeats the
    // same write and now succeeds.
    ASSERT_TRUE(emu.ok("faults-clear " + emu.udid()));
    EXPECT_EQ(afc.writeFile("/Downloads/full.bin", std::string(4096, 'z')), AFC_E_SUCCESS);
}
TEST(LinkFaults, RenameReplaceSwitchFromTheControlChannel)
{
    EmulatorProcess emu;
    AfcClient afc(emu.udid());
    ASSERT_EQ(afc.error(), 0);
    const std::filesystem::path media = emu.mediaDir();
    // Puts both files in place with known contents. It is called again before the second half,
    // because by then save.tmp has been renamed to free.dat.
    auto prepare = [&] {
        EXPECT_EQ(afc.writeFile("/Downloads/save.tmp", "new"), AFC_E_SUCCESS);
        EXPECT_EQ(afc.writeFile("/Downloads/save.dat", "old"), AFC_E_SUCCESS);
    };
    // Any read failure becomes "(missing)", so one comparison covers both the existence and the
    // content of a file.
    auto content = [&](const char* name) {
        std::string data;
        return afc.readFile(std::string("/Downloads/") + name, data) == AFC_E_SUCCESS ? data : "(missing)";
    };

    ASSERT_TRUE(emu.ok("rename-replace " + emu.udid() + " off"));
    prepare();
    // A refused rename must change nothing: source and target keep their contents. The "16"
    // expected in the log is the numeric value of AFC_E_OBJECT_EXISTS.
    EXPECT_EQ(afc_rename_path(afc.get(), "/Downloads/save.tmp", "/Downloads/save.dat"), AFC_E_OBJECT_EXISTS);
    EXPECT_EQ(content("save.tmp"), "new");
    EXPECT_EQ(content("save.dat"), "old");
    EXPECT_TRUE(emu.logContains("com.apple.afc", "RenamePath", "/Downloads/save.tmp -> /Downloads/save.dat", "16"));
    // With the switch off only replacing is refused; a rename to an unused name still works.
    EXPECT_EQ(afc_rename_path(afc.get(), "/Downloads/save.tmp", "/Downloads/free.dat"), AFC_E_SUCCESS);
    EXPECT_EQ(content("free.dat"), "new");
    EXPECT_FALSE(std::filesystem::exists(media / "Downloads/save.tmp"));

    // It is how the device behaves, not a fault: faults-clear keeps it; "on" replaces again, as rename(2) does.
    ASSERT_TRUE(emu.ok("faults-clear " + emu.udid()));
    prepare();
    EXPECT_EQ(afc_rename_path(afc.get(), "/Downloads/save.tmp", "/Downloads/save.dat"), AFC_E_OBJECT_EXISTS);
    ASSERT_TRUE(emu.ok("rename-replace " + emu.udid() + " on"));
    EXPECT_EQ(afc_rename_path(afc.get(), "/Downloads/save.tmp", "/Downloads/save.dat"), AFC_E_SUCCESS);
    EXPECT_EQ(content("save.dat"), "new");
    EXPECT_EQ(content("save.tmp"), "(missing)");
    EXPECT_EQ(emu.control("rename-replace " + emu.udid() + " maybe"), "ERR expected on or off");
}

// Shared between the library's event callback and the test thread. mutex guards events, and
// changed is signalled after each addition.
struct EventLog
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> events;
};

void OnEvent(const idevice_event_t* event, void* data)
{
    auto* log = static_cast<EventLog*>(data);
    std::lock_guard lock(log->mutex);
    // The UDID is copied into a string of our own, because the event belongs to the library; a
    // null one is stored as empty.
    log->events.emplace_back(event->event, event->udid ? event->udid : "");
    log->changed.notify_all();
}

TEST(Concurrency, ListenersSeeDetachAndAttach)
{
    EmulatorProcess emu;
    EventLog log;
    ASSERT_EQ(idevice_event_subscribe(OnEvent, &log), IDEVICE_E_SUCCESS);
    // n is the total since the subscription, not the number still to come. The predicate is tested
    // before waiting, so an event that arrived earlier counts; after 20 s without enough events
    // the result is false.
    auto waitFor = [&](size_t n) {
        std::unique_lock lock(log.mutex);
        return log.changed.wait_for(lock, std::chrono::seconds(20), [&] { return log.events.size() >= n; });
    };
    EXPECT_TRUE(waitFor(1)); // the device that is already there
    ASSERT_TRUE(emu.ok("detach " + emu.udid()));
    EXPECT_TRUE(waitFor(2));
    ASSERT_TRUE(emu.ok("attach " + emu.udid()));
    EXPECT_TRUE(waitFor(3));
    // Ends the callbacks before log goes out of scope. The lock is taken afterwards, because a
    // callback waiting for the mutex could not finish while this thread held it.
    idevice_event_unsubscribe();
    std::lock_guard lock(log.mutex);
    ASSERT_GE(log.events.size(), 3u);
    // The order is fixed because the test waited for each event before it sent the next command.
    EXPECT_EQ(log.events[0], std::make_pair(int(IDEVICE_DEVICE_ADD), emu.udid()));
    EXPECT_EQ(log.events[1], std::make_pair(int(IDEVICE_DEVICE_REMOVE), emu.udid()));
    EXPECT_EQ(log.events[2], std::make_pair(int(IDEVICE_DEVICE_ADD), emu.udid()));
}

TEST(Concurrency, ManyClientsAtOnce)
{
    EmulatorProcess emu;
    // libusbmuxd sets up its program name on first use without a lock; threads racing on it leak a copy. One
    // client first, so that the eight below find it set.
    {
        LockdownPtr first;
        ASSERT_EQ(Handshake(emu.udid(), &first), LOCKDOWN_E_SUCCESS);
    }
    // A thread adds one only after all three of its rounds; any failure makes it return early. The
    // expected 8 therefore stands for 24 complete handshakes, service starts and value reads.
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                LockdownPtr client;
                if (Handshake(emu.udid(), &client) != LOCKDOWN_E_SUCCESS) {
                    return;
                }
                lockdownd_service_descriptor_t service = nullptr;
                if (lockdownd_start_service(client.get(), "com.apple.mobile.installation_proxy", &service) !=
                    LOCKDOWN_E_SUCCESS) {
                    return;
                }
                lockdownd_service_descriptor_free(service);
                if (StringValue(client.get(), "ProductType") != "iPhone12,1") {
                    return;
                }
            }
            ++succeeded;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(succeeded.load(), 8);
    // The control channel must still answer after the load.
    EXPECT_EQ(emu.control("ping"), "OK pong");
}

} // namespace
