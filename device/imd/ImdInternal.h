// Internals of the libimobiledevice binding of the Apple entry-point table. Nothing outside device/imd/ and the
// binding's tests includes this header.
#pragma once

#include "device/AppleApi.h"
#include "device/imd/ImdCloseOnExec.h"
#include "device/imd/ImdTesting.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>
#include <plist/plist.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace imd {

// What the binding's statuses mean: the table's status entries (ImdBinding.cpp).
const char* StatusText(AppleStatus status);
AppleStatusKind StatusKind(AppleStatus status);
bool StatusIsPasscodeLocked(AppleStatus status);
bool StatusIsTimedOut(AppleStatus status);

// ---- statuses ----------------------------------------------------------------------------------------------------
// 0 is success. Our own failures are small numbers; a library's failure keeps its own code inside a domain, so
// that the real cause (a refused service, an untrusted host, ...) survives up to the caller.
enum : AppleStatus
{
    kStatusInvalidArgument = 0x01,
    kStatusDeviceGone = 0x02,
    kStatusNotConnected = 0x03,
    kStatusNotPaired = 0x04,
    kStatusNoSession = 0x05,
    kStatusShortTransfer = 0x06, // the library reported fewer bytes than asked for
    kStatusBadHandle = 0x07,
    kStatusUnsupported = 0x08,
    kStatusBroken = 0x09, // the connection failed earlier and is no longer usable
    kStatusBadReply = 0x0A,
    kStatusTimedOut = 0x0B, // the device did not answer within the call deadline: the connection was cut
};
inline constexpr AppleStatus kDomainLockdown = 0x1000;    // + -lockdownd_error_t
inline constexpr AppleStatus kDomainIdevice = 0x2000;     // + -idevice_error_t
inline constexpr AppleStatus kDomainAfc = 0x3000;         // + afc_error_t
inline constexpr AppleStatus kDomainInstproxy = 0x4000;   // + -instproxy_error_t
inline constexpr AppleStatus kDomainHouseArrest = 0x5000; // + -house_arrest_error_t
inline constexpr AppleStatus kDomainService = 0x6000;     // + -service_error_t
inline constexpr AppleStatus kDomainUsbmux = 0x7000;      // + errno

inline AppleStatus FromNegative(AppleStatus domain, int error)
{
    return error == 0 ? 0 : domain + (error < 0 ? -error : error);
}
inline AppleStatus LockdownStatus(int error)
{
    return FromNegative(kDomainLockdown, error);
}
constexpr AppleStatus AfcStatus(int error)
{
    return error == 0 ? 0 : kDomainAfc + error;
}

// ---- property-list objects ---------------------------------------------------------------------------------------

enum class ObjectKind : std::uint8_t
{
    String = 1,
    Dictionary,
    Data,
    Array,
    Integer,
    Real,
    Boolean,
    Date,
};

} // namespace imd

struct AppleObject
{
    explicit AppleObject(imd::ObjectKind k);
    ~AppleObject();
    AppleObject(const AppleObject&) = delete;
    AppleObject& operator=(const AppleObject&) = delete;

    std::atomic<std::int32_t> refs{1};
    bool immortal = false; // interned constant strings
    imd::ObjectKind kind;
    std::string text;                                           // String: UTF-8
    std::vector<std::uint8_t> bytes;                            // Data
    std::vector<std::pair<AppleObject*, AppleObject*>> entries; // Dictionary: owned references
    std::vector<AppleObject*> items;                            // Array: owned references
    std::uint64_t integer = 0;                                  // Integer (two's complement bits)
    double real = 0;                                            // Real; Date: seconds since 2001-01-01
    bool boolean = false;                                       // Boolean
};

namespace imd {

AppleObject* NewString(std::string text);
AppleObject* NewDictionary();
void Retain(AppleObject* object);
void Release(AppleObject* object);
// Adds key -> value to a dictionary, taking over the caller's references; an existing key keeps its value.
void DictionaryTake(AppleObject* dictionary, AppleObject* key, AppleObject* value);
AppleObject* DictionaryFind(AppleObject* dictionary, const std::string& key);
// The UTF-8 text of a string object, or null for anything else.
const std::string* StringText(AppleObject* object);

// Conversions to and from libplist nodes. FromPlist gives null for a tree nested deeper than kMaxDepth; ToPlist
// gives null for a dictionary with a key that is not a string. The caller owns the result.
inline constexpr int kMaxDepth = 256;
AppleObject* FromPlist(plist_t node);
plist_t ToPlist(AppleObject* object);

// ---- entry points, by file -----------------------------------------------------------------------------------------
void FillObjectEntryPoints(AppleApi& api);  // ImdObjects.cpp
void FillDeviceEntryPoints(AppleApi& api);  // ImdDevice.cpp
void FillServiceEntryPoints(AppleApi& api); // ImdService.cpp

// ---- call deadline (ImdDeadline.cpp) -------------------------------------------------------------------------------
// A call on a device connection that is still running kCallDeadlineMs after it began is ended by cutting its socket
// off; it then fails like a cut connection. The library gives up waiting for a reply after the same 30 seconds, so
// the deadline only decides for what the library would wait on without end (a send into a full socket, a TLS
// handshake).
inline constexpr std::int64_t kCallDeadlineMs = 30000;

class CallDeadline
{
public:
    // socket < 0: nothing is watched (the connection is unknown) and the call is not ended.
    explicit CallDeadline(int socket);
    ~CallDeadline();
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    // Ends the watch. True when the deadline passed and the socket was cut off: whatever the call reported, the
    // connection is unusable and what the call received may be cut.
    bool Finish();
    // Ends the watch. True when the socket was cut off, at the deadline or because the device end of the connection
    // was gone while the call ran: whatever the call reported (a send may have gone into nothing), the connection is
    // unusable.
    bool CutOff();

private:
    std::uint64_t m_id = 0;
    bool m_expired = false;
    bool m_dropped = false;
};

// Ends every use of a connection's socket for good, now: reads end, writes go nowhere, nothing waits on it. For a
// connection that must not be written to again (a session goodbye on a link that stopped moving bytes).
void RetireSocket(int socket);
// True when the device end of a connection's socket is gone or no longer sends: a request on it cannot be answered
// (and its send would loop for ever over libusbmuxd 2.1.0).
bool SocketDropped(int socket);
// How long a watched call may run (kCallDeadlineMs unless a test shortened it).
std::chrono::milliseconds CallDeadlineLength();

// The socket under a client, or -1 when it cannot be told.
int ClientSocket(service_client_t client);
int ClientSocket(afc_client_t client);
int ClientSocket(house_arrest_client_t client);
int ClientSocket(instproxy_client_t client);
int ClientSocket(lockdownd_client_t client);

// ---- between the device and the service code ----------------------------------------------------------------------
// Retains/releases a device object (ImdDevice.cpp).
void RetainDevice(AppleDevice* device);
void ReleaseDevice(AppleDevice* device);
// A device stops answering when a call on it (its lockdown connection or one of its services) ran into the call
// deadline. From then on every call on the device fails at once as timed out, until the table's DeviceResetSilence
// (ResetSilence in ImdDevice.cpp).
void MarkDeviceSilent(AppleDevice* device);
bool IsDeviceSilent(AppleDevice* device);
// Makes a service handle for a service that lockdown has started (ImdService.cpp). Takes the descriptor. The
// service keeps the device retained (its libimobiledevice handle must outlive the connection). For house_arrest the
// connection is made here, so that the request/reply framing and AFC share it.
AppleStatus CreateService(AppleDevice* device,
                          idevice_t idevice,
                          const std::string& name,
                          lockdownd_service_descriptor_t descriptor,
                          ServiceHandle* handle);

} // namespace imd
