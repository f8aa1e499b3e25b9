// house_arrest and installation_proxy over an in-process socket pair.
#include "ServiceHarness.h"

#include "compat/PlistCompat.h"
#include "emulator/services/PlistFrames.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>

namespace emu::test {
namespace {

namespace st = afc::status;

// Writes one frame: a 4-byte big-endian length, then the XML text, so a 300-byte body is preceded
// by 00 00 01 2C. The node stays the caller's. A failed length write skips the body, but the
// buffer that plist_to_xml allocated is released either way.
bool SendPlist(ServiceHarness& h, plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    uint32_t be = htonl(length);
    bool ok = h.send(&be, 4) && h.send(xml, length);
    corvane::FreePlistBuffer(xml);
    return ok;
}

// Reads one frame as SendPlist writes it. Null means that the length or the body did not arrive
// whole, or that the body did not parse, so callers test the result before they look inside. The
// returned pointer owns the tree.
PlistPtr ReadPlist(ServiceHarness& h)
{
    uint32_t be = 0;
    if (!h.recvExact(&be, 4)) {
        return nullptr;
    }
    std::string body(ntohl(be), '\0');
    if (!h.recvExact(body.data(), body.size())) {
        return nullptr;
    }
    return PlistPtr(corvane::PlistFromXmlOrBinary(body.data(), static_cast<uint32_t>(body.size())));
}

// Builds a request dictionary. A null identifier leaves the Identifier key out altogether, which
// the refusal table uses for a request that names no app.
PlistPtr Command(const char* command, const char* identifier = nullptr)
{
    PlistPtr dict(plist_new_dict());
    // The dictionary takes over each node set into it, so the new string needs no free of its own.
    plist_dict_set_item(dict.get(), "Command", plist_new_string(command));
    if (identifier) {
        plist_dict_set_item(dict.get(), "Identifier", plist_new_string(identifier));
    }
    return dict;
}

// UINT64_MAX stands for a missing key or a node of another type, so an equality check against an
// index or a page size fails instead of matching by chance.
uint64_t UintOf(plist_t dict, const char* key)
{
    plist_t item = plist_dict_get_item(dict, key);
    uint64_t v = UINT64_MAX;
    if (item && plist_get_node_type(item) == PLIST_UINT) {
        plist_get_uint_val(item, &v);
    }
    return v;
}

// Returns the key names sorted, so tests can compare them with a literal list whatever order the
// dictionary yields them in.
std::vector<std::string> Keys(plist_t dict)
{
    std::vector<std::string> keys;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        // A null key marks the end of the dictionary. Each key handed out is a copy to be freed
        // here, while the value still belongs to the dictionary and must not be freed.
        if (!key) {
            break;
        }
        keys.emplace_back(key);
        free(key);
    }
    free(it);
    std::sort(keys.begin(), keys.end());
    return keys;
}

AppInfo App(const std::string& id, const std::string& type = "User", bool sharing = false, bool store = false)
{
    AppInfo a;
    a.bundleId = id;
    // An empty id gives an empty display name too, so ReturnAttributesAreHonoured gets an entry
    // with neither of the two attributes it asks for.
    a.displayName = id.empty() ? "" : "Name of " + id;
    a.executable = "Exec";
    a.shortVersion = "1.2";
    a.type = type;
    a.fileSharing = sharing;
    a.storeSigned = store;
    return a;
}

// Each test talks to ServeHouseArrest over its own connection, backed by a temporary directory
// with one container per app. The four apps cover the combinations of file sharing and store
// signing. A connection that has vended goes on to speak AFC, so tests build a new harness for
// each further vend.
class HouseArrestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rc.apps = {App("com.example.game"),
                   App("com.example.shared", "User", true),
                   App("com.example.store", "User", false, true),
                   App("com.example.storeshared", "User", true, true)};
        WriteHostFile(dir.path() / "containers/com.example.game/Documents/save.dat", "SAVE");
        WriteHostFile(dir.path() / "containers/com.example.game/Library/Preferences/p.plist", "PREFS");
        // The shared app has no save.dat, unlike the other three. StoreAppsVendTheirDocumentsOnly
        // relies on that to tell it apart by status.
        WriteHostFile(dir.path() / "containers/com.example.shared/Documents/shared.txt", "SHARED");
        WriteHostFile(dir.path() / "containers/com.example.shared/Library/lib.txt", "LIB");
        WriteHostFile(dir.path() / "containers/com.example.store/Documents/save.dat", "STORE");
        WriteHostFile(dir.path() / "containers/com.example.storeshared/Documents/save.dat", "STORESHARED");
        WriteHostFile(dir.path() / "containers/com.example.storeshared/Library/Preferences/p.plist", "PREFS");
        harness = std::make_unique<ServiceHarness>([this](Channel& c) { ServeHouseArrest(c, rc.context); });
    }

    // Sends one vend request and returns the reply, or null if none could be read. It uses EXPECT
    // because the ASSERT macros cannot be used in a function that returns a value.
    PlistPtr vend(const char* command, const char* id)
    {
        EXPECT_TRUE(SendPlist(*harness, Command(command, id).get()));
        return ReadPlist(*harness);
    }

    // Declaration order matters here: rc is built from dir's path, and the harness, whose lambda
    // uses rc through this, comes last so that it is destroyed first.
    TempDir dir;
    RecordingContext rc{dir.path()};
    std::unique_ptr<ServiceHarness> harness;
};

TEST_F(HouseArrestTest, VendContainerThenAfcIsConfinedToTheContainer)
{
    PlistPtr reply = vend("VendContainer", "com.example.game");
    ASSERT_TRUE(reply);
    EXPECT_EQ(PlistDictString(reply.get(), "Status"), "Complete");
    EXPECT_EQ(PlistDictString(reply.get(), "Error"), "");

    // The same socket changes protocol after the Complete reply: from here on it carries AFC, not
    // plist frames.
    AfcTestClient afc(*harness);
    EXPECT_EQ(afc.list("/"), (std::vector<std::string>{".", "..", "Documents", "Library"}));
    // The size is that of the text "SAVE" written in SetUp.
    EXPECT_EQ(afc.info("/Documents/save.dat")["st_size"], "4");
    auto h = afc.open("/Documents/new.txt", afc::mode::WriteOnly);
    ASSERT_TRUE(h);
    EXPECT_EQ(afc.write(*h, "written"), st::Success);
    EXPECT_EQ(afc.close(*h), st::Success);
    EXPECT_EQ(ReadHostFile(dir.path() / "containers/com.example.game/Documents/new.txt"), "written");
    uint64_t status = 0;
    // The target exists on the host in the neighbouring container, so the expected status shows a
    // refusal and not a missing file.
    afc.info("/../com.example.shared/Documents/shared.txt", &status);
    EXPECT_EQ(status, st::PermDenied);

    auto records = rc.records();
    // Stops the test before records[0] and records[1] are indexed if fewer than two were kept. The
    // vend itself comes first, and the record after it still carries the house_arrest service
    // name.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].operation, "VendContainer");
    EXPECT_EQ(records[0].subject, "com.example.game");
    EXPECT_EQ(records[0].result, "Complete");
    EXPECT_EQ(records[1].service, "com.apple.mobile.house_arrest");
}

TEST_F(HouseArrestTest, VendDocumentsConfinesAfcToTheDocumentsFolder)
{
    // The connection is rooted at the container, as VendContainer's is, but only /Documents is within reach.
    for (const char* id : {"com.example.shared", "com.example.storeshared"}) {
        SCOPED_TRACE(id);
        // The previous connection is already in AFC mode and cannot take another vend, so each app
        // gets a new one.
        harness = std::make_unique<ServiceHarness>([this](Channel& c) { ServeHouseArrest(c, rc.context); });
        PlistPtr reply = vend("VendDocuments", id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(PlistDictString(reply.get(), "Status"), "Complete");
        const std::filesystem::path container = dir.path() / "containers" / id;
        AfcTestClient afc(*harness);
        uint64_t status = 0;
        EXPECT_EQ(afc.info("/Documents", &status)["st_ifmt"], "S_IFDIR");
        EXPECT_EQ(status, st::Success);
        // Reached: Documents and below, with or without the leading "/".
        EXPECT_EQ(afc.status(afc::op::MakeDir, Path("/Documents/sub")), st::Success);
        auto h = afc.open("Documents/sub/new.txt", afc::mode::WriteOnly);
        ASSERT_TRUE(h);
        EXPECT_EQ(afc.write(*h, "written"), st::Success);
        EXPECT_EQ(afc.close(*h), st::Success);
        EXPECT_EQ(ReadHostFile(container / "Documents/sub/new.txt"), "written");
        // A rename carries two paths back to back, source then destination. The later steps expect
        // the file under its new name.
        EXPECT_EQ(afc.status(afc::op::RenamePath, Path("/Documents/sub/new.txt") + Path("/Documents/moved.txt")),
                  st::Success);
        EXPECT_EQ(ReadHostFile(container / "Documents/moved.txt"), "written");
        // Refused: the container's root, its other folders, and Documents itself as an object.
        afc.list("/", &status);
        EXPECT_EQ(status, st::PermDenied);
        afc.info("/Library", &status);
        EXPECT_EQ(status, st::PermDenied);
        // The path begins inside Documents but resolves to /Library, so a check on the leading
        // text alone would let it through.
        afc.info("/Documents/../Library", &status);
        EXPECT_EQ(status, st::PermDenied);
        // This file exists in the storeshared container but not in the shared one. Both must
        // answer PermDenied, so the refusal does not depend on whether the target is there.
        afc.open("/Library/Preferences/p.plist", afc::mode::WriteOnly, &status);
        EXPECT_EQ(status, st::PermDenied);
        EXPECT_EQ(afc.status(afc::op::MakeDir, Path("/Library/Caches/x")), st::PermDenied);
        // The source is within reach and the destination is not. One path outside Documents is
        // enough to refuse the whole rename.
        EXPECT_EQ(afc.status(afc::op::RenamePath, Path("/Documents/moved.txt") + Path("/tmp/moved.txt")),
                  st::PermDenied);
        EXPECT_EQ(afc.status(afc::op::RemovePathAndContents, Path("/Documents")), st::PermDenied);
        // Opening Documents answers that it is a directory, not that permission is denied, in
        // contrast to removing it just above.
        afc.open("/Documents", afc::mode::ReadOnly, &status);
        EXPECT_EQ(status, st::ObjectIsDir);
        // The host's disk is checked as well as the statuses: moved.txt must have survived both
        // the refused rename and the refused removal, and nothing may have been created outside
        // Documents.
        EXPECT_TRUE(std::filesystem::exists(container / "Documents/moved.txt"));
        EXPECT_FALSE(std::filesystem::exists(container / "Library/Caches/x"));
        EXPECT_FALSE(std::filesystem::exists(container / "tmp/moved.txt"));
    }
    // A link inside Documents does not lead out of it.
    std::filesystem::create_directory_symlink("../Library", dir.path() / "containers/com.example.shared/Documents/out");
    // The link's target is relative to Documents, so it leads to the container's own Library,
    // where SetUp put lib.txt. Following it would find a real file, which makes PermDenied
    // distinct from ObjectNotFound.
    harness = std::make_unique<ServiceHarness>([this](Channel& c) { ServeHouseArrest(c, rc.context); });
    ASSERT_TRUE(vend("VendDocuments", "com.example.shared"));
    AfcTestClient afc(*harness);
    uint64_t status = 0;
    afc.info("/Documents/out/lib.txt", &status);
    EXPECT_EQ(status, st::PermDenied);
}

TEST_F(HouseArrestTest, StoreAppsVendTheirDocumentsOnly)
{
    // How an app was installed and whether it shares its files decide what house_arrest vends.
    struct Case
    {
        const char* id;
        const char* command;
        const char* error; // "" when vended
    } cases[] = {
        {"com.example.game", "VendContainer", ""}, // developer profile
        {"com.example.game", "VendDocuments", "InstallationLookupFailed"},
        {"com.example.shared", "VendContainer", ""},
        {"com.example.shared", "VendDocuments", ""},
        {"com.example.store", "VendContainer", "InstallationLookupFailed"}, // App Store, no file sharing
        {"com.example.store", "VendDocuments", "InstallationLookupFailed"},
        {"com.example.storeshared", "VendContainer", "InstallationLookupFailed"},
        {"com.example.storeshared", "VendDocuments", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.id);
        harness = std::make_unique<ServiceHarness>([this](Channel& ch) { ServeHouseArrest(ch, rc.context); });
        PlistPtr reply = vend(c.command, c.id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(PlistDictString(reply.get(), "Error"), c.error);
        // The first character tells the cases apart: an empty error text starts with the
        // terminator, which counts as false, so Complete is expected. A named error expects no
        // status.
        EXPECT_EQ(PlistDictString(reply.get(), "Status"), *c.error ? "" : "Complete");
        if (*c.error) {
            // After a refusal there is no AFC session to test; the server ends the connection, and
            // the loop goes on to the next case.
            EXPECT_TRUE(harness->peerClosed());
            continue;
        }
        AfcTestClient afc(*harness);
        uint64_t status = 0;
        afc.info("/Documents/save.dat", &status);
        // The shared container holds shared.txt instead of save.dat, so ObjectNotFound there still
        // proves that Documents was reached and searched.
        EXPECT_EQ(status, std::string(c.id) == "com.example.shared" ? st::ObjectNotFound : st::Success);
        afc.info("/Library", &status);
        // Library tells the two kinds of vend apart. Each container vended in this table has that
        // folder, so a denial comes from the confinement and not from a missing directory.
        EXPECT_EQ(status, std::string(c.command) == "VendContainer" ? st::Success : st::PermDenied);
    }
}

TEST_F(HouseArrestTest, RefusalsAnswerTheDeviceErrorAndClose)
{
    // The two identifiers with dots are path text, not bundle ids. Joined to the containers
    // directory, "../containers/com.example.game" would land on a real container, so it must fail
    // the app lookup like an unknown name.
    struct Case
    {
        const char* command;
        const char* id;
        const char* error;
    } cases[] = {
        {"VendContainer", "com.example.missing", "InstallationLookupFailed"},
        {"VendContainer", nullptr, "InstallationLookupFailed"},
        {"VendContainer", "../containers/com.example.game", "InstallationLookupFailed"},
        {"VendContainer", "..", "InstallationLookupFailed"},
        {"VendDocuments", "com.example.game", "InstallationLookupFailed"}, // no file sharing
        {"VendDocuments", "com.example.missing", "InstallationLookupFailed"},
        {"Install", "com.example.game", "UnknownCommand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + (c.id ? c.id : "(none)"));
        // Each refusal closes its connection, so the next case needs a new one.
        harness = std::make_unique<ServiceHarness>([this](Channel& ch) { ServeHouseArrest(ch, rc.context); });
        PlistPtr reply = vend(c.command, c.id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(PlistDictString(reply.get(), "Error"), c.error);
        EXPECT_EQ(PlistDictString(reply.get(), "Status"), "");
        EXPECT_TRUE(harness->peerClosed());
    }
    // Looks at the newest record, so the Install row has to stay last in the table.
    EXPECT_EQ(rc.records().back().result, "UnknownCommand");
}

TEST_F(HouseArrestTest, MalformedRequestsCloseTheConnection)
{
    struct Case
    {
        const char* name;
        // The explicit lengths in the rows keep the zero bytes, at which a plain C string would
        // end. The first row is 9 bytes: a 4-byte length of 5, then "hello".
        std::string bytes;
    } cases[] = {
        {"not a plist", std::string("\0\0\0\x05hello", 9)},
        {"zero length", std::string("\0\0\0\0", 4)},
        {"huge length", std::string("\xff\xff\xff\xff", 4)},
        {"array instead of dict",
         [] {
             // This body is well-formed XML with a correct length, so what remains to reject is
             // the type of its top node.
             PlistPtr a(plist_new_array());
             char* xml = nullptr;
             uint32_t n = 0;
             plist_to_xml(a.get(), &xml, &n);
             uint32_t be = htonl(n);
             std::string s(reinterpret_cast<char*>(&be), 4);
             s.append(xml, n);
             corvane::FreePlistBuffer(xml);
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness = std::make_unique<ServiceHarness>([this](Channel& ch) { ServeHouseArrest(ch, rc.context); });
        ASSERT_TRUE(harness->send(c.bytes));
        // Either an error reply then the close, or the close at once.
        PlistPtr reply = ReadPlist(*harness);
        // Both outcomes are accepted, but a reply that does come has to carry an error text.
        if (reply) {
            EXPECT_FALSE(PlistDictString(reply.get(), "Error").empty());
        }
        EXPECT_TRUE(reply || harness->peerClosed());
        harness->join();
    }
}

// Serves 45 apps, 30 of type User and 15 of type System, over one connection that can carry
// several commands in turn.
class InstallationProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // User apps go in first, so com.example.user0 is the first entry browsed. Those with an
        // even number have file sharing on.
        for (int i = 0; i < 30; ++i) {
            rc.apps.push_back(App("com.example.user" + std::to_string(i), "User", i % 2 == 0));
        }
        for (int i = 0; i < 15; ++i) {
            rc.apps.push_back(App("com.apple.system" + std::to_string(i), "System"));
        }
        harness = std::make_unique<ServiceHarness>([this](Channel& c) { ServeInstallationProxy(c, rc.context); });
    }

    // Sends a Browse and gathers the pages; checks the page fields on the way.
    std::vector<PlistPtr> browse(const char* type, std::vector<const char*> attributes = {}, int* pages = nullptr)
    {
        PlistPtr request = Command("Browse");
        plist_t options = plist_new_dict();
        // With no type the key is left out, which the paging test expects to act like "Any".
        // Likewise an empty attribute list sends no ReturnAttributes key.
        if (type) {
            plist_dict_set_item(options, "ApplicationType", plist_new_string(type));
        }
        if (!attributes.empty()) {
            plist_t list = plist_new_array();
            for (const char* a : attributes) {
                plist_array_append_item(list, plist_new_string(a));
            }
            plist_dict_set_item(options, "ReturnAttributes", list);
        }
        // The request now owns the options and the list inside them, so freeing the request frees
        // them all.
        plist_dict_set_item(request.get(), "ClientOptions", options);
        EXPECT_TRUE(SendPlist(*harness, request.get()));
        std::vector<PlistPtr> apps;
        int count = 0;
        for (;;) {
            PlistPtr page = ReadPlist(*harness);
            // Leaves the loop on a lost connection, which would otherwise never yield the Complete
            // status that ends it.
            if (!page) {
                ADD_FAILURE() << "connection ended during Browse";
                break;
            }
            std::string status = PlistDictString(page.get(), "Status");
            if (status == "Complete") {
                break;
            }
            EXPECT_EQ(status, "BrowsingApplications");
            // CurrentIndex must equal the number of apps gathered before this page: 0 on the
            // first, and the first page's amount on the second.
            EXPECT_EQ(UintOf(page.get(), "CurrentIndex"), apps.size());
            plist_t list = plist_dict_get_item(page.get(), "CurrentList");
            EXPECT_EQ(UintOf(page.get(), "CurrentAmount"), plist_array_get_size(list));
            for (uint32_t i = 0; i < plist_array_get_size(list); ++i) {
                // The array item belongs to the page, which is freed at the end of this turn, so a
                // copy is kept.
                apps.emplace_back(plist_copy(plist_array_get_item(list, i)));
            }
            EXPECT_GT(UintOf(page.get(), "Total"), 0u);
            // Counts pages that carry apps. The closing Complete frame leaves the loop earlier and
            // is not counted.
            ++count;
        }
        if (pages) {
            *pages = count;
        }
        return apps;
    }

    TempDir dir;
    RecordingContext rc{dir.path()};
    std::unique_ptr<ServiceHarness> harness;
};

TEST_F(InstallationProxyTest, BrowseFiltersByTypeInPages)
{
    // The expected pages follow from the page size: 45 apps in three pages, 30 in two and 15 in
    // one hold for 15 to 22 apps a page. A type that matches nothing gives no page at all, just
    // Complete.
    struct Case
    {
        const char* type;
        size_t count;
        int pages;
    } cases[] = {{"Any", 45, 3}, {nullptr, 45, 3}, {"User", 30, 2}, {"System", 15, 1}, {"Internal", 0, 0}};
    for (const auto& c : cases) { // several commands on one connection
        SCOPED_TRACE(c.type ? c.type : "(no type)");
        // Starts at a value that no count can have, so a 0 afterwards was really set by browse.
        int pages = -1;
        auto apps = browse(c.type, {}, &pages);
        EXPECT_EQ(apps.size(), c.count);
        EXPECT_EQ(pages, c.pages);
        for (const auto& app : apps) {
            std::string type = PlistDictString(app.get(), "ApplicationType");
            // "Any" and a missing type let both kinds through, so there is no single type to
            // compare with.
            if (c.type && std::string(c.type) != "Any") {
                EXPECT_EQ(type, c.type);
            }
        }
    }
    auto all = browse("Any");
    ASSERT_EQ(all.size(), 45u);
    EXPECT_EQ(PlistDictString(all[0].get(), "CFBundleIdentifier"), "com.example.user0");
    EXPECT_EQ(PlistDictString(all[0].get(), "CFBundleDisplayName"), "Name of com.example.user0");
    EXPECT_EQ(PlistDictString(all[0].get(), "CFBundleExecutable"), "Exec");
    EXPECT_EQ(PlistDictString(all[0].get(), "CFBundleShortVersionString"), "1.2");
}

TEST_F(InstallationProxyTest, ReturnAttributesAreHonoured)
{
    // Added after SetUp built the harness but before the first request, and expected in the
    // answers: 30 user apps plus this one make 31, with this one last.
    rc.apps.push_back(App("", "User")); // an entry without a bundle identifier
    auto apps = browse("User", {"CFBundleIdentifier", "CFBundleDisplayName"});
    ASSERT_EQ(apps.size(), 31u);
    EXPECT_EQ(Keys(apps[0].get()), (std::vector<std::string>{"CFBundleDisplayName", "CFBundleIdentifier"}));
    // Both requested fields are empty for this entry. They are expected to be left out rather than
    // sent as empty strings, which leaves a dictionary without keys.
    EXPECT_TRUE(Keys(apps.back().get()).empty());
    auto full = browse("User");
    ASSERT_EQ(full.size(), 31u);
    EXPECT_EQ(Keys(full[0].get()),
              (std::vector<std::string>{"ApplicationType",
                                        "CFBundleDisplayName",
                                        "CFBundleExecutable",
                                        "CFBundleIdentifier",
                                        "CFBundleName",
                                        "CFBundleShortVersionString",
                                        "CFBundleVersion",
                                        "UIFileSharingEnabled"}));
    auto noIds = Keys(full.back().get());
    // Only the identifier's absence is checked; the entry may still carry other keys, such as its
    // type.
    EXPECT_EQ(std::count(noIds.begin(), noIds.end(), "CFBundleIdentifier"), 0);
}

TEST_F(InstallationProxyTest, LookupAndUnknownCommandsKeepTheConnection)
{
    PlistPtr lookup = Command("Lookup");
    plist_t options = plist_new_dict();
    plist_t ids = plist_new_array();
    // One known and one unknown id: the result is keyed by bundle id and holds just the known one,
    // and the unknown one does not turn the reply into an error.
    plist_array_append_item(ids, plist_new_string("com.example.user3"));
    plist_array_append_item(ids, plist_new_string("com.example.absent"));
    plist_dict_set_item(options, "BundleIDs", ids);
    plist_dict_set_item(lookup.get(), "ClientOptions", options);
    ASSERT_TRUE(SendPlist(*harness, lookup.get()));
    PlistPtr reply = ReadPlist(*harness);
    ASSERT_TRUE(reply);
    EXPECT_EQ(PlistDictString(reply.get(), "Status"), "Complete");
    // The result is a node inside the reply, so it must be read before reply is assigned again
    // below, which frees it.
    plist_t result = plist_dict_get_item(reply.get(), "LookupResult");
    ASSERT_TRUE(result);
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"com.example.user3"}));

    ASSERT_TRUE(SendPlist(*harness, Command("Uninstall").get()));
    reply = ReadPlist(*harness);
    ASSERT_TRUE(reply);
    EXPECT_EQ(PlistDictString(reply.get(), "Error"), "UnknownCommand");
    // A full Browse on the same connection shows that the unknown command did not end it, unlike
    // in house_arrest.
    EXPECT_EQ(browse("System").size(), 15u);
}

TEST_F(InstallationProxyTest, NoAppsGivesCompleteOnly)
{
    // With no apps the first frame is already Complete, so browse returns before it checks any
    // page field.
    rc.apps.clear();
    int pages = -1;
    EXPECT_TRUE(browse("Any", {}, &pages).empty());
    EXPECT_EQ(pages, 0);
}

TEST_F(InstallationProxyTest, MalformedRequestClosesTheConnection)
{
    // The frame itself is complete, a length of 3 and three bytes, so the close is due to the body
    // and not to a short read.
    ASSERT_TRUE(harness->send(std::string("\0\0\0\x03xyz", 7)));
    EXPECT_TRUE(harness->peerClosed());
}

// Only XML and binary property lists are requests: a newer libplist would also read these.
TEST(PlistFramesTest, OnlyXmlAndBinaryBodiesAreRead)
{
    // The last row has the 8-byte binary header and 3 bytes more, but no trailer, so a recognised
    // signature alone is not enough to be read.
    const struct
    {
        const char* name;
        std::string body;
        bool read;
    } cases[] = {
        {"XML",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Command</key><string>Browse</string></dict></plist>",
         true},
        {"bare word (an OpenStep string)", "xyz", false},
        {"JSON", "{\"Command\":\"Browse\"}", false},
        {"OpenStep", "{Command = Browse;}", false},
        {"cut binary", std::string("bplist00\xd1\x01\x02", 11), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plist_t node = corvane::PlistFromXmlOrBinary(c.body.data(), static_cast<uint32_t>(c.body.size()));
        // A null node means the body was refused. Otherwise the caller owns the node and frees it.
        EXPECT_EQ(node != nullptr, c.read);
        if (node != nullptr) {
            plist_free(node);
        }
    }
    // A binary list made by libplist is read back.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Command", plist_new_string("Browse"));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    // The serialised buffer is independent of the tree, so the dictionary can go before the bytes
    // are parsed.
    plist_free(dict);
    plist_t back = corvane::PlistFromXmlOrBinary(bin, length);
    // Released before the parsed node is examined, so the node must not depend on the input
    // buffer.
    corvane::FreePlistBuffer(bin);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(plist_get_node_type(back), PLIST_DICT);
    plist_free(back);
}

} // namespace
} // namespace emu::test
