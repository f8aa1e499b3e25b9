#include "app/CTarrowDlg.h"

#include "app/CVERDA.h"
#include "app/MessageBoxes.h"
#include "package/TextCodec.h"

#include "net/InfoRefresh.h"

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
}

CTarrowDlg::~CTarrowDlg()
{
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
    std::lock_guard lock(m_panelLock);
    if (m_pPanel != nullptr) {
        fn(m_pPanel);
    }
}

std::optional<QByteArray> CTarrowDlg::CurrentDeviceStatus() const
{
    return m_monitor.currentStatus ? m_monitor.currentStatus() : std::nullopt;
}
