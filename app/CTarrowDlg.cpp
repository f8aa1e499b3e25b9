#include "app/CTarrowDlg.h"

#include "app/CVERDA.h"
#include "app/MessageBoxes.h"
#include "app/SingleWindow.h"
#include "app/WindowHints.h"
#include "cli/ChineseFont.h"
#include "ops/SaveArchive.h"
#include "ops/StopSignal.h"
#include "package/TextCodec.h"

#include "net/InfoRefresh.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

const char kRefusalText[] = "程序校验异常,请重新下载";

namespace {

std::optional<QByteArray> MonitorStatus()
{
    const CDeviceMonitorSnapshot monitor = CopyDeviceMonitor();
    if (!monitor.exists) {
        return std::nullopt;
    }
    return ToAnsi(monitor.status);
}

} // namespace

CTarrowDlg::CTarrowDlg()
{
    setObjectName(QStringLiteral("CTarrowDlg"));
    m_load = [](CPackageHolder* host) { return LoadConfiguration(host); };
    m_monitor.currentStatus = MonitorStatus;
    m_hasChineseFont = HasChineseFont;
}

CTarrowDlg::~CTarrowDlg()
{
    // Still null when the package was refused or RunHost was never called.
    if (m_refresh != nullptr) {
        m_refresh->Stop();
    }
}

int CTarrowDlg::RunHost()
{
    if (!m_load(this)) {
        ShowMessageBox(QString::fromUtf8(kRefusalText)); // Escape closes it like OK: either way the program ends
        return 1;
    }

    SingleWindow single;
    if (m_singleWindow) {
        SaveArchive archive;
        ExtractSaveArchive(this, archive);
        // The copy the window runs on: the running program, or the copy it was given.
        const QString executable = QFileInfo(PackageSource()).canonicalFilePath();
        if (single.ClaimWindow(executable, archive.name) == SingleWindow::Claim::Raised) {
            std::fputs("corvane: this copy's window is open already and was brought to the front\n", stderr);
            return 0;
        }
        QObject::connect(&single, &SingleWindow::RaiseRequested, this, [this] {
            WithPanel([](CVERDA* panel) {
                panel->setWindowState(panel->windowState() & ~Qt::WindowMinimized);
                panel->show();
                panel->raise();
                panel->activateWindow();
            });
        });
    }

    // SIGTERM (logout, shutdown), SIGINT and SIGHUP close the window: a running operation stops at its next safe
    // point first (the panel waits for it), and says so.
    std::unique_ptr<QSocketNotifier> stopWatch;
    if (m_stopSignals && InstallStopSignals() && StopSignalDescriptor() >= 0) {
        stopWatch = std::make_unique<QSocketNotifier>(StopSignalDescriptor(), QSocketNotifier::Read);
        QObject::connect(stopWatch.get(), &QSocketNotifier::activated, this, [this] {
            char buffer[64];
            while (read(StopSignalDescriptor(), buffer, sizeof buffer) > 0) {
            }
            WithPanel([](CVERDA* panel) { panel->done(0); });
        });
    }

    m_refresh = std::make_unique<CInfoRefresh>(this);
    m_refresh->Start();
    if (m_monitor.start) {
        m_monitor.start(&CVERDA::OnDeviceStatus, this);
        m_monitorStarted = true;
    }

    {
        CVERDA panel;
        panel.m_pHost = this;
        {
            std::lock_guard lock(m_panelLock);
            m_pPanel = &panel;
        }
        if (m_panelSetup) {
            m_panelSetup(panel);
        }
        m_refresh->SetPanel(panel.InfoPanel());
        if (m_hasChineseFont && !m_hasChineseFont()) {
            // Once, over the open window: every text of it is boxes until such a font is installed.
            QTimer::singleShot(0, &panel, [&panel] { ShowMessageBox(NoChineseFontText(), &panel); });
        }
        panel.exec();
        std::lock_guard lock(m_panelLock);
        m_pPanel = nullptr;
    }

    // An orderly end: no thread is left writing to anything.
    m_refresh->Stop();
    if (m_monitorStarted && m_monitor.stop) {
        m_monitor.stop();
    }
    return 0;
}

void CTarrowDlg::WithPanel(const std::function<void(CVERDA*)>& fn)
{
    // Held while fn runs. The user-interface thread takes the same lock when the panel closes, so
    // an fn waiting for that thread could block both.
    std::lock_guard lock(m_panelLock);
    if (m_pPanel != nullptr) {
        fn(m_pPanel);
    }
}

std::optional<QByteArray> CTarrowDlg::CurrentDeviceStatus() const
{
    return m_monitor.currentStatus ? m_monitor.currentStatus() : std::nullopt;
}
