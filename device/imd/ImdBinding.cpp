// The Apple entry-point table over libimobiledevice 1.3.0, libusbmuxd and libplist.
#include "device/imd/ImdInternal.h"

#include <libimobiledevice/afc.h>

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
        made.StatusKind = imd::ClassifyAppleStatus;
        made.StatusIsPasscodeLocked = [](AppleStatus status) -> std::int32_t {
            return imd::IsPasscodeLockedStatus(status) ? 1 : 0;
        };
        made.StatusIsTimedOut = [](AppleStatus status) -> std::int32_t {
            return imd::IsTimedOutStatus(status) ? 1 : 0;
        };
        made.StatusText = imd::DescribeAppleStatus;
        made.KeepConnectionsFromChildren = [] { imd::MarkSocketsCloseOnExec(); };
        return made;
    }();
    return api;
}

namespace imd {

const char* DescribeAppleStatus(AppleStatus status)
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

bool IsTimedOutStatus(AppleStatus status)
{
    return status == imd::kStatusTimedOut;
}

bool IsPasscodeLockedStatus(AppleStatus status)
{
    return status == imd::LockdownStatus(LOCKDOWN_E_PASSWORD_PROTECTED) ||
           status == imd::LockdownStatus(LOCKDOWN_E_ESCROW_LOCKED);
}

AppleStatusKind ClassifyAppleStatus(AppleStatus status)
{
    switch (status) {
    case 0:
        return AppleStatusKind::Success;
    case imd::AfcStatus(AFC_E_OBJECT_NOT_FOUND):
        return AppleStatusKind::NotFound;
    case imd::AfcStatus(AFC_E_NO_SPACE_LEFT):
        return AppleStatusKind::NoSpace;
    case imd::AfcStatus(AFC_E_PERM_DENIED):
        return AppleStatusKind::Denied;
    case imd::kStatusDeviceGone:
    case imd::kStatusNotConnected:
    case imd::kStatusShortTransfer:
    case imd::kStatusBroken:
    case imd::kStatusBadReply:
    case imd::kStatusTimedOut:
    case imd::AfcStatus(AFC_E_MUX_ERROR):
    case imd::AfcStatus(AFC_E_NOT_ENOUGH_DATA):
    case imd::AfcStatus(AFC_E_SERVICE_NOT_CONNECTED):
    case imd::AfcStatus(AFC_E_OP_TIMEOUT):
    case imd::AfcStatus(AFC_E_NO_MEM):
        return AppleStatusKind::Broken;
    default:
        break;
    }
    switch (status & ~0xFFF) {
    case imd::kDomainIdevice:
    case imd::kDomainService:
    case imd::kDomainUsbmux:
        return AppleStatusKind::Broken; // the transport under the service failed
    default:
        return AppleStatusKind::Refused;
    }
}

} // namespace imd
