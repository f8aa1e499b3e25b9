#include "cli/StatusReport.h"

#include "cli/ChineseFont.h"
#include "cli/CommandLine.h"
#include "cli/MonitorWait.h"
#include "cli/TerminalUi.h"
#include "device/CServiceHelper.h"
#include "device/DeviceMonitor.h"
#include "ops/SaveOperations.h"
#include "ops/SaveTexts.h"
#include "package/SavePackage.h"

#include <chrono>
#include <string>

namespace {

QString FromLocal(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

// "usbmuxd 没有响应 (address): hint".
QString UsbmuxdProblem(const UsbmuxdAddress& address)
{
    return commandtext::UsbmuxdNotAnswering + QStringLiteral(" (%1): ").arg(FromLocal(address.text)) +
           commandtext::UsbmuxdHint;
}

} // namespace

// Why the monitor has no ready device: usbmuxd does not answer, no device is attached, none has the UDID asked for,
// the selected one does not trust this computer, or its information was not (yet) read. Empty when a device is ready.
QString NotReadyReason(const std::string& udid)
{
    if (IsDeviceReady()) {
        return {};
    }
    if (UsbmuxdDeviceCount() < 0) {
        return UsbmuxdProblem(CurrentUsbmuxdAddress());
    }
    if (AttachedDeviceCount() == 0) {
        return commandtext::NoDevice;
    }
    if (!MonitoredDeviceListed()) {
        return commandtext::NoSuchDevice + QString::fromStdString(udid);
    }
    return CopyDeviceMonitor().reading == DeviceReading::NotTrusted ? commandtext::NotTrusted : commandtext::NotRead;
}

namespace {

// Waits for the monitor to settle for a status report, when usbmuxd lists a device: until the monitor lists the
// devices usbmuxd listed and the one it uses is ready, or could not be read (it is not read again until it is
// plugged in anew), or none is the one asked for; or until the wait is over.
void WaitForStatus(int waitSeconds, int listed)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    WaitForMonitor(deadline, [listed] {
        const DeviceReading reading = CopyDeviceMonitor().reading;
        return AttachedDeviceCount() >= listed && (IsDeviceReady() || reading == DeviceReading::NotTrusted ||
                                                   reading == DeviceReading::Failed || !MonitoredDeviceListed());
    });
}

void PrintLine(const QString& text)
{
    Print(stdout, text + u'\n');
}

QString TrustText(DeviceReading trust)
{
    switch (trust) {
    case DeviceReading::Read:
        return QStringLiteral("已信任此电脑");
    case DeviceReading::NotTrusted:
        return QStringLiteral("未信任此电脑");
    case DeviceReading::NotRead:
    case DeviceReading::Failed:
        break;
    }
    return QStringLiteral("未读取");
}

// A line per listed device: its UDID, name and trust; the one the report uses is marked.
void PrintDevices()
{
    for (const AttachedDeviceSummary& device : ReadAttachedDevices()) {
        PrintLine(QStringLiteral("  UDID: %1  名称: %2  信任: %3%4")
                      .arg(QString::fromStdString(device.identifier),
                           device.deviceName.isEmpty() ? QStringLiteral("-") : device.deviceName,
                           TrustText(device.trust),
                           device.current ? QStringLiteral("  (使用中)") : QString()));
    }
}

} // namespace

// What the program finds, one fact a line; status 0 when the operations can run now. Writes nothing anywhere.
int PrintStatus(int waitSeconds, const std::string& udid)
{
    if (!HasChineseFont()) {
        PrintLine(QStringLiteral("中文字体: ") + NoChineseFontText());
    }
    CPackageHolder host;
    const bool packaged = LoadConfiguration(&host);
    const UsbmuxdAddress address = CurrentUsbmuxdAddress();
    const QString where =
        FromLocal(address.text) +
        (address.fromEnvironment ? QStringLiteral(", USBMUXD_SOCKET_ADDRESS") : QStringLiteral(", 系统默认"));
    const int listed = UsbmuxdDeviceCount();
    if (listed < 0) {
        PrintLine(QStringLiteral("usbmuxd: 没有响应 (%1)").arg(where));
        PrintLine(UsbmuxdProblem(address));
        if (!packaged) {
            PrintLine(QStringLiteral("存档包: ") + savetext::PackageDamaged);
        }
        PrintLine(QStringLiteral("就绪: 否"));
        return kExitFailed;
    }
    PrintLine(QStringLiteral("usbmuxd: 正常 (%1)").arg(where));
    if (!packaged) {
        PrintLine(QStringLiteral("存档包: ") + savetext::PackageDamaged);
        PrintLine(QStringLiteral("就绪: 否"));
        return kExitFailed;
    }

    // The monitor only when usbmuxd lists a device to read. With none listed there is nothing to wait for, and a
    // subscription ended at once would cancel libusbmuxd's listener thread while it may still be sending its Listen
    // request (the thread then loses that request's memory): the report needs no subscription.
    const bool monitored = listed > 0;
    if (monitored) {
        SetMonitoredDeviceIdentifier(udid);
        StartDeviceMonitor(NoteMonitorEvent, nullptr);
        WaitForStatus(waitSeconds, listed);
    }
    const int attached = AttachedDeviceCount();
    const CDeviceMonitorSnapshot device = CopyDeviceMonitor();
    bool ready = false;
    if (attached == 0) {
        PrintLine(QStringLiteral("设备: 没有"));
        PrintLine(commandtext::NoDevice);
    } else {
        if (!udid.empty()) {
            PrintLine(QStringLiteral("设备: %1 台, 使用 UDID %2").arg(attached).arg(QString::fromStdString(udid)));
        } else {
            PrintLine(attached == 1 ? QStringLiteral("设备: 1 台")
                                    : QStringLiteral("设备: %1 台, 使用最先接入的一台").arg(attached));
        }
        PrintDevices();
        if (!MonitoredDeviceListed()) {
            PrintLine(commandtext::NoSuchDevice + QString::fromStdString(udid));
        } else {
            switch (device.reading) {
            case DeviceReading::Read:
                PrintLine(QStringLiteral("设备名称: ") + device.deviceName);
                PrintLine(QStringLiteral("iOS 版本: ") + device.productVersion);
                PrintLine(QStringLiteral("信任: 已信任此电脑"));
                break;
            case DeviceReading::NotTrusted:
                PrintLine(QStringLiteral("信任: 未信任此电脑"));
                PrintLine(commandtext::NotTrusted);
                break;
            case DeviceReading::NotRead:
            case DeviceReading::Failed:
                PrintLine(QStringLiteral("设备信息: 未读取"));
                PrintLine(commandtext::NotRead);
                break;
            }
        }
    }
    if (device.ready != 0) {
        const SaveStatus save = InspectSaveStatus(&host);
        if (!save.prepared) {
            // The operations' own text (the package is damaged, the device went meanwhile), or the package's state.
            PrintLine(save.preparedProblem.isEmpty() ? QStringLiteral("存档包: ") + savetext::PackageDamaged
                                                     : save.preparedProblem);
        } else if (save.operationRunning) {
            // Nothing of the game was read under a running operation.
            PrintLine(QStringLiteral("游戏: ") + save.bundleIdentifier);
            PrintLine(QStringLiteral("操作: ") + savetext::OperationBusy);
        } else {
            QString how = QStringLiteral("未安装");
            if (save.wholeContainer) {
                how = QStringLiteral("已安装 (开发者安装)");
            } else if (save.storeInstall) {
                how = QStringLiteral("已安装 (App Store 安装)");
            } else if (save.installed) {
                how = QStringLiteral("已安装"); // how cannot be told (a locked device opens no container)
            }
            PrintLine(QStringLiteral("游戏: %1 %2").arg(save.bundleIdentifier, how));
            if (save.installed || save.wholeContainer) {
                PrintLine(save.fileSharing ? QStringLiteral("文件共享: 开启") : QStringLiteral("文件共享: 关闭"));
            }
            if (save.wholeContainer) {
                PrintLine(QStringLiteral("存档读写: 可以 (整个应用数据)"));
            } else if (save.documentsOnly) {
                PrintLine(QStringLiteral("存档读写: 可以 (仅 Documents 文件夹)"));
            } else {
                PrintLine(QStringLiteral("存档读写: ") + save.containerProblem);
            }
            if (save.interrupted) {
                PrintLine(QStringLiteral("上次操作: ") + savetext::InterruptedLeft);
            }
            switch (save.backup) {
            case SaveStatus::Backup::Read:
                PrintLine(QStringLiteral("备份: %1 字节, %2 个条目").arg(save.backupBytes).arg(save.backupEntries));
                break;
            case SaveStatus::Backup::None:
            case SaveStatus::Backup::Damaged:
            case SaveStatus::Backup::TooLarge:
            case SaveStatus::Backup::NotRead:
                PrintLine(QStringLiteral("备份: ") + save.backupProblem);
                break;
            }
            ready = save.Ready();
        }
    }
    if (monitored) {
        StopDeviceMonitor();
    }
    PrintLine(ready ? QStringLiteral("就绪: 是") : QStringLiteral("就绪: 否"));
    return ready ? kExitSucceeded : kExitFailed;
}
