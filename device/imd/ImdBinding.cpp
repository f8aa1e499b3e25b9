// The Apple entry-point table over libimobiledevice 1.3.0, libusbmuxd and libplist.
#include "device/imd/ImdInternal.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/lockdown.h>

#include <csignal>
#include <cstdio>

const AppleApi& LibimobiledeviceAppleApi()
{
    static const AppleApi api = [] {
        // A write to a connection that the device or the call deadline has closed must fail, not end the program:
        // the TLS layer writes with write(2), which raises SIGPIPE. A disposition the program chose is kept.
        struct sigaction current
        {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_DFL) {
            std::signal(SIGPIPE, SIG_IGN);
        }
        AppleApi made{};
        imd::FillObjectEntryPoints(made);
        imd::FillDeviceEntryPoints(made);
        imd::FillServiceEntryPoints(made);
        made.StatusKind = imd::StatusKind;
        made.StatusIsPasscodeLocked = [](AppleStatus status) -> std::int32_t {
            return imd::StatusIsPasscodeLocked(status) ? 1 : 0;
        };
        made.StatusIsTimedOut = [](AppleStatus status) -> std::int32_t {
            return imd::StatusIsTimedOut(status) ? 1 : 0;
        };
        made.StatusText = imd::StatusText;
        made.KeepConnectionsFromChildren = [] { imd::MarkSocketsCloseOnExec(); };
        return made;
    }();
    return api;
}

namespace imd {

const char* StatusText(AppleStatus status)
{
    switch (status) {
    case 0:
        return "success";
    case imd::kStatusInvalidArgument:
        return "invalid argument";
    case imd::kStatusDeviceGone:
        return "the device has left";
    case imd::kStatusNotConnected:
        return "not connected";
    case imd::kStatusNotPaired:
        return "this host holds no pair record for the device";
    case imd::kStatusNoSession:
        return "no session";
    case imd::kStatusShortTransfer:
        return "fewer bytes transferred than asked for";
    case imd::kStatusBadHandle:
        return "unknown service handle";
    case imd::kStatusUnsupported:
        return "not supported on this handle";
    case imd::kStatusBroken:
        return "the connection failed earlier";
    case imd::kStatusBadReply:
        return "malformed reply";
    case imd::kStatusTimedOut:
        return "the device did not answer in time";
    default:
        break;
    }
    thread_local char text[96];
    const AppleStatus domain = status & ~0xFFF;
    const int code = status & 0xFFF;
    switch (domain) {
    case imd::kDomainLockdown:
        std::snprintf(
            text, sizeof text, "lockdown %d: %s", -code, lockdownd_strerror(static_cast<lockdownd_error_t>(-code)));
        break;
    case imd::kDomainIdevice:
        std::snprintf(text, sizeof text, "idevice error %d", -code);
        break;
    case imd::kDomainAfc:
        std::snprintf(text, sizeof text, "AFC error %d", code);
        break;
    case imd::kDomainInstproxy:
        std::snprintf(text, sizeof text, "installation_proxy error %d", -code);
        break;
    case imd::kDomainHouseArrest:
        std::snprintf(text, sizeof text, "house_arrest error %d", -code);
        break;
    case imd::kDomainService:
        std::snprintf(text, sizeof text, "service error %d", -code);
        break;
    case imd::kDomainUsbmux:
        std::snprintf(text, sizeof text, "usbmuxd error %d", -code);
        break;
    default:
        std::snprintf(text, sizeof text, "status %d", status);
        break;
    }
    return text;
}

bool StatusIsTimedOut(AppleStatus status)
{
    return status == imd::kStatusTimedOut;
}

bool StatusIsPasscodeLocked(AppleStatus status)
{
    return status == imd::LockdownStatus(LOCKDOWN_E_PASSWORD_PROTECTED) ||
           status == imd::LockdownStatus(LOCKDOWN_E_ESCROW_LOCKED);
}

AppleStatusKind StatusKind(AppleStatus status)
{
    // Every status this binding makes is listed here with its meaning; anything else (a code of a newer library,
    // a domain that does not exist) fails closed as a broken connection, never as success or a missing path.
    if (status == 0) {
        return AppleStatusKind::Success;
    }
    const AppleStatus domain = status & ~0xFFF;
    const int code = status & 0xFFF;
    switch (domain) {
    case 0:
        switch (status) {
        case imd::kStatusInvalidArgument:
        case imd::kStatusNotPaired:
        case imd::kStatusNoSession:
        case imd::kStatusBadHandle:
        case imd::kStatusUnsupported:
            return AppleStatusKind::Refused;
        default:
            return AppleStatusKind::Broken; // gone, not connected, short transfer, broken, bad reply, timed out
        }
    case imd::kDomainAfc:
        switch (code) {
        case AFC_E_OBJECT_NOT_FOUND:
            return AppleStatusKind::NotFound;
        case AFC_E_NO_SPACE_LEFT:
            return AppleStatusKind::NoSpace;
        case AFC_E_PERM_DENIED:
            return AppleStatusKind::Denied;
        case AFC_E_UNKNOWN_ERROR:
        case AFC_E_OP_HEADER_INVALID:
        case AFC_E_NO_RESOURCES:
        case AFC_E_READ_ERROR:
        case AFC_E_WRITE_ERROR:
        case AFC_E_UNKNOWN_PACKET_TYPE:
        case AFC_E_INVALID_ARG:
        case AFC_E_OBJECT_IS_DIR:
        case AFC_E_TOO_MUCH_DATA:
        case AFC_E_END_OF_DATA:
        case AFC_E_OP_NOT_SUPPORTED:
        case AFC_E_OBJECT_EXISTS:
        case AFC_E_OBJECT_BUSY:
        case AFC_E_OP_WOULD_BLOCK:
        case AFC_E_IO_ERROR:
        case AFC_E_OP_INTERRUPTED:
        case AFC_E_OP_IN_PROGRESS:
        case AFC_E_INTERNAL_ERROR:
        case AFC_E_DIR_NOT_EMPTY:
            return AppleStatusKind::Refused; // the device answered the request and did not do it
        default:
            return AppleStatusKind::Broken; // mux error, no memory, short data, not connected, time-out, unknown
        }
    case imd::kDomainLockdown:
        switch (-code) {
        case LOCKDOWN_E_PLIST_ERROR:
        case LOCKDOWN_E_SSL_ERROR:
        case LOCKDOWN_E_RECEIVE_TIMEOUT:
        case LOCKDOWN_E_MUX_ERROR:
        case LOCKDOWN_E_INVALID_RESPONSE:
        case LOCKDOWN_E_UNKNOWN_ERROR:
            return AppleStatusKind::Broken;
        default:
            // The device's answers (-1 to -39 but those above); anything else is unknown.
            return code >= -LOCKDOWN_E_INVALID_ARG && code <= -LOCKDOWN_E_MC_CHALLENGE_REQUIRED
                       ? AppleStatusKind::Refused
                       : AppleStatusKind::Broken;
        }
    case imd::kDomainHouseArrest:
        return -code == HOUSE_ARREST_E_INVALID_ARG || -code == HOUSE_ARREST_E_INVALID_MODE ? AppleStatusKind::Refused
                                                                                           : AppleStatusKind::Broken;
    case imd::kDomainInstproxy:
        switch (-code) {
        case INSTPROXY_E_PLIST_ERROR:
        case INSTPROXY_E_CONN_FAILED:
        case INSTPROXY_E_RECEIVE_TIMEOUT:
        case INSTPROXY_E_UNKNOWN_ERROR:
            return AppleStatusKind::Broken;
        default:
            return code >= -INSTPROXY_E_INVALID_ARG && code <= -INSTPROXY_E_MISSING_BUNDLE_VERSION
                       ? AppleStatusKind::Refused
                       : AppleStatusKind::Broken;
        }
    default:
        return AppleStatusKind::Broken; // the transport under the service (idevice, service, usbmuxd), or unknown
    }
}

} // namespace imd
