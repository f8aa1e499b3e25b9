// The Apple entry-point table: the one seam through which the device code reaches iOS devices.
//
// Every device call of the program goes through the process-wide table returned by Apple(). The table holds one
// function pointer per entry point, named after the entry points of Apple's device libraries, each with the
// contract written next to it. A binding fills it:
//   - LoadAppleLibraries() binds our implementation over libimobiledevice, libusbmuxd and libplist (device/imd/);
//   - a test can install a table of its own first (InstallAppleApi), for instance one that wraps the real
//     binding and injects faults.
//
// This header is platform-neutral on purpose: the types below are our own opaque types, so that a binding of the
// real Windows libraries could fill the same table. Nothing here names a Linux or libimobiledevice type.
//
// Conventions shared by every entry point:
//   - AppleStatus 0 means success; any other value is a failure. The values are the binding's own: what one means
//     is answered by the binding that made it, through the table's status entries (ClassifyAppleStatus and the
//     other functions at the end of this header call them), never by a number the caller knows.
//   - Objects returned by a "Copy" or "Create" entry point belong to the caller, who releases them with
//     CFRelease. Objects returned by a "Get" entry point are borrowed from their container.
//   - Strings handed in and out as char* are zero-terminated UTF-8 (device paths, keys, values).
#pragma once

#include <cstdint>

// ---- opaque types ------------------------------------------------------------------------------------------------

// A device as reported by the notification. Reference counted: AMDeviceRetain / AMDeviceRelease. A retained handle
// stays a valid object after the device has left (calls on it then fail); only the last release destroys it.
struct AppleDevice;

// A property-list object (string, dictionary, data, array, number, boolean, date). Reference counted:
// CFRetain / CFRelease. The reference count is atomic; mutating one dictionary from two threads at once is not
// allowed (as for any container).
struct AppleObject;

// The subscription made by AMDeviceNotificationSubscribe.
struct AppleSubscription;

// An AFC connection opened over a service handle, and the iterators it hands out.
struct AfcConnection;
struct AfcDirectory;
struct AfcFileInfo;

// A started device service. 0 and -1 are never valid handles (callers use them as "none" and "failed").
using ServiceHandle = std::int32_t;
// An open file on an AFC connection; 0 is never a valid reference.
using AfcFileRef = std::uint64_t;
using AppleStatus = std::int32_t;
using AppleIndex = std::int64_t;
using AppleTypeId = std::uint64_t;

// ---- values used with the entry points ---------------------------------------------------------------------------

// message of DeviceNotificationInfo
inline constexpr std::uint32_t kDeviceMessageArrived = 1;
inline constexpr std::uint32_t kDeviceMessageLeft = 2;

// AFCFileRefOpen modes: 2 opens an existing file for reading only, 3 opens a file for writing, creating it or
// cutting it to length zero. Other values are refused.
inline constexpr std::uint64_t kAfcModeRead = 2;
inline constexpr std::uint64_t kAfcModeWrite = 3;

// CFStringGetCString / CFStringCreateWithCString: the one encoding the bindings support.
inline constexpr std::uint32_t kAppleEncodingUtf8 = 0x08000100;
// CFStringCompare option: compare case-insensitively.
inline constexpr std::uint32_t kAppleCompareCaseInsensitive = 1;
// CFPropertyListCreateFromXMLData option: mutable containers.
inline constexpr std::uint32_t kApplePlistMutableContainers = 1;

// Request sizes of the AFC file code: one AFCFileRefRead asks for at most kAfcReadRequestSize bytes, one
// AFCFileRefWrite sends at most kAfcWriteRequestSize bytes. Each call is one packet on the wire, so these bound
// both the number of round trips and the size of a single packet. Chosen by measurement (bench/device).
inline constexpr std::uint32_t kAfcReadRequestSize = 1024 * 1024;
inline constexpr std::uint32_t kAfcWriteRequestSize = 1024 * 1024;

// What a status of a binding means for the caller of an entry point (AFC, a service start, the application
// lookup): ClassifyAppleStatus. Unknown statuses fail closed: Broken.
enum class AppleStatusKind
{
    Success,
    NotFound, // the device answered object-not-found
    NoSpace,  // the device is full
    Broken,   // the connection failed (transport error, cut reply, device gone), or a status the binding does not
              // know; later calls on it fail too
    Refused,  // another answer of the device that the binding knows, or unusable arguments
    Denied,   // the device answered permission denied (a path outside the app's reach, or one that data
              // protection holds while the device is locked)
};

// The record the notification callback receives.
struct DeviceNotificationInfo
{
    AppleDevice* device;   // valid for the duration of the callback; retain it to keep it
    std::uint32_t message; // kDeviceMessageArrived, or any other value: the device has left
};

using DeviceNotificationCallback = void (*)(const DeviceNotificationInfo* info, void* context);

// ---- the table ---------------------------------------------------------------------------------------------------

struct AppleApi
{
    // -- device notification and device handles --

    // Subscribes to device arrivals and departures. The callback runs on a thread of the binding, once per arrival
    // (message 1) and departure (other message), with the context given here; devices already attached are reported
    // as arrivals right after subscribing (while another subscription exists, those first reports may come on the
    // calling thread, before this returns). Callbacks never run concurrently with each other. unused1 and unused2
    // are ignored (pass 0). *subscription receives the subscription handle.
    AppleStatus (*AMDeviceNotificationSubscribe)(DeviceNotificationCallback callback,
                                                 std::uint32_t unused1,
                                                 std::uint32_t unused2,
                                                 void* context,
                                                 AppleSubscription** subscription);
    // Ends a subscription. When it returns, the callback of that subscription is not running and will not run
    // again. Must not be called from inside the callback.
    AppleStatus (*AMDeviceNotificationUnsubscribe)(AppleSubscription* subscription);

    AppleDevice* (*AMDeviceRetain)(AppleDevice* device);
    void (*AMDeviceRelease)(AppleDevice* device);
    // The device's identifier (its UDID) as a new string (caller releases), or null. Asks nothing of the device: the
    // notification that reported it carried the identifier.
    AppleObject* (*AMDeviceCopyDeviceIdentifier)(AppleDevice* device);

    // -- lockdown connection, pairing, session --
    // One connection per device object; the calls of one device object are serialised by the binding.

    // Opens the connection to the device's lockdown service. No pairing, no session. A connection still open from
    // an earlier connect is kept, with its session, unless its session was stopped or it idled too long.
    AppleStatus (*AMDeviceConnect)(AppleDevice* device);
    // Non-zero when this computer holds a pair record for the device. Never pairs.
    std::int32_t (*AMDeviceIsPaired)(AppleDevice* device);
    // 0 when the device accepts this computer's pair record. Never pairs: a device without a record, or one that
    // refuses the record, gives a non-zero status. Needs AMDeviceConnect. 0 at once while a session runs on the
    // connection (the device accepted the record when it started it).
    AppleStatus (*AMDeviceValidatePairing)(AppleDevice* device);
    // Starts a session with the pair record (in TLS when the device asks for it). Needs AMDeviceConnect. 0 at once
    // while a session runs on the connection.
    AppleStatus (*AMDeviceStartSession)(AppleDevice* device);
    AppleStatus (*AMDeviceStopSession)(AppleDevice* device);
    // Closes the lockdown connection (and a session still open on it).
    AppleStatus (*AMDeviceDisconnect)(AppleDevice* device);

    // Reads a lockdown value; domain may be null. Returns a new object (caller releases) or null when the value is
    // missing or the device cannot be asked.
    AppleObject* (*AMDeviceCopyValue)(AppleDevice* device, AppleObject* domain, AppleObject* key);

    // Starts the named device service; needs a connection and a session. On success *service receives a handle
    // that carries the service's traffic (ServiceSend/ServiceReceive, or AFCConnectionOpen) and stays usable after
    // the session is stopped and the device disconnected. unused is ignored (pass null). A refused service gives the
    // device's real refusal as the status.
    AppleStatus (*AMDeviceStartService)(AppleDevice* device, AppleObject* name, ServiceHandle* service, void* unused);

    // Lists the installed applications. options is a dictionary, e.g. {"ApplicationType": "User"}; needs a
    // connection and a session. *result receives a new dictionary (caller releases): bundle identifier -> that
    // application's dictionary of bundle values.
    AppleStatus (*AMDeviceLookupApplications)(AppleDevice* device, AppleObject* options, AppleObject** result);

    // -- a device that stopped answering (this layer's own, beside Apple's calls) --

    // Non-zero once a call on the device, its lockdown connection or one of its services ran into the call
    // deadline (the link stopped moving bytes). From then on every call on the device fails at once with a
    // timed-out status (IsTimedOutStatus) instead of waiting out another deadline, until DeviceResetSilence.
    std::int32_t (*DeviceIsSilent)(AppleDevice* device);
    // Lets the device be tried again: the start of a new attempt (a save operation, or reading a device that was
    // just selected). Connections that the deadline cut stay cut.
    void (*DeviceResetSilence)(AppleDevice* device);

    // -- the service handle's own traffic (what a socket's send and recv are on the Windows libraries) --

    // Sends up to length bytes; returns the count sent (> 0), or -1 on failure.
    std::int32_t (*ServiceSend)(ServiceHandle service, const void* bytes, std::uint32_t length);
    // Receives up to length bytes; returns the count received (> 0), 0 when the peer closed, -1 on failure.
    // Blocks until data arrives or the connection ends.
    std::int32_t (*ServiceReceive)(ServiceHandle service, void* buffer, std::uint32_t length);
    // Closes a service handle that carries no AFC connection. A handle passed to AFCConnectionOpen with success
    // belongs to that connection and is closed by AFCConnectionClose.
    AppleStatus (*ServiceClose)(ServiceHandle service);

    // -- AFC --

    // Opens an AFC connection over a started service ("com.apple.afc", "com.apple.afc2", or a house_arrest
    // service after a successful VendContainer). ioTimeout is in seconds (the libimobiledevice binding keeps the
    // library's own time-outs). The connection takes the service handle.
    AppleStatus (*AFCConnectionOpen)(ServiceHandle service, std::uint32_t ioTimeout, AfcConnection** connection);
    // Closes the connection and the service it runs over. The connection pointer is invalid afterwards.
    AppleStatus (*AFCConnectionClose)(AfcConnection* connection);

    // Folder listing: *entry receives the next name (owned by the directory handle, valid until the next read or the
    // close), null after the last one.
    AppleStatus (*AFCDirectoryOpen)(AfcConnection* connection, const char* path, AfcDirectory** directory);
    AppleStatus (*AFCDirectoryRead)(AfcConnection* connection, AfcDirectory* directory, char** entry);
    AppleStatus (*AFCDirectoryClose)(AfcConnection* connection, AfcDirectory* directory);

    // File information as key/value texts (st_size, st_ifmt, ...): *key and *value receive the next pair (owned by
    // the info handle, valid until the next read or the close), both null after the last one.
    AppleStatus (*AFCFileInfoOpen)(AfcConnection* connection, const char* path, AfcFileInfo** info);
    AppleStatus (*AFCKeyValueRead)(AfcFileInfo* info, char** key, char** value);
    AppleStatus (*AFCKeyValueClose)(AfcFileInfo* info);

    AppleStatus (*AFCFileRefOpen)(AfcConnection* connection, const char* path, std::uint64_t mode, AfcFileRef* ref);
    // One read request. *length holds the number of bytes asked for and receives the number read; fewer than asked
    // (0 at the end of the file) is not an error. A read the device refused or answered with more than asked is a
    // failure. Over libimobiledevice 1.3.0 a read cut off on the way (cable pulled) can still come back as a
    // success with garbage at its end; the connection is dead then and every later call on it fails, so the bytes
    // read count only once the file closed successfully.
    AppleStatus (*AFCFileRefRead)(AfcConnection* connection, AfcFileRef ref, void* buffer, std::uint32_t* length);
    // One write request of length bytes; 0 only when the device took all of them.
    AppleStatus (*AFCFileRefWrite)(AfcConnection* connection, AfcFileRef ref, const void* bytes, std::uint32_t length);
    AppleStatus (*AFCFileRefClose)(AfcConnection* connection, AfcFileRef ref);
    // Moves the file position to offset bytes from the start of the file (the next read begins there).
    AppleStatus (*AFCFileRefSeek)(AfcConnection* connection, AfcFileRef ref, std::uint64_t offset);

    // Creates a folder (missing parents too); an existing folder is success.
    AppleStatus (*AFCDirectoryCreate)(AfcConnection* connection, const char* path);
    // Removes a file or an empty folder.
    AppleStatus (*AFCRemovePath)(AfcConnection* connection, const char* path);
    // Renames a file or folder; an existing file at to is replaced (as rename(2) does).
    AppleStatus (*AFCRenamePath)(AfcConnection* connection, const char* from, const char* to);

    // -- what the binding's statuses mean (this layer's own, beside Apple's calls) --

    // What a status of an AFC entry point means for its caller.
    AppleStatusKind (*StatusKind)(AppleStatus status);
    // Non-zero when a failed service start means that the device is locked with a passcode: it opens no app's data
    // until it is unlocked.
    std::int32_t (*StatusIsPasscodeLocked)(AppleStatus status);
    // Non-zero when the binding ended a call because the device did not answer in time (the status is also Broken).
    std::int32_t (*StatusIsTimedOut)(AppleStatus status);
    // A short readable text for a status (for logs and test messages); valid until the calling thread's next call.
    const char* (*StatusText)(AppleStatus status);

    // -- the host side of the connections (this layer's own) --

    // Keeps the binding's connections out of programs this process starts next (marks them close-on-exec). Any
    // thread; call it right before starting another program.
    void (*KeepConnectionsFromChildren)();

    // -- property-list objects (the subset of CoreFoundation the device code uses) --

    // An interned, immortal string: the same text always gives the same object; CFRetain/CFRelease on it do nothing.
    // Use it for fixed texts; for texts that vary, CFStringCreateWithCString gives a releasable string.
    AppleObject* (*__CFStringMakeConstantString)(const char* text);
    // A new string from text in encoding (kAppleEncodingUtf8); null for invalid text. allocator: pass null.
    AppleObject* (*CFStringCreateWithCString)(void* allocator, const char* text, std::uint32_t encoding);
    AppleObject* (*CFRetain)(AppleObject* object);
    void (*CFRelease)(AppleObject* object);
    AppleTypeId (*CFGetTypeID)(AppleObject* object);
    AppleTypeId (*CFStringGetTypeID)();
    AppleTypeId (*CFDictionaryGetTypeID)();
    AppleTypeId (*CFDataGetTypeID)();

    // Length in UTF-16 code units.
    AppleIndex (*CFStringGetLength)(AppleObject* string);
    // Copies the text with its terminating zero into buffer of size bytes; false when it does not fit, the object is
    // not a string, or the encoding is not supported (only kAppleEncodingUtf8 is).
    bool (*CFStringGetCString)(AppleObject* string, char* buffer, AppleIndex size, std::uint32_t encoding);
    // -1, 0 or 1; options 0 or kAppleCompareCaseInsensitive.
    std::int32_t (*CFStringCompare)(AppleObject* a, AppleObject* b, std::uint32_t options);

    // A new, empty, mutable dictionary. allocator, keyCallbacks and valueCallbacks: pass null. The dictionary keeps
    // its own reference to every key and value added (releasing an added object afterwards is safe).
    AppleObject* (*CFDictionaryCreateMutable)(void* allocator,
                                              AppleIndex capacity,
                                              const void* keyCallbacks,
                                              const void* valueCallbacks);
    // Adds key -> value unless the key is present already (then nothing changes). Keys are compared by content.
    void (*CFDictionaryAddValue)(AppleObject* dictionary, AppleObject* key, AppleObject* value);
    // The value for key (borrowed), or null.
    AppleObject* (*CFDictionaryGetValue)(AppleObject* dictionary, AppleObject* key);
    AppleIndex (*CFDictionaryGetCount)(AppleObject* dictionary);
    // Fills keys and values (each may be null; each has room for CFDictionaryGetCount entries) with borrowed
    // objects, in the dictionary's own order.
    void (*CFDictionaryGetKeysAndValues)(AppleObject* dictionary, AppleObject** keys, AppleObject** values);

    AppleObject* (*CFDataCreate)(void* allocator, const std::uint8_t* bytes, AppleIndex length);
    const std::uint8_t* (*CFDataGetBytePtr)(AppleObject* data);
    AppleIndex (*CFDataGetLength)(AppleObject* data);

    // Serialises a property list to XML property-list data (a new data object), or null.
    AppleObject* (*CFPropertyListCreateXMLData)(void* allocator, AppleObject* propertyList);
    // Parses property-list data (XML) into a new object, or null when it does not parse. errorString: pass null.
    AppleObject* (*CFPropertyListCreateFromXMLData)(void* allocator,
                                                    AppleObject* data,
                                                    std::uint32_t options,
                                                    AppleObject** errorString);
};

// ---- the process-wide table --------------------------------------------------------------------------------------

// The table. Every member is null until LoadAppleLibraries() has filled it.
const AppleApi& Apple();

// Fills the process-wide table: with the table given to InstallAppleApi when there is one, otherwise with the
// binding over libimobiledevice. Returns true when the table is filled. Call it before any thread uses the table
// (the device monitor calls it once at start, before subscribing).
bool LoadAppleLibraries();

// True when every entry point of the table is set.
bool AllAppleEntryPointsResolved(const AppleApi& api);

// The binding over libimobiledevice, libusbmuxd and libplist, as a table (for a test table that wraps it).
const AppleApi& LibimobiledeviceAppleApi();

// For tests: the table that the next LoadAppleLibraries() installs (null: the libimobiledevice binding again), and
// a reset of the process-wide table to all null. Neither may run while another thread uses the table.
void InstallAppleApi(const AppleApi* api);
void ResetAppleApi();

// What a status means, as the binding of the process-wide table answers it (the libimobiledevice binding's answer
// while the table is not filled yet).
const char* DescribeAppleStatus(AppleStatus status);

AppleStatusKind ClassifyAppleStatus(AppleStatus status);
// True when a failed service start means that the device is locked with a passcode: it opens no app's data until
// it is unlocked (the binding sends the pair record's escrow bag, which a locked device takes only once it was
// unlocked since it started).
bool IsPasscodeLockedStatus(AppleStatus status);
// True when the binding ended a call because the device did not answer in time; its connection was cut (the status
// is also Broken).
bool IsTimedOutStatus(AppleStatus status);
// The table's KeepConnectionsFromChildren, when the table is filled.
void KeepDeviceConnectionsFromChildren();
