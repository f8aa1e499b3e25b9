// Entry points of the device services: AFC, house_arrest (container vending, then AFC on the same
// connection) and installation_proxy (application browsing and lookup).
#include "emulator/ServiceHost.h"
#include "emulator/services/AfcSession.h"
#include "emulator/services/PlistFrames.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace emu {

namespace {

// Also handed to ServeAfc, so AFC requests on a vended connection are logged under this name.
const std::string kHouseArrest = "com.apple.mobile.house_arrest";
const std::string kInstallationProxy = "com.apple.mobile.installation_proxy";

// Applications sent in one BrowsingApplications message.
constexpr size_t kBrowsePage = 20;

// The log callback is optional; without one the entry is dropped.
void Log(const ServiceContext& context,
         const std::string& service,
         const std::string& operation,
         const std::string& subject,
         const std::string& result)
{
    if (context.log) {
        context.log(service, operation, subject, result);
    }
}

// Items set into a dict become its property, so releasing reply frees the whole tree. False means
// the message could not be written.
bool ReplyError(Channel& channel, const char* error, const char* description = nullptr)
{
    PlistPtr reply(plist_new_dict());
    plist_dict_set_item(reply.get(), "Error", plist_new_string(error));
    if (description) {
        plist_dict_set_item(reply.get(), "ErrorDescription", plist_new_string(description));
    }
    return WritePlistFrame(channel, reply.get());
}

// Serves both as the closing message of a Browse and as the go-ahead that precedes AFC in
// ServeHouseArrest.
bool ReplyStatus(Channel& channel, const char* status)
{
    PlistPtr reply(plist_new_dict());
    plist_dict_set_item(reply.get(), "Status", plist_new_string(status));
    return WritePlistFrame(channel, reply.get());
}

// Callers rule out Ok and Closed first; anything other than TooLarge is worded as a bad plist.
const char* FrameProblem(FrameRead result)
{
    return result == FrameRead::TooLarge ? "bad length, connection closed" : "not a property list, connection closed";
}

// A null attributes means the client set no filter, so every key is wanted. An empty array is a
// filter that matches nothing. Entries that are not strings are skipped, and names must match
// exactly.
bool Wanted(plist_t attributes, const char* key)
{
    if (!attributes) {
        return true;
    }
    for (uint32_t i = 0; i < plist_array_get_size(attributes); ++i) {
        plist_t item = plist_array_get_item(attributes, i);
        if (plist_get_node_type(item) != PLIST_STRING) {
            continue;
        }
        char* name = nullptr;
        plist_get_string_val(item, &name);
        bool match = name && std::string_view(name) == key;
        free(name);
        if (match) {
            return true;
        }
    }
    return false;
}

// The application's entry as installation_proxy lists it, limited to the requested attributes.
plist_t AppDict(const AppInfo& app, plist_t attributes)
{
    // The caller owns this dict; Browse and Lookup pass it straight into a list or dict that takes
    // it over. Empty values are left out rather than sent as empty strings, so an entry can hold
    // fewer keys than were requested, or none.
    plist_t dict = plist_new_dict();
    auto setString = [&](const char* key, const std::string& value) {
        if (!value.empty() && Wanted(attributes, key)) {
            plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
        }
    };
    setString("CFBundleIdentifier", app.bundleId);
    setString("ApplicationType", app.type);
    setString("CFBundleDisplayName", app.displayName);
    // An app without a display name is still named: with executable "Notes" and no display name,
    // CFBundleName is "Notes" and CFBundleDisplayName is absent.
    setString("CFBundleName", app.displayName.empty() ? app.executable : app.displayName);
    setString("CFBundleExecutable", app.executable);
    setString("CFBundleShortVersionString", app.shortVersion);
    setString("CFBundleVersion", app.shortVersion);
    // Present only when true; a client reads a missing key as no file sharing.
    if (app.fileSharing && Wanted(attributes, "UIFileSharingEnabled")) {
        plist_dict_set_item(dict, "UIFileSharingEnabled", plist_new_bool(1));
    }
    return dict;
}

// The defaults stand for a request without options: apps of all types, all attributes, no
// particular ids. Because attributes points into the request, an instance must not outlive the
// request's PlistPtr.
struct BrowseOptions
{
    std::string type = "Any";
    plist_t attributes = nullptr; // borrowed from the request
    std::vector<std::string> bundleIds;
};

// Expects a dict, which holds because both callers run only after a Command string was found in
// the request. Options that are absent or of the wrong type are ignored and leave their defaults,
// so this cannot fail.
BrowseOptions ReadOptions(plist_t request)
{
    BrowseOptions options;
    plist_t client = plist_dict_get_item(request, "ClientOptions");
    if (!client || plist_get_node_type(client) != PLIST_DICT) {
        return options;
    }
    if (std::string type = PlistDictString(client, "ApplicationType"); !type.empty()) {
        options.type = type;
    }
    plist_t attributes = plist_dict_get_item(client, "ReturnAttributes");
    if (attributes && plist_get_node_type(attributes) == PLIST_ARRAY) {
        options.attributes = attributes;
    }
    // Ids that are not strings are dropped. Only Lookup uses this list; Browse ignores it.
    plist_t ids = plist_dict_get_item(client, "BundleIDs");
    if (ids && plist_get_node_type(ids) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(ids); ++i) {
            plist_t item = plist_array_get_item(ids, i);
            if (plist_get_node_type(item) == PLIST_STRING) {
                char* id = nullptr;
                plist_get_string_val(item, &id);
                options.bundleIds.emplace_back(id ? id : "");
                free(id);
            }
        }
    }
    return options;
}

// Asks the host for the current list on each call and returns copies. Types are compared exactly,
// and a type that no app has gives an empty list, not an error.
std::vector<AppInfo> SelectApps(const ServiceContext& context, const std::string& type)
{
    std::vector<AppInfo> all = context.apps ? context.apps() : std::vector<AppInfo>{};
    if (type == "Any") {
        return all;
    }
    std::vector<AppInfo> chosen;
    std::copy_if(all.begin(), all.end(), std::back_inserter(chosen), [&](const AppInfo& a) { return a.type == type; });
    return chosen;
}

// Sends the apps in pages and then a separate Complete status. With 45 apps the pages carry
// CurrentIndex 0, 20 and 40 with CurrentAmount 20, 20 and 5, each with Total 45. With no apps the
// loop is skipped and only the status goes out. False means a write failed, which ends the
// caller's loop.
bool Browse(Channel& channel, ServiceContext& context, plist_t request)
{
    BrowseOptions options = ReadOptions(request);
    std::vector<AppInfo> apps = SelectApps(context, options.type);
    // Logged before the first page goes out, as every request is logged before its answer.
    Log(context, kInstallationProxy, "Browse", options.type, "Complete, " + std::to_string(apps.size()) + " apps");
    for (size_t index = 0; index < apps.size(); index += kBrowsePage) {
        size_t amount = std::min(kBrowsePage, apps.size() - index);
        PlistPtr page(plist_new_dict());
        // Held by a raw pointer until it is set as CurrentList below; from then on page owns it
        // and frees it.
        plist_t list = plist_new_array();
        for (size_t i = index; i < index + amount; ++i) {
            plist_array_append_item(list, AppDict(apps[i], options.attributes));
        }
        plist_dict_set_item(page.get(), "CurrentAmount", plist_new_uint(amount));
        plist_dict_set_item(page.get(), "CurrentIndex", plist_new_uint(index));
        plist_dict_set_item(page.get(), "CurrentList", list);
        plist_dict_set_item(page.get(), "Status", plist_new_string("BrowsingApplications"));
        plist_dict_set_item(page.get(), "Total", plist_new_uint(apps.size()));
        if (!WritePlistFrame(channel, page.get())) {
            return false;
        }
    }
    return ReplyStatus(channel, "Complete");
}

// Answers in a single message, with the entries keyed by bundle identifier. Requested ids that
// match no app are simply absent from LookupResult, and the status is Complete even when nothing
// was found.
bool Lookup(Channel& channel, ServiceContext& context, plist_t request)
{
    BrowseOptions options = ReadOptions(request);
    std::vector<AppInfo> apps = SelectApps(context, options.type);
    PlistPtr reply(plist_new_dict());
    plist_t result = plist_new_dict();
    size_t found = 0;
    for (const auto& app : apps) {
        // The identifier is the key of the entry, so an app without one cannot be listed.
        if (app.bundleId.empty()) {
            continue;
        }
        // No ids in the request means all apps of the chosen type.
        bool asked =
            options.bundleIds.empty() ||
            std::find(options.bundleIds.begin(), options.bundleIds.end(), app.bundleId) != options.bundleIds.end();
        if (asked) {
            plist_dict_set_item(result, app.bundleId.c_str(), AppDict(app, options.attributes));
            ++found;
        }
    }
    plist_dict_set_item(reply.get(), "LookupResult", result);
    plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
    // The log names the requested ids joined by commas, such as "a.b,c.d", whether or not they
    // were found.
    std::string subject;
    for (const auto& id : options.bundleIds) {
        subject += (subject.empty() ? "" : ",") + id;
    }
    Log(context, kInstallationProxy, "Lookup", subject, "Complete, " + std::to_string(found) + " apps");
    return WritePlistFrame(channel, reply.get());
}

} // namespace

// Blocks until the session ends; its destructor then closes the files the client left open.
void ServeAfc(Channel& channel,
              const std::filesystem::path& root,
              ServiceContext& context,
              const std::string& service,
              const std::string& confinedTo)
{
    afc::AfcSession session(channel, root, context, service, confinedTo);
    session.run();
}

// Reads exactly one command, decides whether the app's folder may be vended, confirms with
// Complete and then hands the same channel to ServeAfc. Each refusal is logged, answered with an
// error and followed by closing the channel, so AFC starts only after all checks have passed.
void ServeHouseArrest(Channel& channel, ServiceContext& context)
{
    PlistPtr request;
    FrameRead read = ReadPlistFrame(channel, request);
    if (read != FrameRead::Ok) {
        if (read != FrameRead::Closed) {
            Log(context, kHouseArrest, "request", "", FrameProblem(read));
        }
        channel.close();
        return;
    }
    // A missing or non-string value comes back empty: an empty command is refused as unknown, an
    // empty identifier as a failed lookup.
    std::string command = PlistDictString(request.get(), "Command");
    std::string bundleId = PlistDictString(request.get(), "Identifier");
    auto refuse = [&](const char* error) {
        Log(context, kHouseArrest, command.empty() ? "request" : command, bundleId, error);
        ReplyError(channel, error);
        channel.close(); // one command per connection
    };
    if (command != "VendContainer" && command != "VendDocuments") {
        refuse("UnknownCommand");
        return;
    }
    // A bundle identifier names an app, never a path: one that could steer a folder name is not an app.
    const bool plausibleId = !bundleId.empty() && bundleId != "." && bundleId != ".." &&
                             bundleId.find('/') == std::string::npos && bundleId.find('\0') == std::string::npos;
    // Stays empty for an implausible identifier, so the host is never asked to turn one into a
    // folder; such a request gets the same answer as an app that is not installed.
    std::optional<std::filesystem::path> container;
    if (plausibleId && context.containerOf) {
        container = context.containerOf(bundleId);
    }
    if (!container) {
        refuse("InstallationLookupFailed");
        return;
    }
    std::vector<AppInfo> apps = context.apps ? context.apps() : std::vector<AppInfo>{};
    auto app = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.bundleId == bundleId; });
    const bool documentsOnly = command == "VendDocuments";
    if (documentsOnly) {
        // Only apps that share their documents with the computer open their Documents folder.
        if (app == apps.end() || !app->fileSharing) {
            refuse("InstallationLookupFailed");
            return;
        }
    } else if (app != apps.end() && app->storeSigned) {
        // The whole container is vended only for apps installed with a developer profile; a store app gets the
        // answer of a missing one.
        refuse("InstallationLookupFailed");
        return;
    }
    const std::filesystem::path root = *container;
    // The result of the creation is not examined, since the directory checks below decide. For
    // VendDocuments, creating Documents also creates a missing container above it.
    std::error_code ec;
    std::filesystem::create_directories(documentsOnly ? root / "Documents" : root, ec);
    const std::filesystem::path vended = documentsOnly ? root / "Documents" : root;
    // symlink_status does not follow a link in the last component, so a container or Documents
    // folder that is itself a symbolic link is refused instead of vended. The root is tested
    // separately because the check on root / "Documents" would pass through a link at root.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, ec)) ||
        !std::filesystem::is_directory(std::filesystem::symlink_status(vended, ec))) {
        refuse("InstallationLookupFailed");
        return;
    }
    // The plist reply must be sent before the session starts, because the client switches to AFC
    // packets once it has read Complete.
    Log(context, kHouseArrest, command, bundleId, "Complete");
    if (!ReplyStatus(channel, "Complete")) {
        return;
    }
    // From here on the connection speaks AFC. VendContainer roots it at the container; VendDocuments roots it
    // there as well, with only /Documents within reach.
    ServeAfc(channel, root, context, kHouseArrest, documentsOnly ? "Documents" : "");
}

// Unlike house_arrest, one connection can carry several commands in turn. An unknown command is
// answered with an error and the loop goes on; a bad frame closes the channel, as the start of the
// next message can no longer be relied on.
void ServeInstallationProxy(Channel& channel, ServiceContext& context)
{
    for (;;) {
        // Declared inside the loop so that each request is freed after its command, yet outlives
        // the attributes pointer that Browse and Lookup borrow from it.
        PlistPtr request;
        FrameRead read = ReadPlistFrame(channel, request);
        if (read != FrameRead::Ok) {
            if (read != FrameRead::Closed) {
                Log(context, kInstallationProxy, "request", "", FrameProblem(read));
            }
            channel.close();
            return;
        }
        std::string command = PlistDictString(request.get(), "Command");
        // Each branch sets this to whether its reply was written; a failed write ends the service.
        bool alive = false;
        if (command == "Browse") {
            alive = Browse(channel, context, request.get());
        } else if (command == "Lookup") {
            alive = Lookup(channel, context, request.get());
        } else {
            Log(context, kInstallationProxy, command.empty() ? "request" : command, "", "UnknownCommand");
            alive = ReplyError(channel, "UnknownCommand", "The command is not supported");
        }
        if (!alive) {
            return;
        }
    }
}

} // namespace emu
