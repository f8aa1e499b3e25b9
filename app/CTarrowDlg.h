// The hidden host: owns the package table and the configuration for the whole run, and the reference to the
// running main panel. Its RunHost is the program's run: load the package (or refuse), start the info refresh
// and the device monitor, run the panel, and stop both again when the panel has closed.
#pragma once

#include "app/CMyDialogEx.h"
#include "device/DeviceMonitor.h"
#include "package/SavePackage.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CVERDA;

class CInfoRefresh;

// The text of the box that refuses a copy without an intact package.
extern const char kRefusalText[];

// The device monitor as the host uses it (tests put their own in its place).
struct DeviceMonitorHooks
{
    std::function<bool(StatusCallback, void*)> start = StartDeviceMonitor;
    std::function<void()> stop = StopDeviceMonitor;
    // The monitor's current status text in the ANSI code page, or nothing while there is no monitor.
    std::function<std::optional<QByteArray>()> currentStatus;
};

class CTarrowDlg : public CMyDialogEx, public CPackageHolder
{
    Q_OBJECT

public:
    CTarrowDlg();
    ~CTarrowDlg() override;

    // The host sequence. Returns the program's exit status: 0 after the panel ran, 1 when the copy was refused.
    int RunHost();

    // Runs fn with the running panel, under the lock that guards the reference; nothing when there is none.
    // Any thread. fn must not wait for the user-interface thread.
    void WithPanel(const std::function<void(CVERDA*)>& fn);
    // The device monitor's status now (see DeviceMonitorHooks::currentStatus).
    std::optional<QByteArray> CurrentDeviceStatus() const;

    // Test seams: how the package is loaded (default: from the running executable), the device monitor, and a
    // step that sees the panel once it is the host's panel, before its modal run.
    void SetLoader(std::function<bool(CPackageHolder*)> loader) { m_load = std::move(loader); }
    void SetDeviceMonitorHooks(DeviceMonitorHooks hooks) { m_monitor = std::move(hooks); }
    void SetPanelSetup(std::function<void(CVERDA&)> setup) { m_panelSetup = std::move(setup); }
    // Whether an installed font shows Chinese (default: fontconfig's answer).
    void SetChineseFontCheck(std::function<bool()> check) { m_hasChineseFont = std::move(check); }
    // One window per copy: a second start of the same copy brings this one to the front and ends (the program
    // turns it on; tests that run several hosts at once leave it off).
    void SetSingleWindow(bool on) { m_singleWindow = on; }
    // SIGTERM, SIGINT and SIGHUP close the window (after a running operation stopped at its next safe point); the
    // program turns it on.
    void SetStopSignals(bool on) { m_stopSignals = on; }
    // What the host started (for tests).
    bool RefreshStarted() const { return m_refresh != nullptr; }
    bool MonitorStarted() const { return m_monitorStarted; }

    void accept() override {} // the host has no OK action

private:
    std::function<bool(CPackageHolder*)> m_load;
    DeviceMonitorHooks m_monitor;
    std::function<void(CVERDA&)> m_panelSetup;
    std::function<bool()> m_hasChineseFont;
    std::unique_ptr<CInfoRefresh> m_refresh;
    bool m_monitorStarted = false;
    bool m_singleWindow = false;
    bool m_stopSignals = false;

    std::mutex m_panelLock;
    CVERDA* m_pPanel = nullptr; // guarded by m_panelLock
};
