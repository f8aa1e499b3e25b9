#include "device/DeviceMonitor.h"

#include "device/AfcFileSystem.h"
#include "device/CServiceHelper.h"
#include "device/DeviceCommon.h"
#include "device/DeviceInfo.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <algorithm>
#include <utility>

namespace {

const QString kStatusWaiting = QStringLiteral("等待设备接入");
const QString kStatusServiceStarted = QStringLiteral("服务启动，请拨出设备后再次接入");
const QString kStatusNoDevice = QStringLiteral("没有找到指定设备");
const QString kStatusConnected = QStringLiteral("已连接:");
const QString kStatusNotTrusted = QStringLiteral("请在IOS端信任后，重新连接设备");

// The device list and the subscription; guarded by g_listLock. Entries are added and destroyed on the
// notification thread only (and by the stop, after the subscription ended).
std::mutex g_listLock;
CDeviceList* g_deviceList = nullptr;
AppleSubscription* g_subscription = nullptr;
std::string g_monitoredIdentifier; // empty: the first device; written before the start only

// What the notification callback finds the monitor through. Filled before subscribing, read by the
// notification thread only afterwards.
struct NotificationRecord
{
    void (*reaction)(std::int32_t event, CDeviceMonitor* monitor) = nullptr;
    CDeviceMonitor* monitor = nullptr;
};
NotificationRecord g_notification;

// Under g_listLock: whether the monitor may select the entry.
bool IsMonitoredDevice(const CDevice& entry)
{
    return g_monitoredIdentifier.empty() || entry.m_identifier == g_monitoredIdentifier;
}

// Under g_listLock: the list, created on first use.
CDeviceList& DeviceList()
{
    if (g_deviceList == nullptr) {
        g_deviceList = new CDeviceList;
    }
    return *g_deviceList;
}

// Runs edit on monitor under the state lock, when monitor is the record.
void Edit(CDeviceMonitor* monitor, const std::function<void(CDeviceMonitor&)>& edit)
{
    EditDeviceMonitor([&](CDeviceMonitor& record) {
        if (&record == monitor) {
            edit(record);
        }
    });
}

// Forgets the values of a device that is no longer selected.
void ClearDeviceValues(CDeviceMonitor& monitor)
{
    delete monitor.applications;
    monitor.applications = nullptr;
    monitor.ready = 0;
    monitor.reading = DeviceReading::NotRead;
    monitor.productType.clear();
    monitor.productVersion.clear();
    monitor.basebandVersion.clear();
    monitor.deviceName.clear();
    monitor.factoryActivated = 0;
    monitor.fullFileSystem = 0;
}

// Unlists the device with that handle. When it is the current device the selection is dropped first, and with it
// the device's values, its ready flag and its file-system objects.
void RemoveDevice(AppleDevice* device)
{
    std::unique_ptr<CDevice> gone;
    bool wasCurrent = false;
    {
        std::lock_guard list(g_listLock);
        CDeviceList& devices = DeviceList();
        for (auto it = devices.entries.begin(); it != devices.entries.end(); ++it) {
            if ((*it)->m_device != device) {
                continue;
            }
            if (devices.current == it->get()) {
                devices.current = nullptr;
                wasCurrent = true;
            }
            gone = std::move(*it);
            devices.entries.erase(it);
            break;
        }
    }
    if (wasCurrent) {
        ReleaseCurrentContainer(); // ends the selection first: an open container refuses from here on
        EditDeviceMonitor(ClearDeviceValues);
        ReleaseSharedFileSystems();
    }
    // gone is destroyed here: the device handle is released.
}

} // namespace

int AttachedDeviceCount()
{
    std::lock_guard list(g_listLock);
    return g_deviceList != nullptr ? static_cast<int>(g_deviceList->entries.size()) : 0;
}

void SetMonitoredDeviceIdentifier(const std::string& identifier)
{
    std::lock_guard list(g_listLock);
    g_monitoredIdentifier = identifier;
}

bool MonitoredDeviceListed()
{
    std::lock_guard list(g_listLock);
    return g_deviceList != nullptr &&
           std::any_of(g_deviceList->entries.begin(),
                       g_deviceList->entries.end(),
                       [](const std::unique_ptr<CDevice>& entry) { return IsMonitoredDevice(*entry); });
}

std::vector<AttachedDeviceSummary> ReadAttachedDevices()
{
    struct Listed
    {
        AttachedDeviceSummary summary;
        AppleDevice* device = nullptr; // retained
    };
    std::vector<Listed> listed;
    {
        std::lock_guard list(g_listLock);
        if (g_deviceList != nullptr) {
            for (const auto& entry : g_deviceList->entries) {
                Listed one;
                one.summary.identifier = entry->m_identifier;
                one.summary.current = g_deviceList->current == entry.get();
                one.device = entry->m_device != nullptr ? Apple().AMDeviceRetain(entry->m_device) : nullptr;
                listed.push_back(std::move(one));
            }
        }
    }
    const CDeviceMonitorSnapshot monitor = CopyDeviceMonitor();
    std::vector<AttachedDeviceSummary> result;
    for (Listed& one : listed) {
        if (one.summary.current) {
            one.summary.trust = monitor.reading;
            one.summary.deviceName = monitor.deviceName;
        } else if (one.device != nullptr) {
            auto session = LockDeviceSession();
            DeviceReading why = DeviceReading::Failed;
            if (BeginDeviceSession(one.device, &why)) {
                ScopedObject name(
                    Apple().AMDeviceCopyValue(one.device, nullptr, Apple().__CFStringMakeConstantString("DeviceName")));
                std::string text;
                const bool named = CopyUtf8(name.Get(), text);
                one.summary.trust =
                    Apple().DeviceIsSilent(one.device) == 0 ? DeviceReading::Read : DeviceReading::Failed;
                one.summary.deviceName =
                    named ? QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())) : QString();
            } else {
                one.summary.trust = why;
            }
            EndDeviceSession(one.device); // not the selection: nothing stays open on it
        }
        if (one.device != nullptr) {
            Apple().AMDeviceRelease(one.device);
        }
        result.push_back(std::move(one.summary));
    }
    return result;
}

// ---- start and stop ----------------------------------------------------------------------------------------------

bool StartDeviceMonitor(StatusCallback callback, void* context)
{
    if (!CreateDeviceMonitor(callback, context)) {
        return false;
    }
    CDeviceMonitor* monitor = DeviceMonitor(); // stays valid until the stop
    ResetMonitor(monitor);

    CServiceHelper service;
    if (!service.QueryRunning(kAppleMobileDeviceService)) {
        service.StartAndWait(kAppleMobileDeviceService);
        Edit(monitor, [](CDeviceMonitor& record) { record.status = kStatusServiceStarted; });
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
    std::lock_guard list(g_listLock);
    g_subscription = subscription;
    return true;
}

void StopDeviceMonitor()
{
    AppleSubscription* subscription = nullptr;
    {
        std::lock_guard list(g_listLock);
        subscription = std::exchange(g_subscription, nullptr);
    }
    if (subscription != nullptr) {
        Apple().AMDeviceNotificationUnsubscribe(subscription); // no notification runs after this
    }
    ReleaseCurrentContainer();
    ClearCurrentContainer();
    ReleaseSharedFileSystems();
    CDeviceList* devices = nullptr;
    {
        std::lock_guard list(g_listLock);
        devices = std::exchange(g_deviceList, nullptr);
    }
    delete devices;
    {
        std::lock_guard list(g_listLock);
        g_monitoredIdentifier.clear();
    }
    DestroyDeviceMonitor();
    if (Apple().AMDeviceRelease != nullptr) {
        SetCurrentDevice(nullptr);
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
            std::lock_guard list(g_listLock);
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
        std::lock_guard list(g_listLock);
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
    bool none = false;
    {
        std::lock_guard list(g_listLock);
        CDeviceList& devices = DeviceList();
        none = std::none_of(devices.entries.begin(), devices.entries.end(), [](const std::unique_ptr<CDevice>& entry) {
            return IsMonitoredDevice(*entry);
        });
        hadCurrent = devices.current != nullptr;
        devices.current = nullptr;
    }
    if (none) {
        Edit(monitor, [](CDeviceMonitor& record) { record.status = kStatusNoDevice; });
    } else {
        if (hadCurrent) {
            ReleaseCurrentContainer();
        }
        Edit(monitor, ClearDeviceValues);
    }
    if (hadCurrent) {
        ReleaseSharedFileSystems();
    }
    {
        std::lock_guard list(g_listLock);
        CDeviceList& devices = DeviceList();
        for (const auto& entry : devices.entries) {
            if (IsMonitoredDevice(*entry)) {
                devices.current = entry.get();
                first = devices.current;
                break;
            }
        }
    }
    if (first == nullptr) {
        ReportStatus(monitor, -1);
        return;
    }
    // Entries are destroyed only on this thread, so first stays valid while it is being read.
    ProbeFileServices(first);
    const bool read = ReadDeviceInfo(monitor);
    Edit(monitor, [read](CDeviceMonitor& record) {
        record.status = read ? kStatusConnected + record.deviceName : kStatusNotTrusted;
    });
    ReportStatus(monitor, read ? 1 : -1);
}

void ResetMonitor(CDeviceMonitor* monitor)
{
    Edit(monitor, [](CDeviceMonitor& record) {
        ClearDeviceValues(record);
        record.status = kStatusWaiting;
    });
}

void ReportStatus(CDeviceMonitor* monitor, std::int32_t code)
{
    StatusCallback callback = nullptr;
    void* context = nullptr;
    QString text;
    Edit(monitor, [&](CDeviceMonitor& record) {
        callback = record.statusCallback;
        context = record.statusContext;
        text = record.status;
    });
    if (callback == nullptr) {
        return;
    }
    const QByteArray ansi = ToAnsi(text);
    callback(code, ansi.constData(), static_cast<std::int32_t>(ansi.size()), context);
}
