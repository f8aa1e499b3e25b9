// The main panel: the game's icon, name, version and description, the three save buttons, the two link buttons,
// the credits link, the contact line and the device status line, laid out from the window's template in dialog
// units of the dialog font.
//
// Threads. Everything here runs on the user-interface thread except OnDeviceStatus (any thread) and the panel's
// IInfoPanel face (IsInitDone and PostToUi from any thread). Work from other threads reaches the widgets through
// the panel's CUiQueue, which closes when the panel closes: nothing reaches a closed panel.
#pragma once

#include "app/UiQueue.h"
#include "ops/SaveOperations.h"

#include <QDialog>
#include <QRect>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class CJson;
class CLinkLabel;
class CMyStatic;
class CPanelLink;
class CProgressDlg;
class CTarrowDlg;
class IInfoPanel;
class QLabel;
class QPushButton;

// Control ids of the window's template.
enum ControlId : int
{
    IDC_MESSAGE = 1000,
    IDC_ICON = 1001,
    IDC_INSTALL = 1002,
    IDC_BACKUP = 1003,
    IDC_RESTORE = 1004,
    IDC_STATUS = 1006,
    IDC_NAME = 1008,
    IDC_VERSION = 1009,
    IDC_CONTACT = 1010,
    IDC_THANKS = 1011,
    IDC_MORE = 1012,
    IDC_RAIDERS = 1013,
};

// One control of the template, in template order (also tab and drawing order).
struct ControlTemplate
{
    enum Kind
    {
        Static,
        Picture,
        Button,
        Link,
        GroupBox,
    };
    int id; // 0 for the two group boxes
    Kind kind;
    const char* text; // template text (UTF-8)
    QRect units;      // position and size in dialog units
    const char* name; // object name: the id, or a name for the group boxes
};

// The panel's size in dialog units and its controls.
QSize PanelTemplateSize();
const ControlTemplate* PanelTemplate(int& count);

// A save operation as the buttons run it (tests put a scripted one in its place).
using PanelOperation = std::function<OperationResult(CPackageHolder*, IOperationUi&)>;

class CVERDA : public QDialog
{
    Q_OBJECT

public:
    CVERDA();
    ~CVERDA() override;

    CTarrowDlg* m_pHost = nullptr;
    std::atomic<int> m_bInitDone{0};

    // Copies the host's configuration into the controls; the icon comes from packageTable. UI thread.
    void FillFromConfig(CJson* packageTable);
    // Shows a status text (bytes in the ANSI code page, length in bytes; cut to 50 bytes). UI thread.
    void ShowStatus(const char* text, int length);
    // The status callback the host gives to the device monitor; context is the host. Any thread.
    static void OnDeviceStatus(std::int32_t code, const char* text, std::int32_t length, void* context);

    // The panel as the info refresh sees it (valid after the panel closed; it then drops what it is given).
    std::shared_ptr<IInfoPanel> InfoPanel() const;
    // The queue that carries work to this panel on the user-interface thread.
    const std::shared_ptr<CUiQueue>& Queue() const { return m_queue; }

    // Test seams: what the link commands open (default: the desktop's browser), and the three operations
    // (default: the save operations, when the program has them).
    void SetLinkOpener(std::function<void(const QUrl&)> opener) { m_openLink = std::move(opener); }
    void SetOperations(PanelOperation install, PanelOperation backup, PanelOperation restore);

    // The control with the given template id (null for an unknown id).
    QWidget* Control(int id) const;
    bool IsOperationRunning() const { return m_operationRunning; }

    void done(int result) override;

public slots:
    void OnInstall();
    void OnBackup();
    void OnRestore();
    void OnMoreSaves();
    void OnGameGuide();
    void OnThanksClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void OnInitDialog();
    // The address of GAME.URL.<key> when it is one the panel may open (http or https), else an empty URL.
    QUrl LinkTarget(const QString& key) const;
    void OpenLink(const QString& key);
    void RunOperation(const PanelOperation& operation, const QString& title, QPushButton* origin);
    void SetButtonsEnabled(bool enabled);
    void CloseQueue();

    std::shared_ptr<CUiQueue> m_queue;
    std::shared_ptr<CPanelLink> m_link;
    CMyStatic* m_icon = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_contact = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_name = nullptr;
    QLabel* m_version = nullptr;
    CLinkLabel* m_thanks = nullptr;
    QPushButton* m_install = nullptr;
    QPushButton* m_backup = nullptr;
    QPushButton* m_restore = nullptr;
    std::function<void(const QUrl&)> m_openLink;
    PanelOperation m_operations[3];
    bool m_operationRunning = false;
    bool m_closeRequested = false;
    int m_closeResult = Rejected;
    CProgressDlg* m_progress = nullptr;
};

// SysLink markup ("<a>...</a>" around the parts that are links) as rich text for a label; everything else is
// shown as plain text, so the markup of a package cannot reach the label's rich-text engine.
QString SysLinkToRichText(const QString& markup);
// True for the addresses the link commands open: http and https with a host.
bool IsOpenableLink(const QUrl& url);
