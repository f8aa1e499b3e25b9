/*
 * Holds one emulated device: its settings, key, pair records and app folders on disk, and its
 * service ports, open sockets, escrow fault and protection marks in memory. Open loads an existing
 * folder or fills a new one, and the later calls work on that state. A method that changes the
 * settings edits the property list under m_mutex and writes the whole list out with save(), while
 * readers take the same lock and hand out copies. No method calls another locking method while it
 * holds m_mutex, which is why several of them lock in a short inner scope or not at all. A pair
 * record stored by rememberHost is what tlsContextFor later builds a session's TLS context from.
 */
#include "emulator/core/Device.h"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace emu {
namespace fs = std::filesystem;

namespace {

// Values a device gives to anyone, before pairing and outside a session.
const std::set<std::string>& PublicKeys()
{
    // value() filters a whole-dictionary read with this set and refuses single keys outside it, so
    // a key added to Values stays hidden outside a session until it is listed here.
    static const std::set<std::string> keys = {"BuildVersion",
                                               "DeviceClass",
                                               "DeviceColor",
                                               "DeviceName",
                                               "DevicePublicKey",
                                               "HardwareModel",
                                               "ProductName",
                                               "ProductType",
                                               "ProductVersion",
                                               "UniqueDeviceID",
                                               "WiFiAddress",
                                               "CPUArchitecture",
                                               "HostAttached",
                                               "TimeZone"};
    return keys;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so the caller
// has to judge the content.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes beside the target and renames over it, so a reader finds either the old content or the
// new, not half of it. The temporary name is fixed, so two writers of one path must not run at
// once; m_mutex sees to that once the device is in use.
void WriteFileAtomically(const fs::path& path, const std::string& data)
{
    const fs::path temp = path.string() + ".tmp";
    {
        // The inner scope closes the stream, which hands its buffered bytes to the system before
        // the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + temp.string());
        }
    }
    fs::rename(temp, path);
}

// Empty strings are left out instead of stored, so that the entry looks like one lacking the key;
// DictToApp turns the missing key back into an empty string. The caller owns the returned node
// until it hands it to the Apps array.
plist_t AppToDict(const AppInfo& app)
{
    plist_t dict = plist_new_dict();
    if (!app.bundleId.empty()) {
        DictSetString(dict, "CFBundleIdentifier", app.bundleId);
    }
    if (!app.displayName.empty()) {
        DictSetString(dict, "CFBundleDisplayName", app.displayName);
    }
    if (!app.executable.empty()) {
        DictSetString(dict, "CFBundleExecutable", app.executable);
    }
    if (!app.shortVersion.empty()) {
        DictSetString(dict, "CFBundleShortVersionString", app.shortVersion);
    }
    DictSetString(dict, "ApplicationType", app.type);
    plist_dict_set_item(dict, "UIFileSharingEnabled", plist_new_bool(app.fileSharing));
    DictSetString(dict, "Signing", app.storeSigned ? "store" : "developer");
    return dict;
}

// Missing keys fall back to defaults: an entry holding just an identifier becomes a User app,
// without file sharing, signed by a developer. Any Signing text other than "store" also counts as
// developer.
AppInfo DictToApp(plist_t dict)
{
    AppInfo app;
    app.bundleId = DictString(dict, "CFBundleIdentifier").value_or("");
    app.displayName = DictString(dict, "CFBundleDisplayName").value_or("");
    app.executable = DictString(dict, "CFBundleExecutable").value_or("");
    app.shortVersion = DictString(dict, "CFBundleShortVersionString").value_or("");
    app.type = DictString(dict, "ApplicationType").value_or("User");
    app.fileSharing = DictBool(dict, "UIFileSharingEnabled").value_or(false);
    app.storeSigned = DictString(dict, "Signing").value_or("developer") == "store";
    return app;
}

} // namespace

// These words are stored in device.plist and compared again in pairPolicy(), so both places must
// change together.
const char* PairPolicyName(PairPolicy policy)
{
    switch (policy) {
    case PairPolicy::Accept:
        return "accept";
    case PairPolicy::Pending:
        return "pending";
    case PairPolicy::Denied:
        return "denied";
    }
    return "accept";
}

// The identifier becomes a folder name under containersDir(), so path separators must not pass.
// "." and ".." consist of permitted characters and therefore need their own test.
// "com.example.game" passes, "a/b" does not.
bool IsSafeBundleId(const std::string& bundleId)
{
    if (bundleId.empty() || bundleId.size() > 255 || bundleId == "." || bundleId == "..") {
        return false;
    }
    return std::all_of(bundleId.begin(), bundleId.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// Used for host IDs, which become file names under pairings, and for the device's own UDID. No dot
// is permitted, so "." and ".." fail without a separate test. At most 128 characters plus ".plist"
// and ".tmp" gives a name of 138.
bool IsSafeRecordId(const std::string& id)
{
    if (id.empty() || id.size() > 128) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The presence of device.plist decides between the two ways. createDefault writes that file after
// the folders and the key, so a run that stops before then starts afresh next time. udidForNew is
// ignored for an existing device.
std::shared_ptr<Device> Device::Open(const fs::path& dir, const std::string& udidForNew)
{
    std::shared_ptr<Device> device(new Device());
    device->m_dir = dir;
    if (fs::exists(dir / "device.plist")) {
        device->load();
    } else {
        device->createDefault(udidForNew);
    }
    return device;
}

// The udid has to satisfy IsSafeRecordId, because load() refuses the saved settings otherwise.
void Device::createDefault(const std::string& udid)
{
    fs::create_directories(m_dir / "pairings");
    fs::create_directories(mediaDir());
    fs::create_directories(containersDir());
    for (const char* sub : {"Applications", "System/Library", "private/var/mobile/Library", "usr/bin"}) {
        fs::create_directories(systemDir() / sub);
    }
    fs::create_directories(mediaDir() / "DCIM");
    fs::create_directories(mediaDir() / "Downloads");

    const KeyPair key = GenerateRsaKey();
    m_deviceKeyPem = key.privatePem;
    WriteFileAtomically(m_dir / "device-key.pem", m_deviceKeyPem);
    // Replaces the mode instead of adding to it, leaving read and write for the owner alone
    // (0600).
    fs::permissions(m_dir / "device-key.pem", fs::perms::owner_read | fs::perms::owner_write);

    m_udid = udid;
    m_settings.reset(plist_new_dict());
    plist_t settings = m_settings.get();
    DictSetString(settings, "UniqueDeviceID", udid);
    // plist_dict_set_item hands each child node to its parent, so the root held by m_settings
    // frees the whole tree and these raw pointers need no release.
    plist_t values = plist_new_dict();
    DictSetString(values, "DeviceName", "Corvane Test iPhone");
    DictSetString(values, "DeviceClass", "iPhone");
    DictSetString(values, "DeviceColor", "1");
    DictSetString(values, "ProductName", "iPhone OS");
    DictSetString(values, "ProductType", "iPhone12,1");
    DictSetString(values, "ProductVersion", "14.8");
    DictSetString(values, "BuildVersion", "18H17");
    DictSetString(values, "HardwareModel", "N104AP");
    DictSetString(values, "CPUArchitecture", "arm64");
    DictSetString(values, "BasebandVersion", "3.00.00");
    DictSetString(values, "ActivationState", "Activated");
    DictSetString(values, "UniqueDeviceID", udid);
    DictSetString(values, "SerialNumber", "C39ZK0AAN72J");
    DictSetString(values, "WiFiAddress", "a4:b1:97:0c:2e:01");
    DictSetString(values, "BluetoothAddress", "a4:b1:97:0c:2e:02");
    DictSetString(values, "TimeZone", "Asia/Shanghai");
    DictSetString(values, "PhoneNumber", "");
    plist_dict_set_item(values, "UniqueChipID", plist_new_uint(0x1A2D3C4E5F602E));
    plist_dict_set_item(values, "PasswordProtected", plist_new_bool(0));
    plist_dict_set_item(values, "HostAttached", plist_new_bool(1));
    // Must belong to the key in device-key.pem: hosts certify this public key, and rememberHost
    // refuses a device certificate that does not match the private one.
    DictSetData(values, "DevicePublicKey", key.publicPem);
    plist_dict_set_item(settings, "Values", values);

    plist_t domains = plist_new_dict();
    plist_t disk = plist_new_dict();
    // Shifting by 30 turns GiB into bytes: 64 GiB is 68719476736. Of the 56 GiB for data, 40 are
    // reported as free.
    plist_dict_set_item(disk, "TotalDiskCapacity", plist_new_uint(64ull << 30));
    plist_dict_set_item(disk, "TotalDataCapacity", plist_new_uint(56ull << 30));
    plist_dict_set_item(disk, "TotalDataAvailable", plist_new_uint(40ull << 30));
    plist_dict_set_item(domains, "com.apple.disk_usage", disk);
    plist_t battery = plist_new_dict();
    plist_dict_set_item(battery, "BatteryCurrentCapacity", plist_new_uint(100));
    plist_dict_set_item(battery, "BatteryIsCharging", plist_new_bool(0));
    plist_dict_set_item(domains, "com.apple.mobile.battery", battery);
    plist_dict_set_item(settings, "Domains", domains);

    DictSetString(settings, "PairPolicy", "accept");
    plist_dict_set_item(settings, "PasscodeLocked", plist_new_bool(0));
    plist_dict_set_item(settings, "Jailbroken", plist_new_bool(0));
    DictSetData(settings, "EscrowBag", RandomBytes(64));
    plist_dict_set_item(settings, "Apps", plist_new_array());
    {
        // save() expects the lock to be held, and installApp below takes it itself, so the scope
        // has to end first.
        std::lock_guard lock(m_mutex);
        save();
    }
    std::string error;
    // The last two flags are fileSharing and storeSigned. The game has sharing on and a developer
    // signature, so neither its Documents folder nor its container is barred from being vended.
    AppInfo game{"com.example.game", "Example Game", "ExampleGame", "1.2.0", "User", true, false};
    AppInfo safari{"com.apple.mobilesafari", "Safari", "MobileSafari", "14.8", "System", false, false};
    installApp(game, error);
    installApp(safari, error);
}

// Throws on unreadable settings instead of falling back to createDefault, so a damaged
// device.plist is left as it is and not overwritten.
void Device::load()
{
    const std::string text = ReadFile(m_dir / "device.plist");
    Plist settings = ParsePlist(text.data(), text.size());
    if (!IsDict(settings.get())) {
        throw std::runtime_error("unreadable device settings in " + (m_dir / "device.plist").string());
    }
    m_udid = DictString(settings.get(), "UniqueDeviceID").value_or("");
    if (!IsSafeRecordId(m_udid)) {
        throw std::runtime_error("device settings without a valid UniqueDeviceID in " + m_dir.string());
    }
    m_settings = std::move(settings);
    // A key file that cannot be read gives an empty string here; it shows later, when
    // MakeServerContext returns null.
    m_deviceKeyPem = ReadFile(m_dir / "device-key.pem");
    fs::create_directories(m_dir / "pairings");
    fs::create_directories(mediaDir());
    fs::create_directories(containersDir());
}

// The caller must hold m_mutex. The whole file is rewritten for each change, and a write failure
// reported by WriteFileAtomically is thrown on through the calling setter.
void Device::save() const
{
    WriteFileAtomically(m_dir / "device.plist", PlistToXml(m_settings.get()));
}

// Returns a copy that the caller owns and may use after the lock is gone. Null stands alike for a
// missing key, an unknown domain and a refused request. Without a session, "ProductVersion" is
// answered but "SerialNumber" and every named domain give null; in a session the stored values are
// all readable.
Plist Device::value(const std::string& domain, const std::string& key, bool inSession) const
{
    std::lock_guard lock(m_mutex);
    plist_t source = nullptr;
    if (domain.empty()) {
        source = plist_dict_get_item(m_settings.get(), "Values");
    } else if (inSession) {
        source = plist_dict_get_item(plist_dict_get_item(m_settings.get(), "Domains"), domain.c_str());
    }
    if (!IsDict(source)) {
        return nullptr;
    }
    if (key.empty()) {
        // A named domain gets this far only in a session, so the filtered copy below serves the
        // one remaining case: no domain and no session.
        if (inSession || !domain.empty()) {
            return Plist(plist_copy(source));
        }
        plist_t out = plist_new_dict();
        for (const std::string& name : PublicKeys()) {
            if (plist_t item = plist_dict_get_item(source, name.c_str())) {
                plist_dict_set_item(out, name.c_str(), plist_copy(item));
            }
        }
        return Plist(out);
    }
    if (!inSession && !PublicKeys().count(key)) {
        return nullptr;
    }
    plist_t item = plist_dict_get_item(source, key.c_str());
    return item ? Plist(plist_copy(item)) : nullptr;
}

bool Device::setValue(const std::string& domain, const std::string& key, plist_t value)
{
    std::lock_guard lock(m_mutex);
    plist_t target = nullptr;
    if (domain.empty()) {
        target = plist_dict_get_item(m_settings.get(), "Values");
    } else {
        plist_t domains = plist_dict_get_item(m_settings.get(), "Domains");
        target = plist_dict_get_item(domains, domain.c_str());
        if (!target) {
            // A domain not seen before is created on its first write; once set, the new dictionary
            // belongs to domains.
            target = plist_new_dict();
            plist_dict_set_item(domains, domain.c_str(), target);
        }
    }
    if (!IsDict(target) || key.empty()) {
        return false;
    }
    // Stores a copy, so the caller keeps ownership of the value it passed.
    plist_dict_set_item(target, key.c_str(), plist_copy(value));
    save();
    return true;
}

// Goes through value(), which takes the lock, so none may be taken here.
std::string Device::deviceName() const
{
    Plist name = value("", "DeviceName", true);
    return StringValue(name.get());
}

std::string Device::devicePublicKey() const
{
    std::lock_guard lock(m_mutex);
    return DictData(plist_dict_get_item(m_settings.get(), "Values"), "DevicePublicKey").value_or("");
}

PairPolicy Device::pairPolicy() const
{
    std::lock_guard lock(m_mutex);
    const std::string name = DictString(m_settings.get(), "PairPolicy").value_or("accept");
    // A missing or unknown word counts as Accept.
    return name == "pending" ? PairPolicy::Pending : name == "denied" ? PairPolicy::Denied : PairPolicy::Accept;
}

void Device::setPairPolicy(PairPolicy policy)
{
    std::lock_guard lock(m_mutex);
    DictSetString(m_settings.get(), "PairPolicy", PairPolicyName(policy));
    save();
}

bool Device::passcodeLocked() const
{
    std::lock_guard lock(m_mutex);
    return DictBool(m_settings.get(), "PasscodeLocked").value_or(false);
}

bool Device::unlockedSinceBoot() const
{
    std::lock_guard lock(m_mutex);
    // createDefault does not write this key, so a device without it counts as already unlocked
    // since boot.
    return DictBool(m_settings.get(), "UnlockedSinceBoot").value_or(true);
}

// Updates the lock state, the since-boot state and the PasswordProtected value that clients read,
// all in one save so that they agree. UnlockedSinceBoot becomes false just for locked and
// sinceBoot together: (true, false) and (false, true) both store true.
void Device::setPasscodeLocked(bool locked, bool sinceBoot)
{
    std::lock_guard lock(m_mutex);
    plist_dict_set_item(m_settings.get(), "PasscodeLocked", plist_new_bool(locked));
    plist_dict_set_item(m_settings.get(), "UnlockedSinceBoot", plist_new_bool(!(locked && sinceBoot)));
    plist_dict_set_item(plist_dict_get_item(m_settings.get(), "Values"), "PasswordProtected", plist_new_bool(locked));
    save();
}

bool Device::lockedStartRefused() const
{
    std::lock_guard lock(m_mutex);
    return DictBool(m_settings.get(), "LockedStartRefused").value_or(false);
}

void Device::setLockedStartRefused(bool refused)
{
    std::lock_guard lock(m_mutex);
    plist_dict_set_item(m_settings.get(), "LockedStartRefused", plist_new_bool(refused));
    save();
}

EscrowFault Device::escrowFault() const
{
    std::lock_guard lock(m_mutex);
    return m_escrowFault;
}

// Kept in memory without a save, so the fault ends with this Device object.
void Device::setEscrowFault(EscrowFault fault)
{
    std::lock_guard lock(m_mutex);
    m_escrowFault = fault;
}

void Device::setProtected(const std::string& bundleId, const std::string& relativePath, bool on)
{
    // Drops a leading slash and resolves dots, so "/Documents/a/../b" is kept as "Documents/b" and
    // a later call with either spelling finds the same mark. A trailing slash survives, so
    // "Documents/" and "Documents" are separate marks. The marks are not saved to disk.
    const std::string path = fs::path(relativePath).relative_path().lexically_normal().generic_string();
    std::lock_guard lock(m_mutex);
    if (on) {
        m_protected.insert({bundleId, path});
    } else {
        m_protected.erase({bundleId, path});
    }
}

// An unlocked device denies nothing. On a locked one, an escrowed connection is let through if the
// device was unlocked since boot; before that first unlock the marks bind it like any other.
// hostPath is normalised by its text alone, so it must already have symbolic links resolved to
// match a container.
bool Device::protectionDenies(const fs::path& hostPath, bool escrowed) const
{
    std::set<std::pair<std::string, std::string>> marked;
    {
        std::lock_guard lock(m_mutex);
        if (!DictBool(m_settings.get(), "PasscodeLocked").value_or(false)) {
            return false;
        }
        if (escrowed && DictBool(m_settings.get(), "UnlockedSinceBoot").value_or(true)) {
            return false; // the escrow bag unlocked data protection for this connection
        }
        // Copied so that the file-system lookups below run without the lock.
        marked = m_protected;
    }
    const fs::path path = hostPath.lexically_normal();
    for (const auto& [bundleId, relative] : marked) {
        std::error_code ec;
        const fs::path container = fs::weakly_canonical(containersDir() / bundleId, ec);
        if (ec) {
            continue;
        }
        // An empty relative path gives a target that ends in an empty component, which marks the
        // whole container.
        const fs::path target = (container / relative).lexically_normal();
        // The path itself, or one inside it.
        auto p = path.begin();
        auto t = target.begin();
        // Compares whole components, not characters: a mark on "Documents/save" covers
        // "Documents/save/1.dat" but not "Documents/save2", nor the parent "Documents".
        while (t != target.end() && p != path.end() && *p == *t) {
            ++p;
            ++t;
        }
        // Matched when the target is used up, or when all that remains is the empty component left
        // by a trailing slash.
        if (t == target.end() || (std::next(t) == target.end() && t->empty())) {
            return true;
        }
    }
    return false;
}

bool Device::jailbroken() const
{
    std::lock_guard lock(m_mutex);
    return DictBool(m_settings.get(), "Jailbroken").value_or(false);
}

void Device::setJailbroken(bool on)
{
    std::lock_guard lock(m_mutex);
    plist_dict_set_item(m_settings.get(), "Jailbroken", plist_new_bool(on));
    save();
}

// The record file itself is the pairing. An ID such as "../x" is answered as unknown before a path
// is built from it.
bool Device::knowsHost(const std::string& hostId) const
{
    if (!IsSafeRecordId(hostId)) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    return fs::exists(m_dir / "pairings" / (hostId + ".plist"));
}

// Makes all its checks before writing, so a refused record leaves the stored ones untouched; an
// accepted one replaces an earlier record with the same HostID. m_deviceKeyPem is read without the
// lock because it is set only while Open runs.
bool Device::rememberHost(plist_t pairRecord)
{
    const std::string hostId = DictString(pairRecord, "HostID").value_or("");
    if (!IsSafeRecordId(hostId)) {
        return false;
    }
    for (const char* key : {"DeviceCertificate", "HostCertificate", "RootCertificate"}) {
        if (!IsPemCertificate(DictData(pairRecord, key).value_or(""))) {
            return false;
        }
    }
    // The session must be able to run with the certificate the host made for this device.
    if (!MakeServerContext(DictData(pairRecord, "DeviceCertificate").value_or(""), m_deviceKeyPem)) {
        return false;
    }
    // Copies just the listed keys, so the private keys and escrow bag that a full host record
    // carries are not kept on the device's side.
    Plist kept(plist_new_dict());
    for (const char* key : {"DeviceCertificate", "HostCertificate", "RootCertificate", "HostID", "SystemBUID"}) {
        if (plist_t item = plist_dict_get_item(pairRecord, key)) {
            plist_dict_set_item(kept.get(), key, plist_copy(item));
        }
    }
    std::lock_guard lock(m_mutex);
    WriteFileAtomically(m_dir / "pairings" / (hostId + ".plist"), PlistToXml(kept.get()));
    return true;
}

void Device::forgetHost(const std::string& hostId)
{
    if (!IsSafeRecordId(hostId)) {
        return;
    }
    std::lock_guard lock(m_mutex);
    std::error_code ec;
    fs::remove(m_dir / "pairings" / (hostId + ".plist"), ec);
}

void Device::forgetAllHosts()
{
    std::lock_guard lock(m_mutex);
    std::error_code ec;
    fs::remove_all(m_dir / "pairings", ec);
    // The folder must be back at once, because rememberHost writes into it without creating it.
    fs::create_directories(m_dir / "pairings", ec);
}

// Each host issues its own certificate for the one device key, so the context depends on which
// host is connecting.
SslCtxPtr Device::tlsContextFor(const std::string& hostId) const
{
    if (!IsSafeRecordId(hostId)) {
        return nullptr;
    }
    // Only the file read needs the lock; parsing and the OpenSSL work run outside it.
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        text = ReadFile(m_dir / "pairings" / (hostId + ".plist"));
    }
    Plist record = ParsePlist(text.data(), text.size());
    return MakeServerContext(DictData(record.get(), "DeviceCertificate").value_or(""), m_deviceKeyPem);
}

// Plays the host's part of pairing: makes the certificates, registers the record through the same
// checks as any other, and returns the full text including the host's private keys. Every call
// draws a new HostID and so adds another pairing.
std::string Device::makeHostPairRecord(const std::string& systemBuid)
{
    const PairingMaterial material = MakePairingMaterial(devicePublicKey());
    Plist record(plist_new_dict());
    plist_t r = record.get();
    DictSetData(r, "DeviceCertificate", material.deviceCertificate);
    DictSetData(r, "HostCertificate", material.hostCertificate);
    DictSetData(r, "HostPrivateKey", material.hostPrivateKey);
    DictSetData(r, "RootCertificate", material.rootCertificate);
    DictSetData(r, "RootPrivateKey", material.rootPrivateKey);
    DictSetString(r, "HostID", RandomUuid());
    DictSetString(r, "SystemBUID", systemBuid);
    DictSetData(r, "EscrowBag", escrowBag());
    {
        // Locked just for this lookup, since devicePublicKey(), escrowBag() and rememberHost()
        // each take the lock themselves.
        std::lock_guard lock(m_mutex);
        DictSetString(r,
                      "WiFiMACAddress",
                      DictString(plist_dict_get_item(m_settings.get(), "Values"), "WiFiAddress").value_or(""));
    }
    if (!rememberHost(r)) {
        throw std::runtime_error("the device refused its own pair record");
    }
    return PlistToXml(r);
}

std::string Device::escrowBag() const
{
    std::lock_guard lock(m_mutex);
    return DictData(m_settings.get(), "EscrowBag").value_or("");
}

std::vector<AppInfo> Device::apps() const
{
    std::lock_guard lock(m_mutex);
    std::vector<AppInfo> out;
    plist_t list = plist_dict_get_item(m_settings.get(), "Apps");
    // A missing Apps entry, or one that is not an array, counts as no apps.
    const uint32_t count = list && plist_get_node_type(list) == PLIST_ARRAY ? plist_array_get_size(list) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(DictToApp(plist_array_get_item(list, i)));
    }
    return out;
}

// Replaces the entry with the same identifier or appends a new one. Folders that already exist
// keep their content, so installing again acts like an update.
bool Device::installApp(const AppInfo& app, std::string& error)
{
    // An entry without an identifier (a broken app record) is listed but has no container.
    if (!app.bundleId.empty() && !IsSafeBundleId(app.bundleId)) {
        error = "invalid bundle identifier";
        return false;
    }
    if (app.type != "User" && app.type != "System") {
        error = "type must be User or System";
        return false;
    }
    std::lock_guard lock(m_mutex);
    plist_t list = plist_dict_get_item(m_settings.get(), "Apps");
    const uint32_t count = plist_array_get_size(list);
    // An index equal to count means that no entry was found.
    uint32_t index = count;
    for (uint32_t i = 0; i < count; ++i) {
        if (DictString(plist_array_get_item(list, i), "CFBundleIdentifier").value_or("") == app.bundleId) {
            index = i;
        }
    }
    // Entries without an identifier would all match one another, so they are appended each time
    // instead of replacing the last.
    if (index < count && !app.bundleId.empty()) {
        plist_array_set_item(list, AppToDict(app), index);
    } else {
        plist_array_append_item(list, AppToDict(app));
    }
    if (app.bundleId.empty()) {
        save();
        return true;
    }
    const fs::path container = containersDir() / app.bundleId;
    for (const char* sub : {"Documents", "Library/Preferences", "Library/Caches", "tmp"}) {
        fs::create_directories(container / sub);
    }
    save();
    return true;
}

// An empty identifier removes every entry that lacks one. Returns false when nothing matched, and
// then writes nothing.
bool Device::removeApp(const std::string& bundleId)
{
    if (!bundleId.empty() && !IsSafeBundleId(bundleId)) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    plist_t list = plist_dict_get_item(m_settings.get(), "Apps");
    bool removed = false;
    // Runs backwards because a removal shifts the entries after it: with three entries i takes 2,
    // 1, 0, and those that shift have been visited already. An empty list ends the loop at once.
    for (uint32_t i = plist_array_get_size(list); i-- > 0;) {
        if (DictString(plist_array_get_item(list, i), "CFBundleIdentifier").value_or("") == bundleId) {
            plist_array_remove_item(list, i);
            removed = true;
        }
    }
    if (removed) {
        // With an empty identifier the path would be the containers folder itself, and remove_all
        // would delete the data of every app.
        if (!bundleId.empty()) {
            std::error_code ec;
            fs::remove_all(containersDir() / bundleId, ec);
        }
        save();
    }
    return removed;
}

// Looks the app up through apps(), which locks by itself. The container folder is created again if
// it has gone missing, while an app that is not installed gets nullopt even if a folder is left
// over.
std::optional<fs::path> Device::containerOf(const std::string& bundleId) const
{
    if (!IsSafeBundleId(bundleId)) {
        return std::nullopt;
    }
    for (const AppInfo& app : apps()) {
        if (app.bundleId == bundleId) {
            const fs::path container = containersDir() / bundleId;
            std::error_code ec;
            fs::create_directories(container, ec);
            return container;
        }
    }
    return std::nullopt;
}

// Reserves a port for one later connection and stores with it whether the service was started with
// the escrow bag. The reservation lasts until takeServicePort or cutConnections removes it; 0
// means that no port was free.
uint16_t Device::openServicePort(const std::string& service, bool escrowed)
{
    std::lock_guard lock(m_mutex);
    // The ports cycle from 49152 to 65000, which is 15849 numbers, so 16384 tries pass each of
    // them at least once.
    for (int tries = 0; tries < 16384; ++tries) {
        const uint16_t port = m_nextPort;
        m_nextPort = m_nextPort >= 65000 ? 49152 : static_cast<uint16_t>(m_nextPort + 1);
        if (!m_ports.count(port)) {
            m_ports[port] = ServicePort{service, escrowed};
            return port;
        }
    }
    return 0;
}

std::optional<Device::ServicePort> Device::takeServicePort(uint16_t port)
{
    std::lock_guard lock(m_mutex);
    auto it = m_ports.find(port);
    if (it == m_ports.end()) {
        return std::nullopt;
    }
    ServicePort service = it->second;
    // A port serves a single connection: a second connect to the same number finds nothing until
    // openServicePort hands it out again.
    m_ports.erase(it);
    return service;
}

// The set holds bare descriptors and does not own them. The owner must call removeConnection
// before closing, or a reused number could be shut down by cutConnections.
void Device::addConnection(int fd)
{
    std::lock_guard lock(m_mutex);
    m_connections.insert(fd);
}

void Device::removeConnection(int fd)
{
    std::lock_guard lock(m_mutex);
    m_connections.erase(fd);
}

// Shuts the sockets down without closing them, so blocked reads return and the owners can still
// close their descriptors. Unclaimed service ports are dropped too. The new generation makes
// admit() return -1 in existing LinkChannels; those created afterwards store the new number and
// are unaffected.
void Device::cutConnections()
{
    std::lock_guard lock(m_mutex);
    for (int fd : m_connections) {
        ::shutdown(fd, SHUT_RDWR);
    }
    m_ports.clear();
    {
        // Changing the generation under the link's mutex keeps a stalled channel from missing the
        // wake-up between testing its condition and going to sleep. This nests the link's mutex
        // inside m_mutex, so code that holds the link's mutex must not take m_mutex;
        // LinkChannel::unplug releases it before calling onUnplug.
        std::lock_guard stallLock(m_link.mutex);
        ++m_link.cutGeneration;
    }
    m_link.stallChanged.notify_all();
}

} // namespace emu
