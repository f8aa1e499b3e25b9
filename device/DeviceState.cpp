/*
 * Keeps the device layer's shared pointers and numbers behind one mutex and moves them in and out
 * by copy, exchange or edit callback. A selection counter ties the open container to the device it
 * was opened on: selecting a device or ending a selection raises the counter, and a container
 * whose stored number differs is over. Objects taken out of a slot go back to the caller, so that
 * their destructors need not run under the lock.
 */
#include "device/DeviceState.h"

#include "json/CJson.h"

#include <utility>

namespace {

// Recursive because an edit callback, or a holder of LockDeviceState, may call an accessor here
// that locks again on the same thread.
std::recursive_mutex g_stateLock;
std::mutex g_sessionLock;

// Guarded by g_stateLock.
CDeviceMonitor* g_monitor = nullptr;
AppleDevice* g_currentDevice = nullptr; // holds its own reference
// Starts at 1, so 0 is free to mean "any selection" in ClaimContainerSlot.
std::uint64_t g_selection = 1;
std::shared_ptr<AFCStandarFileSystem> g_standardFileSystem;
std::shared_ptr<AFCFullFileSystem> g_fullFileSystem;
std::shared_ptr<AFCApplicationDirectory> g_currentContainer;
// Meaningful only while g_currentContainer is set; emptying the slot leaves the old number
// standing.
std::uint64_t g_containerSelection = 0;

// The caller holds g_stateLock.
bool ReadyLocked()
{
    return g_monitor != nullptr && g_monitor->ready == 1;
}

} // namespace

CDeviceMonitor::CDeviceMonitor() = default;

// Defined here because deleting the table needs the complete CJson, which the header only
// declares.
CDeviceMonitor::~CDeviceMonitor()
{
    delete applications;
}

// ---- the record ----------------------------------------------------------------------------------------------------

bool CreateDeviceMonitor(StatusCallback callback, void* context)
{
    std::lock_guard state(g_stateLock);
    if (g_monitor != nullptr) {
        return false;
    }
    g_monitor = new CDeviceMonitor;
    g_monitor->statusCallback = callback;
    g_monitor->statusContext = context;
    return true;
}

void DestroyDeviceMonitor()
{
    CDeviceMonitor* monitor = nullptr;
    {
        std::lock_guard state(g_stateLock);
        // Once the pointer is exchanged, accessors find no record, so the delete can run after the
        // lock is released.
        monitor = std::exchange(g_monitor, nullptr);
    }
    delete monitor;
}

bool EditDeviceMonitor(const std::function<void(CDeviceMonitor&)>& edit)
{
    std::lock_guard state(g_stateLock);
    if (g_monitor == nullptr) {
        return false;
    }
    edit(*g_monitor);
    return true;
}

CDeviceMonitorSnapshot CopyDeviceMonitor()
{
    std::lock_guard state(g_stateLock);
    CDeviceMonitorSnapshot copy;
    if (g_monitor == nullptr) {
        return copy;
    }
    copy.exists = true;
    copy.ready = g_monitor->ready;
    copy.reading = g_monitor->reading;
    copy.status = g_monitor->status;
    copy.statusCallback = g_monitor->statusCallback;
    copy.statusContext = g_monitor->statusContext;
    copy.productType = g_monitor->productType;
    copy.productVersion = g_monitor->productVersion;
    copy.basebandVersion = g_monitor->basebandVersion;
    copy.deviceName = g_monitor->deviceName;
    copy.factoryActivated = g_monitor->factoryActivated;
    copy.fullFileSystem = g_monitor->fullFileSystem;
    // The table is turned into text under the lock, since an edit on another thread may delete it.
    if (g_monitor->applications != nullptr) {
        copy.applications = g_monitor->applications->ToString();
    }
    return copy;
}

bool IsDeviceReady()
{
    std::lock_guard state(g_stateLock);
    return ReadyLocked();
}

// ---- the current device and its selection -------------------------------------------------------------------------

AppleDevice* CopyCurrentDevice()
{
    std::lock_guard state(g_stateLock);
    // Retained before the lock is released; otherwise SetCurrentDevice on another thread could
    // drop the last reference between the read and the retain.
    return g_currentDevice != nullptr ? Apple().AMDeviceRetain(g_currentDevice) : nullptr;
}

AppleDevice* CopyCurrentDevice(std::uint64_t& selection)
{
    std::lock_guard state(g_stateLock);
    selection = g_selection;
    return g_currentDevice != nullptr ? Apple().AMDeviceRetain(g_currentDevice) : nullptr;
}

void SetCurrentDevice(AppleDevice* device)
{
    AppleDevice* previous = nullptr;
    {
        std::lock_guard state(g_stateLock);
        previous = g_currentDevice;
        // The new handle is retained before the previous one is released, so selecting the same
        // device again cannot free it. Null also counts as a new selection.
        g_currentDevice = device != nullptr ? Apple().AMDeviceRetain(device) : nullptr;
        ++g_selection;
    }
    if (previous != nullptr) {
        Apple().AMDeviceRelease(previous);
    }
}

void EndSelection()
{
    std::lock_guard state(g_stateLock);
    ++g_selection;
}

std::uint64_t CurrentSelection()
{
    std::lock_guard state(g_stateLock);
    return g_selection;
}

// ---- the file-system slots ----------------------------------------------------------------------------------------

std::shared_ptr<AFCStandarFileSystem> SharedStandardFileSystem()
{
    std::lock_guard state(g_stateLock);
    return g_standardFileSystem;
}

// When two threads each build an object, the first to arrive fills the slot and both get that one;
// the loser's fresh is dropped after the lock is released.
std::shared_ptr<AFCStandarFileSystem> SharedStandardFileSystemOrPut(std::shared_ptr<AFCStandarFileSystem> fresh)
{
    std::lock_guard state(g_stateLock);
    if (g_standardFileSystem == nullptr) {
        g_standardFileSystem = std::move(fresh);
    }
    return g_standardFileSystem;
}

std::shared_ptr<AFCFullFileSystem> SharedFullFileSystem()
{
    std::lock_guard state(g_stateLock);
    return g_fullFileSystem;
}

std::shared_ptr<AFCFullFileSystem> SharedFullFileSystemOrPut(std::shared_ptr<AFCFullFileSystem> fresh)
{
    std::lock_guard state(g_stateLock);
    if (g_fullFileSystem == nullptr) {
        g_fullFileSystem = std::move(fresh);
    }
    return g_fullFileSystem;
}

// Pass empty pointers: whatever they held before is let go by the assignments, under the lock.
void TakeSharedFileSystems(std::shared_ptr<AFCFullFileSystem>& full, std::shared_ptr<AFCStandarFileSystem>& standard)
{
    std::lock_guard state(g_stateLock);
    full = std::exchange(g_fullFileSystem, nullptr);
    standard = std::exchange(g_standardFileSystem, nullptr);
}

FileSystemChoice CopyFileSystemChoice()
{
    std::lock_guard state(g_stateLock);
    // One lock for all four values, so the container's number and the current one can be compared
    // without a selection change falling between them.
    return FileSystemChoice{g_currentContainer, g_containerSelection, g_selection, ReadyLocked()};
}

std::shared_ptr<AFCApplicationDirectory> CurrentContainer()
{
    std::lock_guard state(g_stateLock);
    return g_currentContainer;
}

// Example: the slot holds a container of selection 4 and the current selection is 5. The old
// container goes to ended, fresh takes the slot and its number becomes 5. A second call during
// selection 5 keeps that container, leaves ended untouched and ignores its own fresh.
std::shared_ptr<AFCApplicationDirectory> ClaimContainerSlot(std::shared_ptr<AFCApplicationDirectory> fresh,
                                                            std::uint64_t& selection,
                                                            std::shared_ptr<AFCApplicationDirectory>& ended,
                                                            std::uint64_t required)
{
    std::lock_guard state(g_stateLock);
    // Set before the check, so the caller learns the current number even when the claim is
    // refused.
    selection = g_selection;
    if (!ReadyLocked() || (required != 0 && required != g_selection)) {
        return nullptr;
    }
    // Must come before the empty-slot test below, which then puts fresh in the place of the ended
    // container.
    if (g_currentContainer != nullptr && g_containerSelection != g_selection) {
        ended = std::exchange(g_currentContainer, nullptr);
    }
    if (g_currentContainer == nullptr) {
        g_currentContainer = std::move(fresh);
    }
    g_containerSelection = g_selection;
    selection = g_selection;
    return g_currentContainer;
}

std::shared_ptr<AFCApplicationDirectory> TakeCurrentContainer()
{
    std::lock_guard state(g_stateLock);
    return std::exchange(g_currentContainer, nullptr);
}

// ---- locks ---------------------------------------------------------------------------------------------------------

std::unique_lock<std::mutex> LockDeviceSession()
{
    return std::unique_lock(g_sessionLock);
}

std::unique_lock<std::recursive_mutex> LockDeviceState()
{
    return std::unique_lock(g_stateLock);
}

// The lock taken here ends at the return, so only a lock the caller already holds keeps the record
// from being destroyed during use.
CDeviceMonitor* DeviceMonitor()
{
    std::lock_guard state(g_stateLock);
    return g_monitor;
}
