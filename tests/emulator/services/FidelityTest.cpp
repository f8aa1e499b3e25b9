// A client of ours on libimobiledevice's public API against the running emulator: the real usbmuxd,
// lockdown (TLS session), house_arrest, AFC and installation_proxy code paths of the library.
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using corvane::test::EmulatorProcess;

// Reads the host file's bytes unchanged, since binary mode does no newline translation. A missing
// file gives an empty string rather than an exception, so comparing it with expected non-empty
// content simply fails the check.
std::string ReadHost(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns an empty string for a null dict, an absent key and a value that isn't a string. A caller
// comparing with "" is therefore checking that there is no usable text under the key.
std::string DictString(plist_t dict, const char* key)
{
    plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (!item || plist_get_node_type(item) != PLIST_STRING) {
        return {};
    }
    char* value = nullptr;
    // The library hands out a newly allocated copy, which is released here once its text is in the
    // std::string.
    plist_get_string_val(item, &value);
    std::string text = value ? value : "";
    free(value);
    return text;
}

// Takes ownership of a null-terminated list from the AFC client and frees it, so the caller's
// pointer must not be read afterwards. A null list gives an empty vector.
std::vector<std::string> Strings(char** list)
{
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) {
        out.emplace_back(*p);
    }
    if (list) {
        afc_dictionary_free(list);
    }
    return out;
}

// AFC answers queries with a flat list of alternating keys and values. {"st_size", "100017",
// "st_ifmt", "S_IFREG"} becomes two map entries. Like Strings, it consumes the list.
std::map<std::string, std::string> Pairs(char** list)
{
    std::vector<std::string> flat = Strings(list);
    std::map<std::string, std::string> pairs;
    // Testing i + 1 keeps the value lookup in range: a trailing key without a value is dropped,
    // and an empty list never enters the loop.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) {
        pairs[flat[i]] = flat[i + 1];
    }
    return pairs;
}

// Device, lockdown session and one started service, freed in reverse order.
class DeviceSession
{
public:
    explicit DeviceSession(const std::string& udid)
    {
        EXPECT_EQ(idevice_new(&device, udid.c_str()), IDEVICE_E_SUCCESS);
        if (device) {
            EXPECT_EQ(lockdownd_client_new_with_handshake(device, &lockdown, "corvane-fidelity"), LOCKDOWN_E_SUCCESS);
        }
    }
    ~DeviceSession()
    {
        for (auto* s : services) {
            lockdownd_service_descriptor_free(s);
        }
        if (lockdown) {
            lockdownd_client_free(lockdown);
        }
        if (device) {
            idevice_free(device);
        }
    }
    // escrow: the start carries the pair record's escrow bag (the library reads it through usbmuxd).
    lockdownd_service_descriptor_t start(const char* name, lockdownd_error_t* error = nullptr, bool escrow = false)
    {
        lockdownd_service_descriptor_t service = nullptr;
        lockdownd_error_t e = !lockdown ? LOCKDOWN_E_UNKNOWN_ERROR
                              : escrow  ? lockdownd_start_service_with_escrow_bag(lockdown, name, &service)
                                        : lockdownd_start_service(lockdown, name, &service);
        if (error) {
            *error = e;
        } else {
            EXPECT_EQ(e, LOCKDOWN_E_SUCCESS) << name;
        }
        if (service) {
            services.push_back(service);
        }
        return service;
    }

    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    std::vector<lockdownd_service_descriptor_t> services;
};

class FidelityTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture object for each test, so each has its own EmulatorProcess.
    // As a fixture member it outlives the sessions and clients local to the test body.
    EmulatorProcess emu;
};

TEST_F(FidelityTest, VendedContainerSupportsTheFileCycle)
{
    DeviceSession s(emu.udid());
    house_arrest_client_t ha = nullptr;
    ASSERT_EQ(house_arrest_client_new(s.device, s.start(HOUSE_ARREST_SERVICE_NAME), &ha), HOUSE_ARREST_E_SUCCESS);
    ASSERT_EQ(house_arrest_send_command(ha, "VendContainer", "com.example.game"), HOUSE_ARREST_E_SUCCESS);
    plist_t result = nullptr;
    // Success here means only that an answer arrived. Whether the app was vended is in the Status
    // or Error entry of the dictionary.
    ASSERT_EQ(house_arrest_get_result(ha, &result), HOUSE_ARREST_E_SUCCESS);
    EXPECT_EQ(DictString(result, "Status"), "Complete");
    plist_free(result);
    afc_client_t afc = nullptr;
    // From here the house_arrest connection carries AFC traffic, so no further house_arrest
    // command can be sent on ha. It stays allocated until the AFC client has been freed.
    ASSERT_EQ(afc_client_new_from_house_arrest_client(ha, &afc), AFC_E_SUCCESS);

    const std::filesystem::path container = emu.containerDir("com.example.game");
    // Stops the test before the host paths below are built on an empty base, which would make them
    // relative to the working directory.
    ASSERT_FALSE(container.empty());
    EXPECT_EQ(afc_make_directory(afc, "/Documents/saves/slot1"), AFC_E_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(container / "Documents/saves/slot1"));

    // write, read back
    const std::string content = "save data \xe4\xb8\xad\xe6\x96\x87 " + std::string(100000, 's');
    uint64_t h = 0;
    // This mode creates the file if needed and truncates it.
    ASSERT_EQ(afc_file_open(afc, "/Documents/saves/slot1/game.sav", AFC_FOPEN_WRONLY, &h), AFC_E_SUCCESS);
    uint32_t written = 0;
    EXPECT_EQ(afc_file_write(afc, h, content.data(), static_cast<uint32_t>(content.size()), &written), AFC_E_SUCCESS);
    // Sizes are in bytes: 10 for "save data ", 6 for the two UTF-8 characters, 1 for the space and
    // 100000 for the run of 's' give 100017. A count of characters would be 100013.
    EXPECT_EQ(written, content.size());
    EXPECT_EQ(afc_file_close(afc, h), AFC_E_SUCCESS);
    EXPECT_EQ(ReadHost(container / "Documents/saves/slot1/game.sav"), content);

    ASSERT_EQ(afc_file_open(afc, "/Documents/saves/slot1/game.sav", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    // Ten spare bytes, 100027 in all, let a reply longer than the file show up as a mismatch
    // instead of being cut off at the expected size.
    std::string back(content.size() + 10, '\0');
    uint32_t got = 0, total = 0;
    // A read may return less than was asked for, so each pass appends at total and asks for the
    // space left. After a first read of 65536 bytes, for example, the next asks for 34491. A
    // successful read of 0 bytes marks the end of the file.
    while (afc_file_read(afc, h, back.data() + total, static_cast<uint32_t>(back.size() - total), &got) ==
               AFC_E_SUCCESS &&
           got > 0) {
        total += got;
    }
    // Cuts off the unused zero bytes, which would otherwise make the comparison fail.
    back.resize(total);
    EXPECT_EQ(back, content);
    uint64_t position = 0;
    EXPECT_EQ(afc_file_tell(afc, h, &position), AFC_E_SUCCESS);
    // The final read that returned nothing must not have moved the position past the end of the
    // data.
    EXPECT_EQ(position, content.size());
    EXPECT_EQ(afc_file_close(afc, h), AFC_E_SUCCESS);

    // stat, list
    char** info = nullptr;
    ASSERT_EQ(afc_get_file_info(afc, "/Documents/saves/slot1/game.sav", &info), AFC_E_SUCCESS);
    auto pairs = Pairs(info);
    EXPECT_EQ(pairs["st_size"], std::to_string(content.size()));
    EXPECT_EQ(pairs["st_ifmt"], "S_IFREG");
    char** names = nullptr;
    ASSERT_EQ(afc_read_directory(afc, "/Documents/saves/slot1", &names), AFC_E_SUCCESS);
    // The comparison is exact, so the dot entries must be listed and the order matters.
    EXPECT_EQ(Strings(names), (std::vector<std::string>{".", "..", "game.sav"}));

    // rename, remove, and the statuses the library reports
    EXPECT_EQ(afc_rename_path(afc, "/Documents/saves/slot1/game.sav", "/Documents/saves/slot1/old.sav"), AFC_E_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(container / "Documents/saves/slot1/old.sav"));
    // This has to run while old.sav is still in the folder. The file is then removed twice to tell
    // a successful removal from a missing object.
    EXPECT_EQ(afc_remove_path(afc, "/Documents/saves/slot1"), AFC_E_DIR_NOT_EMPTY);
    EXPECT_EQ(afc_remove_path(afc, "/Documents/saves/slot1/old.sav"), AFC_E_SUCCESS);
    EXPECT_EQ(afc_remove_path(afc, "/Documents/saves/slot1/old.sav"), AFC_E_OBJECT_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(container / "Documents/saves/slot1/old.sav"));
    // A path climbing above the root is refused, not clamped to the root or reported as missing.
    EXPECT_EQ(afc_get_file_info(afc, "/../../outside", &info), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_file_open(afc, "/Documents", AFC_FOPEN_RDONLY, &h), AFC_E_OBJECT_IS_DIR);

    // The AFC client runs over ha's connection, so it is freed first.
    afc_client_free(afc);
    house_arrest_client_free(ha);
    EXPECT_TRUE(emu.logContains("com.apple.mobile.house_arrest", "VendContainer", "com.example.game", "Complete"));
    EXPECT_TRUE(emu.logContains("com.apple.mobile.house_arrest", "FileOpen", "/Documents/saves/slot1/game.sav"));
}

TEST_F(FidelityTest, VendForMissingAppFailsWithTheDeviceError)
{
    DeviceSession s(emu.udid());
    house_arrest_client_t ha = nullptr;
    ASSERT_EQ(house_arrest_client_new(s.device, s.start(HOUSE_ARREST_SERVICE_NAME), &ha), HOUSE_ARREST_E_SUCCESS);
    ASSERT_EQ(house_arrest_send_command(ha, "VendContainer", "com.example.missing"), HOUSE_ARREST_E_SUCCESS);
    plist_t result = nullptr;
    ASSERT_EQ(house_arrest_get_result(ha, &result), HOUSE_ARREST_E_SUCCESS);
    EXPECT_EQ(DictString(result, "Error"), "InstallationLookupFailed");
    EXPECT_EQ(DictString(result, "Status"), "");
    plist_free(result);
    if (CORVANE_LIBUSBMUXD_SEND_LOOPS) {
        house_arrest_client_free(ha);
        GTEST_SKIP() << "libusbmuxd 2.1.0: a request on the connection the device ended would loop for ever in "
                        "libimobiledevice's send; not tried";
    }
    // The device ends the connection: AFC on it fails.
    afc_client_t afc = nullptr;
    ASSERT_EQ(afc_client_new_from_house_arrest_client(ha, &afc), AFC_E_SUCCESS);
    char** names = nullptr;
    EXPECT_NE(afc_read_directory(afc, "/", &names), AFC_E_SUCCESS);
    afc_client_free(afc);
    house_arrest_client_free(ha);
}

TEST_F(FidelityTest, InstallationProxyBrowseListsTheApps)
{
    // Gives the User listing a second entry beside com.example.game, which this test doesn't
    // install itself.
    ASSERT_TRUE(emu.ok("install " + emu.udid() + " com.example.second name=Second type=User"));
    DeviceSession s(emu.udid());
    instproxy_client_t ip = nullptr;
    ASSERT_EQ(instproxy_client_new(s.device, s.start(INSTPROXY_SERVICE_NAME), &ip), INSTPROXY_E_SUCCESS);

    // Runs one Browse command and reduces the answer to the attribute names returned for each
    // bundle id. A failed browse is recorded and gives an empty map.
    auto browse = [&](const char* type, bool idsOnly) {
        plist_t options = instproxy_client_options_new();
        // The null ends the variable argument list, here and in the call that sets the return
        // attributes.
        instproxy_client_options_add(options, "ApplicationType", type, nullptr);
        if (idsOnly) {
            instproxy_client_options_set_return_attributes(options, "CFBundleIdentifier", nullptr);
        }
        plist_t apps = nullptr;
        EXPECT_EQ(instproxy_browse(ip, options, &apps), INSTPROXY_E_SUCCESS);
        instproxy_client_options_free(options);
        std::map<std::string, std::set<std::string>> found; // bundle id -> keys
        for (uint32_t i = 0; apps && i < plist_array_get_size(apps); ++i) {
            plist_t app = plist_array_get_item(apps, i);
            std::set<std::string> keys;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(app, &it);
            // The iterator signals its end with a null key. Keys are allocated copies that must be
            // freed, while values remain part of the app's dictionary and must not be.
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(app, it, &key, &value);
                if (!key) {
                    break;
                }
                keys.insert(key);
                free(key);
            }
            free(it);
            found[DictString(app, "CFBundleIdentifier")] = keys;
        }
        plist_free(apps);
        return found;
    };
    auto user = browse("User", false);
    // The exact count shows that the type filter works: the two user apps are listed and nothing
    // else.
    EXPECT_EQ(user.size(), 2u);
    ASSERT_TRUE(user.count("com.example.game"));
    EXPECT_TRUE(user["com.example.game"].count("CFBundleDisplayName"));
    EXPECT_TRUE(user.count("com.example.second"));
    EXPECT_FALSE(user.count("com.apple.mobilesafari"));
    auto any = browse("Any", true); // a second command on the same connection
    EXPECT_TRUE(any.count("com.apple.mobilesafari"));
    // If the app were absent, operator[] would insert an empty set and the comparison would fail.
    // Equality also shows that the requested attribute is the only one returned.
    EXPECT_EQ(any["com.example.game"], (std::set<std::string>{"CFBundleIdentifier"}));
    instproxy_client_free(ip);
}

TEST_F(FidelityTest, MediaAreaAndDeviceInfoOverComAppleAfc)
{
    DeviceSession s(emu.udid());
    afc_client_t afc = nullptr;
    ASSERT_EQ(afc_client_new(s.device, s.start(AFC_SERVICE_NAME), &afc), AFC_E_SUCCESS);
    char** info = nullptr;
    ASSERT_EQ(afc_get_device_info(afc, &info), AFC_E_SUCCESS);
    auto pairs = Pairs(info);
    EXPECT_TRUE(pairs.count("Model"));
    EXPECT_GT(std::stoull(pairs["FSTotalBytes"]), 0u);
    EXPECT_EQ(pairs["FSBlockSize"], "4096");
    uint64_t h = 0;
    ASSERT_EQ(afc_file_open(afc, "/media-test.txt", AFC_FOPEN_WR, &h), AFC_E_SUCCESS);
    uint32_t written = 0;
    EXPECT_EQ(afc_file_write(afc, h, "media", 5, &written), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_close(afc, h), AFC_E_SUCCESS);
    EXPECT_EQ(ReadHost(emu.mediaDir() / "media-test.txt"), "media");

    // A fault set through the control channel reaches the client as the AFC status.
    ASSERT_TRUE(emu.ok("afc-fail " + emu.udid() + " 1 18"));
    EXPECT_EQ(afc_make_directory(afc, "/full"), AFC_E_NO_SPACE_LEFT);
    EXPECT_EQ(afc_make_directory(afc, "/fine"), AFC_E_SUCCESS);
    // afc2 is refused on a device that is not jailbroken.
    lockdownd_error_t error = LOCKDOWN_E_SUCCESS;
    EXPECT_EQ(s.start("com.apple.afc2", &error), nullptr);
    EXPECT_EQ(error, LOCKDOWN_E_INVALID_SERVICE);

    if (CORVANE_LIBUSBMUXD_SEND_LOOPS) {
        afc_client_free(afc);
        GTEST_SKIP() << "libusbmuxd 2.1.0: a request on a dropped connection would loop for ever in "
                        "libimobiledevice's send; not tried";
    }
    // A dropped connection reaches the client as the mux error, for this call and the next.
    ASSERT_TRUE(emu.ok("afc-drop " + emu.udid() + " 1"));
    EXPECT_EQ(afc_make_directory(afc, "/dropped"), AFC_E_MUX_ERROR);
    EXPECT_EQ(afc_make_directory(afc, "/after"), AFC_E_MUX_ERROR);
    EXPECT_FALSE(std::filesystem::exists(emu.mediaDir() / "dropped"));
    afc_client_free(afc);
}

TEST_F(FidelityTest, Afc2ServesTheWholeFileSystemOfAJailbrokenDevice)
{
    ASSERT_TRUE(emu.ok("jailbreak " + emu.udid() + " on"));
    DeviceSession s(emu.udid());
    afc_client_t afc = nullptr;
    ASSERT_EQ(afc_client_new(s.device, s.start("com.apple.afc2"), &afc), AFC_E_SUCCESS);
    char** names = nullptr;
    ASSERT_EQ(afc_read_directory(afc, "/private/var/mobile", &names), AFC_E_SUCCESS);
    auto list = Strings(names);
    // Looks for one entry instead of comparing the whole list, so other folders may be present.
    EXPECT_NE(std::find(list.begin(), list.end(), "Media"), list.end());
    uint64_t h = 0;
    ASSERT_EQ(afc_file_open(afc, "/private/var/mobile/Media/from-afc2.txt", AFC_FOPEN_WRONLY, &h), AFC_E_SUCCESS);
    uint32_t written = 0;
    EXPECT_EQ(afc_file_write(afc, h, "root", 4, &written), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_close(afc, h), AFC_E_SUCCESS);
    // The file written through the full path appears in the media folder on the host, so both
    // names lead to the same storage.
    EXPECT_EQ(ReadHost(emu.mediaDir() / "from-afc2.txt"), "root");
    char** info = nullptr;
    // Even with the whole file system served, a path can't climb out of the device's root.
    EXPECT_EQ(afc_get_file_info(afc, "/../../..", &info), AFC_E_PERM_DENIED);
    afc_client_free(afc);
}

// house_arrest's answer to one command, and the AFC client over it when it was vended (freed before the
// house_arrest client it runs on).
struct Vended
{
    Vended(DeviceSession& s, const char* command, const char* bundleId, bool escrow = false)
    {
        lockdownd_error_t started = LOCKDOWN_E_SUCCESS;
        lockdownd_service_descriptor_t service = s.start(HOUSE_ARREST_SERVICE_NAME, &started, escrow);
        EXPECT_EQ(started, LOCKDOWN_E_SUCCESS);
        if (service == nullptr || house_arrest_client_new(s.device, service, &ha) != HOUSE_ARREST_E_SUCCESS) {
            ha = nullptr;
        }
        if (!ha) {
            error = "(no client)";
            return;
        }
        EXPECT_EQ(house_arrest_send_command(ha, command, bundleId), HOUSE_ARREST_E_SUCCESS);
        plist_t result = nullptr;
        EXPECT_EQ(house_arrest_get_result(ha, &result), HOUSE_ARREST_E_SUCCESS);
        error = DictString(result, "Error");
        if (error.empty() && DictString(result, "Status") == "Complete") {
            EXPECT_EQ(afc_client_new_from_house_arrest_client(ha, &afc), AFC_E_SUCCESS);
        }
        plist_free(result);
    }
    ~Vended()
    {
        if (afc) {
            afc_client_free(afc);
        }
        if (ha) {
            house_arrest_client_free(ha);
        }
    }
    Vended(const Vended&) = delete;
    Vended& operator=(const Vended&) = delete;

    house_arrest_client_t ha = nullptr;
    afc_client_t afc = nullptr;
    std::string error;
};

TEST_F(FidelityTest, StoreAppsVendDocumentsButNotTheirContainer)
{
    const std::string udid = emu.udid();
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.store signing=store sharing=on"));
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.locked signing=store sharing=off"));
    ASSERT_TRUE(emu.ok("install " + udid + " com.example.dev signing=developer sharing=off"));
    // Of the signing kinds tried here, enterprise is the one the install command rejects.
    EXPECT_FALSE(emu.ok("install " + udid + " com.example.other signing=enterprise"));
    DeviceSession s(udid);

    // A store app's container is refused with the answer a missing app gets.
    EXPECT_EQ(Vended(s, "VendContainer", "com.example.store").error, "InstallationLookupFailed");
    EXPECT_EQ(Vended(s, "VendContainer", "com.example.locked").error, "InstallationLookupFailed");
    EXPECT_EQ(Vended(s, "VendDocuments", "com.example.locked").error, "InstallationLookupFailed");
    // The two commands depend on different properties. With developer signing and sharing off,
    // Documents is refused, yet the container is vended just below.
    EXPECT_EQ(Vended(s, "VendDocuments", "com.example.dev").error, "InstallationLookupFailed");
    // Named, unlike the temporaries above, because its AFC client is used afterwards. It is
    // declared after s, so it is destroyed before the session it came from.
    Vended dev(s, "VendContainer", "com.example.dev");
    EXPECT_EQ(dev.error, "");
    ASSERT_NE(dev.afc, nullptr);
    char** info = nullptr;
    EXPECT_EQ(afc_get_file_info(dev.afc, "/Library/Preferences", &info), AFC_E_SUCCESS);
    afc_dictionary_free(info);

    // Its Documents folder is vended, named from the container's root, and nothing beside it is reached.
    Vended docs(s, "VendDocuments", "com.example.store");
    EXPECT_EQ(docs.error, "");
    ASSERT_NE(docs.afc, nullptr);
    EXPECT_EQ(afc_make_directory(docs.afc, "/Documents/slot1"), AFC_E_SUCCESS);
    uint64_t h = 0;
    ASSERT_EQ(afc_file_open(docs.afc, "/Documents/slot1/game.sav", AFC_FOPEN_WRONLY, &h), AFC_E_SUCCESS);
    uint32_t written = 0;
    EXPECT_EQ(afc_file_write(docs.afc, h, "SAVE", 4, &written), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_close(docs.afc, h), AFC_E_SUCCESS);
    EXPECT_EQ(ReadHost(emu.containerDir("com.example.store") / "Documents/slot1/game.sav"), "SAVE");
    // The previous list has been freed, so the pointer is cleared before it is passed again.
    info = nullptr;
    EXPECT_EQ(afc_get_file_info(docs.afc, "/Library/Preferences", &info), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_file_open(docs.afc, "/Library/Preferences/x.plist", AFC_FOPEN_WRONLY, &h), AFC_E_PERM_DENIED);
    // Entries inside Documents can be created, but the folder itself can't be removed.
    EXPECT_EQ(afc_remove_path(docs.afc, "/Documents"), AFC_E_PERM_DENIED);
    // Confirms on the host that the refused open did not create the file before the error was
    // returned.
    EXPECT_FALSE(std::filesystem::exists(emu.containerDir("com.example.store") / "Library/Preferences/x.plist"));
    EXPECT_TRUE(emu.logContains(
        "com.apple.mobile.house_arrest", "VendContainer", "com.example.store", "InstallationLookupFailed"));
    EXPECT_TRUE(emu.logContains("com.apple.mobile.house_arrest", "VendDocuments", "com.example.store", "Complete"));
}

TEST_F(FidelityTest, LockedDeviceThatRefusesTheStartWantsTheEscrowBag)
{
    // refuse-start: a device that refuses house_arrest itself while locked, unless the start carries the bag.
    const std::string udid = emu.udid();
    ASSERT_TRUE(emu.ok("passcode " + udid + " on refuse-start"));
    {
        // A paired host still gets its session and the media area, but no app's data.
        DeviceSession s(udid);
        lockdownd_error_t error = LOCKDOWN_E_SUCCESS;
        EXPECT_EQ(s.start(HOUSE_ARREST_SERVICE_NAME, &error), nullptr);
        EXPECT_EQ(error, LOCKDOWN_E_PASSWORD_PROTECTED);
        EXPECT_NE(s.start("com.apple.afc"), nullptr);
        // With the escrow bag the host got at Pair, a locked device starts it.
        EXPECT_NE(s.start(HOUSE_ARREST_SERVICE_NAME, nullptr, true), nullptr);
        // The convenience starter hides the reason.
        house_arrest_client_t ha = nullptr;
        EXPECT_NE(house_arrest_client_start_service(s.device, &ha, "corvane-fidelity"), HOUSE_ARREST_E_SUCCESS);
        EXPECT_EQ(ha, nullptr);
    }
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", HOUSE_ARREST_SERVICE_NAME, "PasswordProtected"));
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", HOUSE_ARREST_SERVICE_NAME, "OK+EscrowBag"));
    // Not unlocked since it started: the bag opens nothing yet, and without it the answer stays the same.
    ASSERT_TRUE(emu.ok("passcode " + udid + " boot refuse-start"));
    EXPECT_NE(emu.control("devices").find(",locked-since-boot"), std::string::npos);
    {
        DeviceSession s(udid);
        lockdownd_error_t error = LOCKDOWN_E_SUCCESS;
        EXPECT_EQ(s.start(HOUSE_ARREST_SERVICE_NAME, &error), nullptr);
        EXPECT_EQ(error, LOCKDOWN_E_PASSWORD_PROTECTED);
        EXPECT_EQ(s.start(HOUSE_ARREST_SERVICE_NAME, &error, true), nullptr);
        EXPECT_EQ(error, LOCKDOWN_E_MISSING_VALUE);
        EXPECT_NE(s.start("com.apple.afc"), nullptr);
    }
    ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
    DeviceSession s(udid);
    Vended vended(s, "VendContainer", "com.example.game");
    EXPECT_EQ(vended.error, "");
    EXPECT_NE(vended.afc, nullptr);
}

// What every AFC operation data protection covers answers on a file (0 or the status), in the order open for
// reading, read and write on a handle opened before, rename, remove (a removed file is gone afterwards).
std::vector<afc_error_t> ProtectedOperations(afc_client_t afc, const char* file, uint64_t openedBefore)
{
    std::vector<afc_error_t> answers;
    uint64_t h = 0;
    answers.push_back(afc_file_open(afc, file, AFC_FOPEN_RDONLY, &h));
    char byte = 0;
    uint32_t got = 0;
    if (h != 0) {
        afc_file_close(afc, h);
    }
    answers.push_back(afc_file_read(afc, openedBefore, &byte, 1, &got));
    uint32_t written = 0;
    answers.push_back(afc_file_write(afc, openedBefore, "x", 1, &written));
    const std::string moved = std::string(file) + ".moved";
    const afc_error_t renamed = afc_rename_path(afc, file, moved.c_str());
    answers.push_back(renamed);
    if (renamed == AFC_E_SUCCESS) {
        afc_rename_path(afc, moved.c_str(), file);
    }
    answers.push_back(afc_remove_path(afc, file)); // the caller puts a removed file back
    return answers;
}

bool ReadsLocked(DeviceSession& s)
{
    plist_t value = nullptr;
    EXPECT_EQ(lockdownd_get_value(s.lockdown, nullptr, "PasswordProtected", &value), LOCKDOWN_E_SUCCESS);
    uint8_t locked = 2;
    if (value != nullptr && plist_get_node_type(value) == PLIST_BOOLEAN) {
        plist_get_bool_val(value, &locked);
    }
    plist_free(value);
    return locked == 1;
}

TEST_F(FidelityTest, DataProtectionRefusesProtectedPathsWhileLockedUnlessTheBagOpenedThem)
{
    const std::string udid = emu.udid();
    const std::filesystem::path container = emu.containerDir("com.example.game");
    std::filesystem::create_directories(container / "Documents/Vault");
    for (const char* name : {"Documents/plain.dat", "Documents/secret.dat", "Documents/Vault/deep.dat"}) {
        std::ofstream(container / name) << "bytes";
    }
    ASSERT_TRUE(emu.ok("protect " + udid + " com.example.game Documents/secret.dat on"));
    ASSERT_TRUE(emu.ok("protect " + udid + " com.example.game Documents/Vault on"));
    ASSERT_FALSE(emu.ok("protect " + udid + " com.example.game Documents/secret.dat maybe"));
    const std::string plain = "Documents/plain.dat";
    const std::vector<afc_error_t> open(5, AFC_E_SUCCESS);
    const std::vector<afc_error_t> denied(5, AFC_E_PERM_DENIED);
    const struct
    {
        const char* name;
        const char* lock; // passcode argument
        bool escrow;      // the start carries the bag
        lockdownd_error_t start;
        bool protectedOpen; // the protected paths answer as the plain one
        bool readsLocked;   // GetValue PasswordProtected
    } cases[] = {
        {"unlocked", "off", false, LOCKDOWN_E_SUCCESS, true, false},
        {"unlocked, bag", "off", true, LOCKDOWN_E_SUCCESS, true, false},
        {"locked after an unlock", "on", false, LOCKDOWN_E_SUCCESS, false, true},
        {"locked after an unlock, bag", "on", true, LOCKDOWN_E_SUCCESS, true, true},
        {"locked since it started", "boot", false, LOCKDOWN_E_SUCCESS, false, true},
        {"locked since it started, bag", "boot", true, LOCKDOWN_E_MISSING_VALUE, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
        DeviceSession s(udid);
        lockdownd_error_t started = LOCKDOWN_E_UNKNOWN_ERROR;
        lockdownd_service_descriptor_t service = s.start(HOUSE_ARREST_SERVICE_NAME, &started, c.escrow);
        ASSERT_EQ(started, LOCKDOWN_E_SUCCESS);
        house_arrest_client_t ha = nullptr;
        ASSERT_EQ(house_arrest_client_new(s.device, service, &ha), HOUSE_ARREST_E_SUCCESS);
        ASSERT_EQ(house_arrest_send_command(ha, "VendContainer", "com.example.game"), HOUSE_ARREST_E_SUCCESS);
        plist_t result = nullptr;
        ASSERT_EQ(house_arrest_get_result(ha, &result), HOUSE_ARREST_E_SUCCESS);
        plist_free(result);
        afc_client_t afc = nullptr;
        ASSERT_EQ(afc_client_new_from_house_arrest_client(ha, &afc), AFC_E_SUCCESS);
        // Handles opened while unlocked; the phone locks after the start (or, for "boot", restarts).
        uint64_t plainHandle = 0, secretHandle = 0, deepHandle = 0;
        ASSERT_EQ(afc_file_open(afc, "/Documents/plain.dat", AFC_FOPEN_RW, &plainHandle), AFC_E_SUCCESS);
        ASSERT_EQ(afc_file_open(afc, "/Documents/secret.dat", AFC_FOPEN_RW, &secretHandle), AFC_E_SUCCESS);
        ASSERT_EQ(afc_file_open(afc, "/Documents/Vault/deep.dat", AFC_FOPEN_RW, &deepHandle), AFC_E_SUCCESS);
        ASSERT_TRUE(emu.ok("passcode " + udid + " " + c.lock));
        EXPECT_EQ(ReadsLocked(s), c.readsLocked);
        EXPECT_EQ(ProtectedOperations(afc, "/Documents/plain.dat", plainHandle), open);
        EXPECT_EQ(ProtectedOperations(afc, "/Documents/secret.dat", secretHandle), c.protectedOpen ? open : denied);
        EXPECT_EQ(ProtectedOperations(afc, "/Documents/Vault/deep.dat", deepHandle), c.protectedOpen ? open : denied);
        for (const char* name : {"Documents/plain.dat", "Documents/secret.dat", "Documents/Vault/deep.dat"}) {
            EXPECT_EQ(std::filesystem::exists(container / name), !c.protectedOpen && name != plain) << name;
            std::ofstream(container / name) << "bytes";
        }
        // File information and listings are not covered.
        char** info = nullptr;
        EXPECT_EQ(afc_get_file_info(afc, "/Documents/secret.dat", &info), AFC_E_SUCCESS);
        afc_dictionary_free(info);
        afc_client_free(afc);
        house_arrest_client_free(ha);
        // A new start now meets the lock as it is.
        ASSERT_TRUE(emu.ok("passcode " + udid + " " + c.lock));
        DeviceSession again(udid);
        lockdownd_error_t error = LOCKDOWN_E_UNKNOWN_ERROR;
        again.start(HOUSE_ARREST_SERVICE_NAME, &error, c.escrow);
        EXPECT_EQ(error, c.start);
    }
    ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
    // Unmarked again, the path is open while locked.
    ASSERT_TRUE(emu.ok("protect " + udid + " com.example.game Documents/secret.dat off"));
    ASSERT_TRUE(emu.ok("passcode " + udid + " on"));
    DeviceSession s(udid);
    Vended vended(s, "VendContainer", "com.example.game");
    ASSERT_NE(vended.afc, nullptr);
    uint64_t h = 0;
    EXPECT_EQ(afc_file_open(vended.afc, "/Documents/secret.dat", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_open(vended.afc, "/Documents/Vault/deep.dat", AFC_FOPEN_RDONLY, &h), AFC_E_PERM_DENIED);
    ASSERT_TRUE(emu.ok("passcode " + udid + " off"));
}

TEST_F(FidelityTest, EscrowFaultsAnswerTheBagStartAlthoughUnlocked)
{
    const std::string udid = emu.udid();
    const struct
    {
        const char* fault;
        lockdownd_error_t withBag;
        lockdownd_error_t withoutBag;
    } cases[] = {
        {"MissingValue", LOCKDOWN_E_MISSING_VALUE, LOCKDOWN_E_SUCCESS},
        {"EscrowLocked", LOCKDOWN_E_ESCROW_LOCKED, LOCKDOWN_E_SUCCESS},
        {"stuck", LOCKDOWN_E_MISSING_VALUE, LOCKDOWN_E_PASSWORD_PROTECTED},
        {"off", LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(emu.ok("escrow-fault " + udid + " " + c.fault));
        DeviceSession s(udid);
        lockdownd_error_t error = LOCKDOWN_E_UNKNOWN_ERROR;
        s.start(HOUSE_ARREST_SERVICE_NAME, &error, true);
        EXPECT_EQ(error, c.withBag);
        s.start(HOUSE_ARREST_SERVICE_NAME, &error, false);
        EXPECT_EQ(error, c.withoutBag);
        EXPECT_FALSE(ReadsLocked(s)) << "the device says it is unlocked";
    }
    EXPECT_FALSE(emu.ok("escrow-fault " + udid + " sometimes"));

    // A pair record without the bag (a tool that did not keep it): the library says so itself, and the device is
    // never asked with a bag.
    ASSERT_TRUE(emu.ok("escrow-fault " + udid + " off"));
    const std::filesystem::path record = emu.root() / "usbmuxd" / (udid + ".plist");
    std::string xml = ReadHost(record);
    const std::size_t key = xml.find("<key>EscrowBag</key>");
    ASSERT_NE(key, std::string::npos);
    xml.erase(key, xml.find("</data>", key) + 7 - key);
    std::ofstream(record, std::ios::trunc) << xml;
    const std::size_t mark = emu.logMark();
    DeviceSession s(udid);
    lockdownd_error_t error = LOCKDOWN_E_UNKNOWN_ERROR;
    EXPECT_EQ(s.start(HOUSE_ARREST_SERVICE_NAME, &error, true), nullptr);
    EXPECT_EQ(error, LOCKDOWN_E_INVALID_CONF);
    for (const auto& r : emu.requestRecordsSince(mark)) {
        EXPECT_FALSE(r.operation == "StartService" && r.path == HOUSE_ARREST_SERVICE_NAME) << r.result;
    }
}

} // namespace
