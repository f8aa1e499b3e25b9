#include "device/DeviceMonitor.h"

#include "device/AfcFileSystem.h"
#include "device/CServiceHelper.h"
#include "device/DeviceInfo.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <utility>

namespace {

const QString kStatusWaiting = QStringLiteral("等待设备接入");
const QString kStatusServiceStarted = QStringLiteral("服务启动，请拨出设备后再次接入");
const QString kStatusNoDevice = QStringLiteral("没有找到指定设备");
const QString kStatusConnected = QStringLiteral("已连接:");
const QString kStatusNotTrusted = QStringLiteral("请在IOS端信任后，重新连接设备");

std::recursive_mutex g_stateLock;
std::mutex g_sessionLock;

// Guarded by g_stateLock.
CDeviceMonitor* g_monitor = nullptr;
AppleDevice* g_currentDevice = nullptr; // holds its own reference
CDeviceList* g_deviceList = nullptr;
AppleSubscription* g_subscription = nullptr;

// What the notification callback finds the monitor through. Filled before subscribing, read by the
// notification thread only afterwards.
struct NotificationRecord
{
    void (*reaction)(std::int32_t event, CDeviceMonitor* monitor) = nullptr;
    CDeviceMonitor* monitor = nullptr;
};
NotificationRecord g_notification;

// Under g_stateLock: the list, created on first use.
CDeviceList& DeviceList()
{
    if (g_deviceList == nullptr) {
        g_deviceList = new CDeviceList;
    }
    return *g_deviceList;
}

// Under g_stateLock: forgets the values of a device that is no longer selected.
void ClearDeviceValues(CDeviceMonitor* monitor)
{
    delete monitor->applications;
    monitor->applications = nullptr;
    monitor->ready = 0;
    monitor->productType.clear();
    monitor->productVersion.clear();
    monitor->basebandVersion.clear();
    monitor->deviceName.clear();
    monitor->factoryActivated = 0;
    monitor->fullFileSystem = 0;
}

// Unlists the device with that handle. When it is the current device the selection is dropped first, and with it
// the device's values, its ready flag and its file-system objects.
void RemoveDevice(AppleDevice* device)
{
    std::unique_ptr<CDevice> gone;
    bool wasCurrent = false;
    {
        auto state = LockDeviceState();
        CDeviceList& list = DeviceList();
        for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
            if ((*it)->m_device != device) {
                continue;
            }
            if (list.current == it->get()) {
                list.current = nullptr;
                wasCurrent = true;
                if (g_monitor != nullptr) {
                    ClearDeviceValues(g_monitor);
                }
            }
            gone = std::move(*it);
            list.entries.erase(it);
            break;
        }
    }
    if (wasCurrent) {
        ReleaseSharedFileSystems();
        ReleaseCurrentContainer();
    }
    // gone is destroyed here: the device handle is released.
}

} // namespace

CDeviceMonitor::CDeviceMonitor() = default;

CDeviceMonitor::~CDeviceMonitor()
{
    delete applications;
}

std::unique_lock<std::recursive_mutex> LockDeviceState()
{
    return std::unique_lock(g_stateLock);
}

std::unique_lock<std::mutex> LockDeviceSession()
{
    return std::unique_lock(g_sessionLock);
}

CDeviceMonitor* DeviceMonitor()
{
    auto state = LockDeviceState();
    return g_monitor;
}

bool IsDeviceReady()
{
    auto state = LockDeviceState();
    return g_monitor != nullptr && g_monitor->ready == 1;
}

AppleDevice* CopyCurrentDevice()
{
    auto state = LockDeviceState();
    if (g_currentDevice == nullptr) {
        return nullptr;
    }
    return Apple().AMDeviceRetain(g_currentDevice);
}

void SetCurrentDevice(AppleDevice* device)
{
    AppleDevice* previous = nullptr;
    {
        auto state = LockDeviceState();
        previous = g_currentDevice;
        g_currentDevice = device != nullptr ? Apple().AMDeviceRetain(device) : nullptr;
    }
    if (previous != nullptr) {
        Apple().AMDeviceRelease(previous);
    }
}

int AttachedDeviceCount()
{
    auto state = LockDeviceState();
    return g_deviceList != nullptr ? static_cast<int>(g_deviceList->entries.size()) : 0;
}

// ---- start and stop ----------------------------------------------------------------------------------------------

bool StartDeviceMonitor(StatusCallback callback, void* context)
{
    CDeviceMonitor* monitor = nullptr;
    {
        auto state = LockDeviceState();
        if (g_monitor != nullptr) {
            return false;
        }
        g_monitor = new CDeviceMonitor;
        g_monitor->statusCallback = callback;
        g_monitor->statusContext = context;
        monitor = g_monitor;
    }
    ResetMonitor(monitor);

    CServiceHelper service;
    if (!service.QueryRunning(kAppleMobileDeviceService)) {
        service.StartAndWait(kAppleMobileDeviceService);
        auto state = LockDeviceState();
        monitor->status = kStatusServiceStarted;
    }
    ReportStatus(monitor, 0);

    // No registry on this platform: the step that opens Apple's registry key always succeeds.
    if (!LoadAppleLibraries() || !AllAppleEntryPointsResolved(Apple())) {
        return false; // dormant: no device is ever reported
    }
    g_notification.reaction = OnDeviceListChanged;
    g_notification.monitor = monitor;
    AppleSubscription* subscription = nullptr;
    if (Apple().AMDeviceNotificationSubscribe(OnDeviceNotification, 0, 0, &g_notification, &subscription) != 0) {
        return false;
    }
    auto state = LockDeviceState();
    g_subscription = subscription;
    return true;
}

void StopDeviceMonitor()
{
    AppleSubscription* subscription = nullptr;
    {
        auto state = LockDeviceState();
        subscription = std::exchange(g_subscription, nullptr);
    }
    if (subscription != nullptr) {
        Apple().AMDeviceNotificationUnsubscribe(subscription); // no notification runs after this
    }
    ReleaseCurrentContainer();
    ClearCurrentContainer();
    ReleaseSharedFileSystems();
    CDeviceList* list = nullptr;
    CDeviceMonitor* monitor = nullptr;
    AppleDevice* current = nullptr;
    {
        auto state = LockDeviceState();
        list = std::exchange(g_deviceList, nullptr);
        monitor = std::exchange(g_monitor, nullptr);
        current = std::exchange(g_currentDevice, nullptr);
    }
    delete list;
    delete monitor;
    if (current != nullptr) {
        Apple().AMDeviceRelease(current);
    }
    g_notification = NotificationRecord{};
}

// ---- notifications -----------------------------------------------------------------------------------------------

void OnDeviceNotification(const DeviceNotificationInfo* info, void* cookie)
{
    const auto* record = static_cast<const NotificationRecord*>(cookie);
    if (info == nullptr || info->device == nullptr || record == nullptr || record->reaction == nullptr) {
        return;
    }
    if (info->message == kDeviceMessageArrived) {
        auto device = std::make_unique<CDevice>(info->device);
        {
            auto state = LockDeviceState();
            DeviceList().entries.push_back(std::move(device));
        }
        record->reaction(0, record->monitor);
    } else {
        RemoveDevice(info->device);
        record->reaction(1, record->monitor);
    }
}

void OnDeviceListChanged(std::int32_t event, CDeviceMonitor* monitor)
{
    bool empty = false;
    bool noneCurrent = false;
    {
        auto state = LockDeviceState();
        empty = DeviceList().entries.empty();
        noneCurrent = DeviceList().current == nullptr;
    }
    if (event == 0) {
        if (noneCurrent && !empty) {
            ConnectFirstDevice(monitor);
        }
    } else if (empty) {
        ResetMonitor(monitor);
        ReportStatus(monitor, 0);
    } else if (noneCurrent) {
        ConnectFirstDevice(monitor);
    }
}

void ConnectFirstDevice(CDeviceMonitor* monitor)
{
    CDevice* first = nullptr;
    bool hadCurrent = false;
    {
        auto state = LockDeviceState();
        CDeviceList& list = DeviceList();
        if (list.entries.empty()) {
            monitor->status = kStatusNoDevice;
        } else {
            hadCurrent = list.current != nullptr;
            list.current = nullptr;
            ClearDeviceValues(monitor);
        }
    }
    if (hadCurrent) {
        ReleaseSharedFileSystems();
    }
    {
        auto state = LockDeviceState();
        CDeviceList& list = DeviceList();
        if (!list.entries.empty()) {
            list.current = list.entries.front().get();
            first = list.current;
        }
    }
    if (first == nullptr) {
        ReportStatus(monitor, -1);
        return;
    }
    // Entries are destroyed only on this thread, so first stays valid while it is being read.
    ProbeFileServices(first);
    const bool read = ReadDeviceInfo(monitor);
    std::int32_t code = -1;
    {
        auto state = LockDeviceState();
        if (read) {
            monitor->status = kStatusConnected + monitor->deviceName;
            code = 1;
        } else {
            monitor->status = kStatusNotTrusted;
        }
    }
    ReportStatus(monitor, code);
}

void ResetMonitor(CDeviceMonitor* monitor)
{
    if (monitor == nullptr) {
        return;
    }
    auto state = LockDeviceState();
    ClearDeviceValues(monitor);
    monitor->status = kStatusWaiting;
}

void ReportStatus(CDeviceMonitor* monitor, std::int32_t code)
{
    if (monitor == nullptr) {
        return;
    }
    StatusCallback callback = nullptr;
    void* context = nullptr;
    QString text;
    {
        auto state = LockDeviceState();
        callback = monitor->statusCallback;
        context = monitor->statusContext;
        text = monitor->status;
    }
    if (callback == nullptr) {
        return;
    }
    const QByteArray ansi = ToAnsi(text);
    callback(code, ansi.constData(), static_cast<std::int32_t>(ansi.size()), context);
}
