// What each status of the libimobiledevice binding means: every code of every domain from 0 to 64 and a few beyond.
// A status the binding does not know (a newer library's code, a domain that does not exist) fails closed as a broken
// connection: never success, never a missing path.
#include "device/AppleApi.h"
#include "device/imd/ImdInternal.h"

#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The binding's own answers (its table entries), whatever table the process has installed.
AppleStatusKind Kind(AppleStatus status)
{
    return LibimobiledeviceAppleApi().StatusKind(status);
}

const char* KindName(AppleStatusKind kind)
{
    switch (kind) {
    case AppleStatusKind::Success:
        return "success";
    case AppleStatusKind::NotFound:
        return "not found";
    case AppleStatusKind::NoSpace:
        return "no space";
    case AppleStatusKind::Broken:
        return "broken";
    case AppleStatusKind::Refused:
        return "refused";
    case AppleStatusKind::Denied:
        return "denied";
    }
    return "?";
}

std::set<int> Range(int first, int last, const std::set<int>& without = {})
{
    std::set<int> codes;
    for (int code = first; code <= last; ++code) {
        if (without.count(code) == 0) {
            codes.insert(code);
        }
    }
    return codes;
}

struct Domain
{
    const char* name;
    AppleStatus base;
    std::set<int> refused; // the codes the device answers with and the binding knows as refusals
    std::set<int> notFound;
    std::set<int> noSpace;
    std::set<int> denied;
};

TEST(StatusMeaningTest, EveryCodeOfEveryDomainHasItsMeaningAndUnknownOnesAreBroken)
{
    const std::vector<Domain> domains = {
        // Our own statuses: invalid argument, not paired, no session, bad handle, unsupported refuse; the rest
        // (device gone, not connected, short transfer, broken, bad reply, timed out) and unknown ones are broken.
        {"own", 0, {1, 4, 5, 7, 8}, {}, {}, {}},
        // lockdown (1.3.0: -1 to -39, -256): plist, SSL, receive time-out, mux and invalid response are the
        // transport; the others are the device's answers.
        {"lockdown", imd::kDomainLockdown, Range(1, 39, {3, 5, 7, 8, 10}), {}, {}, {}},
        {"idevice", imd::kDomainIdevice, {}, {}, {}, {}},
        // AFC (1.3.0: 0-23 from the device, 30-33 made by the library; 34, an SSL error, only in later libraries).
        {"afc", imd::kDomainAfc, {1, 2, 3, 4, 5, 6, 7, 9, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 33}, {8}, {18}, {10}},
        {"installation_proxy", imd::kDomainInstproxy, Range(1, 64, {2, 3, 6}), {}, {}, {}},
        {"house_arrest", imd::kDomainHouseArrest, {1, 4}, {}, {}, {}},
        {"service", imd::kDomainService, {}, {}, {}, {}},
        {"usbmuxd", imd::kDomainUsbmux, {}, {}, {}, {}},
        {"no such domain", 0x8000, {}, {}, {}, {}},
        {"no such domain", 0xF000, {}, {}, {}, {}},
        {"no such domain", 0x7FFF0000, {}, {}, {}, {}},
    };
    std::vector<int> codes;
    for (int code : Range(0, 64)) {
        codes.push_back(code);
    }
    for (int code : {65, 99, 100, 255, 256, 257, 1000, 0xFFF}) {
        codes.push_back(code);
    }
    for (const Domain& domain : domains) {
        for (int code : codes) {
            const AppleStatus status = domain.base + code;
            const AppleStatusKind expected = status == 0                       ? AppleStatusKind::Success
                                             : domain.notFound.count(code) > 0 ? AppleStatusKind::NotFound
                                             : domain.noSpace.count(code) > 0  ? AppleStatusKind::NoSpace
                                             : domain.denied.count(code) > 0   ? AppleStatusKind::Denied
                                             : domain.refused.count(code) > 0  ? AppleStatusKind::Refused
                                                                               : AppleStatusKind::Broken;
            const AppleStatusKind kind = Kind(status);
            EXPECT_EQ(kind, expected) << domain.name << " " << code << " (status 0x" << std::hex << status << std::dec
                                      << ", " << LibimobiledeviceAppleApi().StatusText(status)
                                      << "): " << KindName(kind) << ", not " << KindName(expected);
        }
    }
    // Statuses outside every domain's range: negative, and the largest.
    for (AppleStatus status : {-1, -2, -256, -0x3000 - 10, static_cast<AppleStatus>(0x80000000u), 0x7FFFFFFF}) {
        EXPECT_EQ(Kind(status), AppleStatusKind::Broken) << status;
    }
}

TEST(StatusMeaningTest, OnlyTheTwoLockAnswersMeanLockedAndOnlyTheDeadlineMeansTimedOut)
{
    for (AppleStatus domain : {0, imd::kDomainLockdown, imd::kDomainAfc, imd::kDomainHouseArrest, 0x8000}) {
        for (int code = 0; code <= 64; ++code) {
            const AppleStatus status = domain + code;
            const bool lock = status == imd::LockdownStatus(LOCKDOWN_E_PASSWORD_PROTECTED) ||
                              status == imd::LockdownStatus(LOCKDOWN_E_ESCROW_LOCKED);
            EXPECT_EQ(LibimobiledeviceAppleApi().StatusIsPasscodeLocked(status) != 0, lock) << std::hex << status;
            EXPECT_EQ(LibimobiledeviceAppleApi().StatusIsTimedOut(status) != 0, status == imd::kStatusTimedOut)
                << std::hex << status;
        }
    }
    EXPECT_EQ(Kind(imd::kStatusTimedOut), AppleStatusKind::Broken);
    // The device's own answer "missing value" (a start with the escrow bag on a phone not unlocked since it
    // started) is a refusal, not the lock by itself.
    EXPECT_EQ(LibimobiledeviceAppleApi().StatusIsPasscodeLocked(imd::LockdownStatus(LOCKDOWN_E_MISSING_VALUE)), 0);
    EXPECT_EQ(Kind(imd::LockdownStatus(LOCKDOWN_E_MISSING_VALUE)), AppleStatusKind::Refused);
}

} // namespace
