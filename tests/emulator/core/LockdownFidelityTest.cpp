// libimobiledevice's library against the emulator: the handshake in every trust state, values, services,
// device events and concurrent clients.
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using corvane::test::EmulatorProcess;

namespace {

// Runs libimobiledevice's own calls against a fresh emulator in each test and compares result
// codes and values with fixed expectations. Control commands put the device into a state;
// Handshake then shows how a client meets that state, and TrustOf reads it back from the
// emulator's device list. A session kept from Handshake outlives the device handle it was opened
// with, and the tests read values and start services through it. The smart pointers matter because
// a failed ASSERT returns from the test at once, and the handles must still be freed.
struct DeviceDeleter
{
    void operator()(idevice_private* d) const { idevice_free(d); }
};
using DevicePtr = std::unique_ptr<idevice_private, DeviceDeleter>;
struct LockdownDeleter
{
    void operator()(lockdownd_client_private* c) const { lockdownd_client_free(c); }
};
using LockdownPtr = std::unique_ptr<lockdownd_client_private, LockdownDeleter>;

// A failure is recorded with EXPECT, as ASSERT cannot be used in a function that returns a value.
// The test goes on, so the caller may get an empty pointer.
DevicePtr OpenDevice(const std::string& udid)
{
    idevice_t device = nullptr;
    EXPECT_EQ(idevice_new(&device, udid.c_str()), IDEVICE_E_SUCCESS);
    return DevicePtr(device);
}

// The handshake's result code, as a client that classifies trust errors sees it.
lockdownd_error_t Handshake(const std::string& udid, LockdownPtr* keep = nullptr)
{
    DevicePtr device = OpenDevice(udid);
    if (!device) {
        return LOCKDOWN_E_MUX_ERROR;
    }
    lockdownd_client_t client = nullptr;
    const lockdownd_error_t result = lockdownd_client_new_with_handshake(device.get(), &client, "corvane-test");
    // With keep, the caller takes over the session and any older one held there is freed. Without
    // it only the result code matters, and an opened session is closed right away.
    if (keep) {
        keep->reset(client);
    } else if (client) {
        lockdownd_client_free(client);
    }
    return result;
}

// A null domain asks for the device's general values. A failed request and a value of another type
// give different texts, so a failed comparison shows which of the two happened.
std::string StringValue(lockdownd_client_t client, const char* domain, const char* key)
{
    plist_t value = nullptr;
    if (lockdownd_get_value(client, domain, key, &value) != LOCKDOWN_E_SUCCESS || !value) {
        return "(missing)";
    }
    char* text = nullptr;
    if (plist_get_node_type(value) == PLIST_STRING) {
        plist_get_string_val(value, &text);
    }
    std::string out = text ? text : "(not a string)";
    free(text);
    plist_free(value);
    return out;
}

// Returns the trust word the emulator lists for this UDID, or "(no device)" when no line starts
// with it.
std::string TrustOf(const EmulatorProcess& emu, const std::string& udid)
{
    for (const std::string& line : emu.listing("devices")) {
        // rfind with position 0 tests for a prefix. The added space keeps a UDID from matching a
        // longer one that begins the same way.
        if (line.rfind(udid + " ", 0) == 0) {
            // <udid> attached <id> <trust> <name...>
            std::vector<std::string> words;
            size_t start = 0;
            // Only four words are split off, because the name after them may contain spaces. A
            // line "<udid> attached 1 trusted Corvane Test iPhone" gives words[3] = "trusted".
            for (int i = 0; i < 4; ++i) {
                const size_t space = line.find(' ', start);
                words.push_back(line.substr(start, space - start));
                start = space + 1;
            }
            return words[3];
        }
    }
    return "(no device)";
}

TEST(LockdownFidelity, TrustedDeviceGivesASessionAndItsValues)
{
    EmulatorProcess emu;
    LockdownPtr client;
    ASSERT_EQ(Handshake(emu.udid(), &client), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(StringValue(client.get(), nullptr, "ProductVersion"), "14.8");
    EXPECT_EQ(StringValue(client.get(), nullptr, "BasebandVersion"), "3.00.00");
    EXPECT_EQ(StringValue(client.get(), nullptr, "ActivationState"), "Activated");
    EXPECT_EQ(StringValue(client.get(), nullptr, "UniqueDeviceID"), emu.udid());
    EXPECT_EQ(StringValue(client.get(), nullptr, "NoSuchKey"), "(missing)");

    // Read directly and not through StringValue, because the capacity is an integer node.
    plist_t disk = nullptr;
    ASSERT_EQ(lockdownd_get_value(client.get(), "com.apple.disk_usage", "TotalDiskCapacity", &disk),
              LOCKDOWN_E_SUCCESS);
    uint64_t capacity = 0;
    plist_get_uint_val(disk, &capacity);
    plist_free(disk);
    EXPECT_GT(capacity, 0u);

    // Without a domain and a key the reply is one dictionary of values.
    plist_t all = nullptr;
    ASSERT_EQ(lockdownd_get_value(client.get(), nullptr, nullptr, &all), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(plist_get_node_type(all), PLIST_DICT);
    // The item still belongs to the dictionary, so only all is freed.
    EXPECT_NE(plist_dict_get_item(all, "DevicePublicKey"), nullptr);
    plist_free(all);
}

TEST(LockdownFidelity, SetValueRenamesTheDeviceAndOtherKeysAreProhibited)
{
    EmulatorProcess emu;
    LockdownPtr client;
    ASSERT_EQ(Handshake(emu.udid(), &client), LOCKDOWN_E_SUCCESS);
    // Characters outside ASCII and spaces check that the name comes back byte for byte.
    const std::string name = "测试机 of Ann";
    // The new node is not freed here: the library puts it into its request and frees it along with
    // that.
    EXPECT_EQ(lockdownd_set_value(client.get(), nullptr, "DeviceName", plist_new_string(name.c_str())),
              LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(StringValue(client.get(), nullptr, "DeviceName"), name);
    EXPECT_EQ(lockdownd_set_value(client.get(), nullptr, "ProductVersion", plist_new_string("99.0")),
              LOCKDOWN_E_SET_PROHIBITED);
    // A refused write must leave the old value in place.
    EXPECT_EQ(StringValue(client.get(), nullptr, "ProductVersion"), "14.8");
    // The name is the device's: a new emulator client sees it too.
    client.reset();
    ASSERT_EQ(Handshake(emu.udid(), &client), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(StringValue(client.get(), nullptr, "DeviceName"), name);
}

// Follows one device through its trust states. The steps build on each other, so their order
// matters: a later state starts from the pairing and the host record left by the earlier ones.
TEST(LockdownFidelity, TrustStateMachine)
{
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    EXPECT_EQ(TrustOf(emu, udid), "trusted");

    // The Trust dialog shows: the client pairs on its own and is told to wait.
    ASSERT_TRUE(emu.ok("pending " + udid));
    EXPECT_EQ(TrustOf(emu, udid), "untrusted-pending");
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    // The record file is the host's half of a pairing, so none may exist while the dialog is still
    // unanswered.
    EXPECT_FALSE(std::filesystem::exists(emu.root() / "usbmuxd" / (udid + ".plist")));

    // A passcode comes before the dialog.
    ASSERT_TRUE(emu.ok("passcode " + udid + " on"));
    // The device is still pending here, so this also shows that the passcode error takes
    // precedence over the pending one.
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_PASSWORD_PROTECTED);
    ASSERT_TRUE(emu.ok("passcode " + udid + " off"));

    // The user taps "Trust": the next attempt pairs, saves the record with usbmuxd and gets its session.
    ASSERT_TRUE(emu.ok("accept " + udid));
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(TrustOf(emu, udid), "trusted");
    EXPECT_TRUE(std::filesystem::exists(emu.root() / "usbmuxd" / (udid + ".plist")));
    EXPECT_TRUE(emu.logContains("lockdown", "Pair", "", "OK"));
    EXPECT_TRUE(emu.logContains("usbmuxd", "SavePairRecord", "", "OK"));
    // Paired hosts keep their sessions on a locked device.
    ASSERT_TRUE(emu.ok("passcode " + udid + " on"));
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_SUCCESS);
    ASSERT_TRUE(emu.ok("passcode " + udid + " off"));

    // The device forgets the host while the host keeps its record.
    ASSERT_TRUE(emu.ok("distrust " + udid));
    EXPECT_EQ(TrustOf(emu, udid), "invalid-host");
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_INVALID_HOST_ID);
    // The pairing is refused when the session is started, not when the connection is opened.
    EXPECT_TRUE(emu.logContains("lockdown", "StartSession", "", "InvalidHostID"));

    ASSERT_TRUE(emu.ok("deny " + udid));
    EXPECT_EQ(TrustOf(emu, udid), "untrusted-denied");
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_USER_DENIED_PAIRING);

    // Restores the pairing without a dialog: the handshake succeeds with no accept in between.
    ASSERT_TRUE(emu.ok("trust " + udid));
    EXPECT_EQ(TrustOf(emu, udid), "trusted");
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_SUCCESS);
}

TEST(LockdownFidelity, UntrustedNewDeviceWaitsForTheTrustTap)
{
    EmulatorProcess emu;
    // Added next to the emulator's default device, so the commands and checks below name this UDID
    // and not emu.udid().
    const std::string udid = "00008101-0000000000000077";
    ASSERT_EQ(emu.control("add-device " + udid + " untrusted"), "OK " + udid);
    EXPECT_EQ(TrustOf(emu, udid), "untrusted-pending");
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING) << "asking again changes nothing";
    EXPECT_FALSE(std::filesystem::exists(emu.root() / "usbmuxd" / (udid + ".plist"))) << "no record without a tap";
    // After the tap the same call that was refused twice pairs and succeeds.
    ASSERT_TRUE(emu.ok("accept " + udid));
    EXPECT_EQ(Handshake(udid), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(TrustOf(emu, udid), "trusted");
}

TEST(LockdownFidelity, ValuesOutsideASessionAreLimited)
{
    EmulatorProcess emu;
    // Takes the default device out of its trusted state, so that the client below is an unpaired
    // one.
    ASSERT_TRUE(emu.ok("pending " + emu.udid()));
    DevicePtr device = OpenDevice(emu.udid());
    lockdownd_client_t raw = nullptr;
    // Unlike the handshake variant, this call only connects: it neither pairs nor starts a
    // session.
    ASSERT_EQ(lockdownd_client_new(device.get(), &raw, "corvane-test"), LOCKDOWN_E_SUCCESS);
    LockdownPtr client(raw);
    EXPECT_EQ(StringValue(client.get(), nullptr, "ProductVersion"), "14.8");
    EXPECT_EQ(StringValue(client.get(), nullptr, "DeviceName"), "Corvane Test iPhone");
    // The same key gives "3.00.00" inside a session, so the missing value here comes from the lack
    // of one.
    EXPECT_EQ(StringValue(client.get(), nullptr, "BasebandVersion"), "(missing)");
    plist_t value = nullptr;
    // The domain exists too, as the trusted test reads a capacity from it; outside a session it is
    // reported as missing.
    EXPECT_EQ(lockdownd_get_value(client.get(), "com.apple.disk_usage", nullptr, &value), LOCKDOWN_E_MISSING_VALUE);
    plist_free(value);
    lockdownd_service_descriptor_t service = nullptr;
    EXPECT_NE(lockdownd_start_service(client.get(), "com.apple.afc", &service), LOCKDOWN_E_SUCCESS);
    lockdownd_service_descriptor_free(service);
}

TEST(LockdownFidelity, ServicesAndTheJailbreakOnlyAfc2)
{
    EmulatorProcess emu;
    LockdownPtr client;
    ASSERT_EQ(Handshake(emu.udid(), &client), LOCKDOWN_E_SUCCESS);
    struct Case
    {
        const char* service;
        lockdownd_error_t expected;
    };
    const Case cases[] = {{"com.apple.afc", LOCKDOWN_E_SUCCESS},
                          {"com.apple.mobile.house_arrest", LOCKDOWN_E_SUCCESS},
                          {"com.apple.mobile.installation_proxy", LOCKDOWN_E_SUCCESS},
                          {"com.apple.afc2", LOCKDOWN_E_INVALID_SERVICE},
                          {"com.apple.mobile.screenshotr", LOCKDOWN_E_INVALID_SERVICE}};
    // Collects the ports of started services only. Three of the five cases succeed, in table
    // order: afc, house_arrest, installation_proxy.
    std::vector<uint16_t> ports;
    for (const Case& c : cases) {
        lockdownd_service_descriptor_t service = nullptr;
        EXPECT_EQ(lockdownd_start_service(client.get(), c.service, &service), c.expected) << c.service;
        if (service) {
            // No TLS is announced for the service connection, so a client talks to the port in
            // plain form.
            EXPECT_FALSE(service->ssl_enabled) << c.service;
            ports.push_back(service->port);
            lockdownd_service_descriptor_free(service);
        }
    }
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_NE(ports[1], ports[2]);
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.afc2", "InvalidService"));

    ASSERT_TRUE(emu.ok("jailbreak " + emu.udid() + " on"));
    lockdownd_service_descriptor_t service = nullptr;
    // The switch takes effect within the session that is already open: the service refused above
    // now starts without a new handshake.
    EXPECT_EQ(lockdownd_start_service(client.get(), "com.apple.afc2", &service), LOCKDOWN_E_SUCCESS);
    lockdownd_service_descriptor_free(service);
}

TEST(LockdownFidelity, PlainSessionsForDebugging)
{
    EmulatorProcess::Options options;
    // Set before the process is created, since the options are passed to its constructor. For the
    // client nothing may change: the handshake and the value read work as usual.
    options.plainSessions = true;
    EmulatorProcess emu(options);
    LockdownPtr client;
    ASSERT_EQ(Handshake(emu.udid(), &client), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(StringValue(client.get(), nullptr, "ProductType"), "iPhone12,1");
}

TEST(LockdownFidelity, SeveralDevicesAtOnce)
{
    EmulatorProcess emu;
    const std::string reply = emu.control("add-device 00008101-000A1B2C3D4E5F60");
    ASSERT_EQ(reply, "OK 00008101-000A1B2C3D4E5F60");
    // The quotes keep a name with a space together as one argument.
    ASSERT_TRUE(emu.ok("name 00008101-000A1B2C3D4E5F60 \"Second Phone\""));

    char** list = nullptr;
    int count = 0;
    ASSERT_EQ(idevice_get_device_list(&list, &count), IDEVICE_E_SUCCESS);
    // The strings are copied, so the library's list can be freed at once and the variable used
    // again below.
    std::vector<std::string> udids(list, list + count);
    idevice_device_list_free(list);
    EXPECT_EQ(udids.size(), 2u);

    LockdownPtr first;
    LockdownPtr second;
    ASSERT_EQ(Handshake(emu.udid(), &first), LOCKDOWN_E_SUCCESS);
    ASSERT_EQ(Handshake("00008101-000A1B2C3D4E5F60", &second), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(StringValue(first.get(), nullptr, "DeviceName"), "Corvane Test iPhone");
    EXPECT_EQ(StringValue(second.get(), nullptr, "DeviceName"), "Second Phone");

    ASSERT_TRUE(emu.ok("detach " + emu.udid()));
    ASSERT_EQ(idevice_get_device_list(&list, &count), IDEVICE_E_SUCCESS);
    // Checked with ASSERT before list[0] is read.
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0], "00008101-000A1B2C3D4E5F60");
    idevice_device_list_free(list);
    // The detached device's open session is gone with the cable.
    EXPECT_NE(StringValue(first.get(), nullptr, "DeviceName"), "Corvane Test iPhone");
    idevice_t gone = nullptr;
    EXPECT_EQ(idevice_new(&gone, emu.udid().c_str()), IDEVICE_E_NO_DEVICE);
}

TEST(LockdownFidelity, AppsInstalledThroughTheControlChannelAreListed)
{
    EmulatorProcess emu;
    const std::string udid = emu.udid();
    // Sets up one app for each case: no display name, no bundle identifier, a system app that the
    // filter must leave out, and an app that is removed. Only the first two may show up in the
    // result.
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.plain exec=PlainExec version=3.1"));
    ASSERT_TRUE(emu.ok("install " + udid + " \"\" name=Nameless exec=NamelessExec"));
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.tool name=Tool type=System"));
    ASSERT_TRUE(emu.ok("remove " + udid + " com.example.game"));

    idevice_t device = nullptr;
    ASSERT_EQ(idevice_new(&device, udid.c_str()), IDEVICE_E_SUCCESS);
    instproxy_client_t proxy = nullptr;
    ASSERT_EQ(instproxy_client_start_service(device, &proxy, "corvane-test"), INSTPROXY_E_SUCCESS);
    plist_t options = instproxy_client_options_new();
    // The options are a variable list of key and value pairs that has to end with a null pointer.
    instproxy_client_options_add(options, "ApplicationType", "User", nullptr);
    plist_t result = nullptr;
    ASSERT_EQ(instproxy_browse(proxy, options, &result), INSTPROXY_E_SUCCESS);
    instproxy_client_options_free(options);
    // The proxy is freed before the device it was started on; result is a separate tree and stays
    // valid.
    instproxy_client_free(proxy);
    idevice_free(device);

    std::vector<std::string> seen;
    for (uint32_t i = 0; i < plist_array_get_size(result); ++i) {
        plist_t app = plist_array_get_item(result, i);
        plist_t id = plist_dict_get_item(app, "CFBundleIdentifier");
        plist_t name = plist_dict_get_item(app, "CFBundleDisplayName");
        plist_t exec = plist_dict_get_item(app, "CFBundleExecutable");
        // Turns an absent key into "-", so that a missing field is visible in the joined text and
        // differs from an empty one.
        auto text = [](plist_t node) {
            char* v = nullptr;
            if (node) {
                plist_get_string_val(node, &v);
            }
            std::string out = v ? v : "-";
            free(v);
            return out;
        };
        // The app without a name becomes "com.example.plain|-|PlainExec".
        seen.push_back(text(id) + "|" + text(name) + "|" + text(exec));
    }
    plist_free(result);
    // The order of the listing is not part of the check. After sorting, "-" comes before letters,
    // which gives the order expected below.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"-|Nameless|NamelessExec", "com.example.plain|-|PlainExec"}));
}

TEST(LockdownFidelity, SigtermStopsCleanly)
{
    EmulatorProcess emu;
    LockdownPtr client;
    ASSERT_EQ(Handshake(emu.udid(), &client), LOCKDOWN_E_SUCCESS);
    // An open session does not keep the emulator alive.
    EXPECT_EQ(emu.stop(), 0) << [&] {
        // Evaluated only if the check fails; it adds the emulator's own output to the failure
        // message.
        std::ifstream in(emu.root() / "emulator.out");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // A clean stop also removes the socket files, which would otherwise stay behind in the file
    // system.
    EXPECT_FALSE(std::filesystem::exists(emu.root() / "usbmuxd.sock"));
    EXPECT_FALSE(std::filesystem::exists(emu.root() / "control.sock"));
}

} // namespace
