#include "device/DeviceInfo.h"

#include "device/AfcFileSystem.h"
#include "device/DeviceCommon.h"
#include "device/DeviceState.h"
#include "json/CJson.h"

#include <QString>

#include <new>
#include <string_view>
#include <vector>

namespace {

CDeviceInfo g_deviceInfo; // used by the notification thread only

// Reads a value of the device as UTF-8 text; false when it is missing or not a string.
bool ReadValue(AppleDevice* device, const char* key, std::string& text)
{
    const AppleApi& api = Apple();
    // The copied value belongs to the caller, so ScopedObject releases it once its text has been
    // taken.
    ScopedObject value(api.AMDeviceCopyValue(device, nullptr, api.__CFStringMakeConstantString(key)));
    return CopyUtf8(value.Get(), text);
}

// Device texts are UTF-8 whatever the computer's code page.
QString FromDevice(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

struct ApplicationEntry
{
    std::string identifier;
    std::string name;
    std::string version;
    bool hasName = false;
    bool hasVersion = false;
    bool fileSharing = false; // UIFileSharingEnabled is true
};

// True when the application's entry says UIFileSharingEnabled = true. The entry-point table has no boolean
// accessors; the entry's XML form tells it ("<key>UIFileSharingEnabled</key>" followed by "<true/>").
bool SharesFiles(AppleObject* bundle)
{
    const std::string text = PropertyListXml(bundle);
    const std::string_view xml(text);
    constexpr std::string_view kKey = "<key>UIFileSharingEnabled</key>";
    const std::size_t key = xml.find(kKey);
    if (key == std::string_view::npos) {
        return false;
    }
    const std::size_t value = xml.find_first_not_of(" \t\r\n", key + kKey.size());
    return value != std::string_view::npos && xml.substr(value, 7) == "<true/>";
}

// Runs edit on monitor under the state lock, when monitor is the record.
void EditMonitor(CDeviceMonitor* monitor, const std::function<void(CDeviceMonitor&)>& edit)
{
    // The pointer is only compared, not dereferenced, so an edit meant for a monitor that is no
    // longer the record is silently dropped.
    EditDeviceMonitor([&](CDeviceMonitor& record) {
        if (&record == monitor) {
            edit(record);
        }
    });
}

void FillApplications(CDeviceMonitor& monitor,
                      const QString& key,
                      bool haveResult,
                      const std::string& xml,
                      const std::vector<ApplicationEntry>& applications);

} // namespace

bool ReadDeviceInfo(CDeviceMonitor* monitor)
{
    if (monitor == nullptr) {
        return false;
    }
    AppleDevice* device = CopyCurrentDevice();
    if (device == nullptr) {
        return false;
    }
    bool read = false;
    // BeginDeviceSession overwrites this only when it fails; a device that goes silent after the
    // session began is therefore reported as Failed, not as untrusted.
    DeviceReading outcome = DeviceReading::Failed;
    try {
        CDeviceInfo& info = g_deviceInfo;
        // Clears the previous read, so no value of an earlier device carries over.
        info = CDeviceInfo{};
        {
            // The lock covers only this block; LookupApplications takes it again for its own use
            // of the session.
            auto session = LockDeviceSession();
            const bool begun = BeginDeviceSession(device, &outcome);
            if (begun) {
                info.hasProductVersion = ReadValue(device, "ProductVersion", info.productVersion);
                info.hasBasebandVersion = ReadValue(device, "BasebandVersion", info.basebandVersion);
                info.hasProductType = ReadValue(device, "ProductType", info.productType);
                info.hasDeviceName = ReadValue(device, "DeviceName", info.deviceName);
                std::string activation;
                // Only the exact text "FactoryActivated" gives 1; a missing value or any other
                // state gives 0.
                info.factoryActivated =
                    ReadValue(device, "ActivationState", activation) && activation == "FactoryActivated" ? 1 : 0;
                // A value the device did not answer for in time is not "missing": nothing was read for sure.
                read = Apple().DeviceIsSilent(device) == 0;
            }
            LeaveDeviceSession(device, begun);
        }
        if (read) {
            // Values the device lacks are published as empty text. The record is not marked ready
            // yet, because the application lists are still to come.
            EditMonitor(monitor, [&](CDeviceMonitor& record) {
                record.factoryActivated = info.factoryActivated;
                record.productType = FromDevice(info.productType);
                record.productVersion = FromDevice(info.productVersion);
                record.basebandVersion = FromDevice(info.basebandVersion);
                record.deviceName = FromDevice(info.deviceName);
            });
            // The selection's probe (ProbeFileServices) has usually answered already; it is not asked twice.
            std::shared_ptr<AFCFullFileSystem> full = SharedFullFileSystemCreate();
            std::uint8_t reachable = 0;
            {
                std::lock_guard guard(full->m_lock);
                // When the probe has already run, EnsureConnected is skipped, and a null
                // connection then means the full file system cannot be reached.
                if (full->m_probed || EnsureConnected(full.get())) {
                    reachable = full->m_afcConnection != nullptr ? full->m_reachable : 0;
                }
            }
            if (reachable != 0) {
                EditMonitor(monitor, [&](CDeviceMonitor& record) { record.fullFileSystem = reachable; });
            }
            LookupApplications(monitor, "System");
            LookupApplications(monitor, "User");
            // A device that stopped answering on the way is not ready: what it reported is not complete.
            read = Apple().DeviceIsSilent(device) == 0;
            // Both fields change in one edit, so code reading the record under the state lock
            // cannot see ready set with an older reading.
            if (read) {
                EditMonitor(monitor, [](CDeviceMonitor& record) {
                    record.ready = 1;
                    record.reading = DeviceReading::Read;
                });
            }
        }
    } catch (const std::bad_alloc&) {
        // The lookups can run out of memory after read became true, so it is reset here to make
        // the failure path below run.
        read = false;
        outcome = DeviceReading::Failed;
    }
    if (!read) {
        // Texts published before the failure stay in the record; only the reading tells why the
        // read did not complete.
        EditMonitor(monitor, [outcome](CDeviceMonitor& record) { record.reading = outcome; });
    }
    // Gives back the reference taken by CopyCurrentDevice; the early returns above come before
    // there is one to release.
    Apple().AMDeviceRelease(device);
    return read;
}

void LookupApplications(CDeviceMonitor* monitor, const char* type)
{
    if (monitor == nullptr || type == nullptr || type[0] == '\0') {
        return;
    }
    const AppleApi& api = Apple();
    // No callbacks are given, so by CoreFoundation's rules the dictionary does not retain its
    // values. typeText must therefore outlive the lookup, which it does by lasting to the end of
    // the function.
    ScopedObject options(api.CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
    if (!options) {
        return;
    }
    ScopedObject typeText(api.CFStringCreateWithCString(nullptr, type, kAppleEncodingUtf8));
    if (!typeText) {
        return;
    }
    api.CFDictionaryAddValue(options.Get(), api.__CFStringMakeConstantString("ApplicationType"), typeText.Get());

    ScopedObject result;
    AppleDevice* device = CopyCurrentDevice();
    if (device != nullptr) {
        auto session = LockDeviceSession();
        const bool begun = BeginDeviceSession(device); // a failure shows in the lookup
        AppleObject* found = nullptr;
        if (api.AMDeviceLookupApplications(device, options.Get(), &found) == 0) {
            // From here result owns the dictionary, and the values read from it below stay valid
            // as long as it does.
            result.Reset(found);
        } else if (found != nullptr) {
            // A failed call may still have handed over an object, which would leak without this
            // release.
            api.CFRelease(found);
        }
        LeaveDeviceSession(device, begun);
        api.AMDeviceRelease(device);
    }

    // Gather what the table needs before taking the state lock.
    std::string xml;
    std::vector<ApplicationEntry> applications;
    // Without a device, after a failed lookup or for a result of another type this is false, and
    // the table node is emptied rather than filled.
    const bool haveResult = IsAppleDictionary(result.Get());
    if (haveResult) {
        ScopedObject data(api.CFPropertyListCreateXMLData(nullptr, result.Get()));
        if (data) {
            const std::uint8_t* bytes = api.CFDataGetBytePtr(data.Get());
            const AppleIndex length = api.CFDataGetLength(data.Get());
            if (bytes != nullptr && length > 0) {
                xml.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
            }
        }
        const AppleIndex count = api.CFDictionaryGetCount(result.Get());
        // A negative count is treated as zero. The fetched values are borrowed from result and
        // must not be released.
        std::vector<AppleObject*> values(static_cast<std::size_t>(count > 0 ? count : 0), nullptr);
        if (!values.empty()) {
            api.CFDictionaryGetKeysAndValues(result.Get(), nullptr, values.data());
        }
        for (AppleObject* bundle : values) {
            ApplicationEntry entry;
            // Skips values that are not dictionaries as well as entries without a text identifier,
            // since the table is keyed by it.
            if (!CopyDictionaryText(bundle, "CFBundleIdentifier", entry.identifier)) {
                continue;
            }
            // The executable's name is read only when there is no display name.
            entry.hasName = CopyDictionaryText(bundle, "CFBundleDisplayName", entry.name) ||
                            CopyDictionaryText(bundle, "CFBundleExecutable", entry.name);
            entry.hasVersion = CopyDictionaryText(bundle, "CFBundleShortVersionString", entry.version);
            entry.fileSharing = SharesFiles(bundle);
            applications.push_back(std::move(entry));
        }
    }

    // "System" is sent to the device as given but stored under "system", the spelling
    // FindInstalledApplication looks for.
    const QString key = QString::fromLatin1(type).toLower();
    EditMonitor(monitor, [&](CDeviceMonitor& record) { FillApplications(record, key, haveResult, xml, applications); });
}

namespace {

void FillApplications(CDeviceMonitor& monitor,
                      const QString& key,
                      bool haveResult,
                      const std::string& xml,
                      const std::vector<ApplicationEntry>& applications)
{
    if (monitor.applications == nullptr) {
        monitor.applications = new CJson;
    }
    CJson* node = monitor.applications->FindChild(key);
    if (node != nullptr) {
        // Reusing the node drops the earlier list, so a repeated lookup replaces entries instead
        // of adding duplicates. The name has to be set again because FindChild searches by it.
        node->Clear(); // empties name and value too
        node->name = key;
    } else {
        node = monitor.applications->AddChild(key, QString());
    }
    // The node stays, but without children, so a failed lookup does not leave an old list looking
    // current.
    if (!haveResult) {
        return;
    }
    // This child sits beside the application nodes and has no "ID" child, which is what tells them
    // apart.
    node->AddChild(QStringLiteral("XML"), FromDevice(xml));
    for (const ApplicationEntry& entry : applications) {
        const QString identifier = FromDevice(entry.identifier);
        CJson* app = node->AddChild(identifier, QString());
        app->AddChild(QStringLiteral("ID"), identifier);
        if (entry.hasName) {
            app->AddChild(QStringLiteral("NAME"), FromDevice(entry.name));
        }
        if (entry.hasVersion) {
            app->AddChild(QStringLiteral("VER"), FromDevice(entry.version));
        }
        // The child exists only for applications that share files; its absence means no.
        if (entry.fileSharing) {
            app->AddChild(QStringLiteral("SHARING"), QStringLiteral("1"));
        }
    }
}

} // namespace

std::string CurrentDeviceIdentifier()
{
    AppleDevice* device = CopyCurrentDevice();
    if (device == nullptr) {
        return {};
    }
    const AppleApi& api = Apple();
    AppleObject* identifier = api.AMDeviceCopyDeviceIdentifier(device);
    api.AMDeviceRelease(device);
    std::string text;
    if (identifier != nullptr) {
        CopyUtf8(identifier, text);
        api.CFRelease(identifier);
    }
    return text;
}

InstalledApplication FindInstalledApplication(const QString& bundleIdentifier, bool refresh)
{
    if (refresh) {
        CDeviceMonitor* record = nullptr;
        // Only the address is taken under the state lock. The lookups run after the callback
        // returns, so the lock is not held while the device is asked, and EditMonitor checks the
        // address again.
        EditDeviceMonitor([&](CDeviceMonitor& current) { record = &current; });
        if (record != nullptr) {
            LookupApplications(record, "System");
            LookupApplications(record, "User");
        }
    }
    InstalledApplication found;
    EditDeviceMonitor([&](CDeviceMonitor& record) {
        const CJson* table = record.applications;
        if (table == nullptr || bundleIdentifier.isEmpty()) {
            return;
        }
        // User applications are searched first, so an identifier present in both lists is answered
        // from the user entry.
        for (const char* type : {"user", "system"}) {
            const CJson* node = table->FindChild(QString::fromLatin1(type));
            if (node == nullptr) {
                continue;
            }
            found.tableRead = true;
            const CJson* app = node->FindChild(bundleIdentifier);
            // Requiring "ID" keeps the raw "XML" child from passing as an application when the
            // identifier asked for is "XML".
            if (app != nullptr && app->FindChild(QStringLiteral("ID")) != nullptr) {
                found.installed = true;
                const CJson* sharing = app->FindChild(QStringLiteral("SHARING"));
                found.fileSharing = sharing != nullptr && sharing->GetValue() == QStringLiteral("1");
                return;
            }
        }
    });
    return found;
}
