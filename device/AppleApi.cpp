#include "device/AppleApi.h"

#include <cstring>
#include <type_traits>

namespace {

AppleApi g_table{};
const AppleApi* g_installed = nullptr;

} // namespace

const AppleApi& Apple()
{
    return g_table;
}

bool LoadAppleLibraries()
{
    // Nothing to search for on this platform: the binding is linked in. A test may have chosen another table.
    g_table = g_installed != nullptr ? *g_installed : LibimobiledeviceAppleApi();
    return true;
}

bool AllAppleEntryPointsResolved(const AppleApi& api)
{
    // Every member of the table is a function pointer of the same size; walk them as such.
    static_assert(sizeof(AppleApi) % sizeof(void (*)()) == 0, "the table holds function pointers only");
    struct Slots
    {
        void (*slot[sizeof(AppleApi) / sizeof(void (*)())])();
    };
    static_assert(sizeof(Slots) == sizeof(AppleApi));
    Slots slots;
    static_assert(std::is_trivially_copyable_v<AppleApi>);
    std::memcpy(&slots, &api, sizeof slots);
    for (auto* slot : slots.slot) {
        if (slot == nullptr) {
            return false;
        }
    }
    return true;
}

namespace {

// The table that answers for statuses: the process-wide one once filled, else the libimobiledevice binding's.
const AppleApi& StatusTable()
{
    return g_table.StatusKind != nullptr ? g_table : LibimobiledeviceAppleApi();
}

} // namespace

const char* DescribeAppleStatus(AppleStatus status)
{
    return StatusTable().StatusText(status);
}

AppleStatusKind ClassifyAppleStatus(AppleStatus status)
{
    return StatusTable().StatusKind(status);
}

bool IsPasscodeLockedStatus(AppleStatus status)
{
    return StatusTable().StatusIsPasscodeLocked(status) != 0;
}

bool IsTimedOutStatus(AppleStatus status)
{
    return StatusTable().StatusIsTimedOut(status) != 0;
}

void KeepDeviceConnectionsFromChildren()
{
    if (g_table.KeepConnectionsFromChildren != nullptr) {
        g_table.KeepConnectionsFromChildren();
    }
}

void InstallAppleApi(const AppleApi* api)
{
    g_installed = api;
}

void ResetAppleApi()
{
    g_table = AppleApi{};
}
