/*
 * Builds the main panel from a fixed table of controls, fills it from the host's configuration and
 * runs the save operations behind its buttons. Device reports and the info refresh reach the panel
 * through a task queue, so that the widgets are touched on the user-interface thread. A click on
 * an operation button goes through RunOperation, which starts a worker thread and shows a progress
 * dialog until that thread's last posted task. A close asked for meanwhile is kept and carried out
 * afterwards. Closing detaches the link object and closes the queue before the dialog itself ends.
 */
#include "app/CVERDA.h"

#include "app/CLinkLabel.h"
#include "app/CMyStatic.h"
#include "app/CTarrowDlg.h"
#include "app/DialogUnits.h"
#include "app/OperationWindow.h"
#include "app/TitleStrip.h"
#include "app/WindowHints.h"
#include "device/AppleApi.h"
#include "net/InfoRefresh.h"
#include "package/SavePackage.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

#include <cstring>
#include <thread>

namespace {

// Positions are in dialog units. The row order is also the tab order of the focusable controls,
// and the last column becomes the object name by which the constructor finds its labels and
// buttons again: a name changed here alone leaves a null pointer there.
const ControlTemplate kPanelTemplate[] = {
    {IDC_MESSAGE, ControlTemplate::Static, "静态", QRect(17, 89, 120, 60), "1000"},
    {IDC_ICON, ControlTemplate::Picture, "静态", QRect(17, 20, 44, 45), "1001"},
    {IDC_INSTALL, ControlTemplate::Button, "安装", QRect(166, 26, 50, 14), "1002"},
    {IDC_BACKUP, ControlTemplate::Button, "备份", QRect(225, 49, 50, 14), "1003"},
    {IDC_RESTORE, ControlTemplate::Button, "还原", QRect(166, 49, 50, 14), "1004"},
    {IDC_CONTACT, ControlTemplate::Static, "静态", QRect(162, 168, 118, 8), "1010"},
    {IDC_STATUS, ControlTemplate::Static, "等待设备连接", QRect(14, 168, 135, 8), "1006"},
    {IDC_NAME, ControlTemplate::Static, "游戏名称", QRect(69, 24, 53, 8), "1008"},
    {IDC_VERSION, ControlTemplate::Static, "版本号", QRect(70, 49, 53, 8), "1009"},
    {IDC_THANKS, ControlTemplate::Link, "<a>感谢xxxx提供</a>", QRect(167, 111, 105, 11), "1011"},
    {IDC_MORE, ControlTemplate::Button, "更多存档", QRect(165, 134, 50, 14), "1012"},
    {IDC_RAIDERS, ControlTemplate::Button, "游戏攻略", QRect(221, 135, 50, 14), "1013"},
    {0, ControlTemplate::GroupBox, "", QRect(6, 3, 148, 164), "groupInfo"},
    {0, ControlTemplate::GroupBox, "", QRect(161, 3, 120, 164), "groupActions"},
};

constexpr int kStatusLimit = 50; // bytes of a status text that are shown

// GAME.<path...> of the host's configuration, or null when a step is missing.
const CJson* GameNode(const CTarrowDlg* host, std::initializer_list<const char*> path)
{
    const CJson* node =
        host != nullptr && host->m_pConfig != nullptr ? host->m_pConfig->FindChild(QStringLiteral("GAME")) : nullptr;
    // With the path {"URL"} this yields GAME, then URL; a missing last step comes back as the null
    // that FindChild returned.
    for (const char* step : path) {
        if (node == nullptr) {
            return nullptr;
        }
        node = node->FindChild(QString::fromUtf8(step));
    }
    return node;
}

QString GameText(const CTarrowDlg* host, std::initializer_list<const char*> path)
{
    const CJson* node = GameNode(host, path);
    return node != nullptr ? node->GetValue() : QString();
}

QString PlainLines(QString text)
{
    // The pairs go first: replacing single carriage returns before them would turn one line end
    // into two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

} // namespace

// The panel's face for the info refresh. It outlives the panel when the refresh holds it; from the panel's
// close on, it posts nothing and fills nothing.
class CPanelLink : public IInfoPanel
{
public:
    CPanelLink(CVERDA* panel, std::shared_ptr<CUiQueue> queue) : m_panel(panel), m_queue(std::move(queue)) {}

    bool IsInitDone() const override { return m_initDone.load(); }
    // The link shares ownership of the queue, so posting stays valid even after the panel is
    // destroyed.
    void PostToUi(std::function<void()> task) override { m_queue->Post(std::move(task)); }
    void FillFromConfig(CJson* packageTable) override
    {
        if (m_panel != nullptr) {
            m_panel->FillFromConfig(packageTable);
        }
    }

    void SetInitDone() { m_initDone.store(true); }
    void Detach() { m_panel = nullptr; } // user-interface thread, when the panel closes

private:
    CVERDA* m_panel; // user-interface thread only
    std::shared_ptr<CUiQueue> m_queue;
    std::atomic<bool> m_initDone{false};
};

QSize PanelTemplateSize()
{
    return QSize(291, 180);
}

const ControlTemplate* PanelTemplate(int& count)
{
    count = static_cast<int>(std::size(kPanelTemplate));
    return kPanelTemplate;
}

QString SysLinkToRichText(const QString& markup)
{
    // The whitespace before attributes keeps longer tag names that begin with "a" from matching,
    // and the lazy middle part ends each link at its own closing tag when a text holds several.
    static const QRegularExpression anchor(QStringLiteral("<a(\\s[^>]*)?>(.*?)</a>"),
                                           QRegularExpression::CaseInsensitiveOption |
                                               QRegularExpression::DotMatchesEverythingOption);
    QString html;
    qsizetype from = 0;
    auto it = anchor.globalMatch(markup);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        html += markup.mid(from, match.capturedStart() - from).toHtmlEscaped();
        // Attributes of the source anchor are dropped and the href is a fixed placeholder. It only
        // makes the label emit linkActivated; the real address comes from LinkTarget. The link
        // text is escaped, so markup inside it shows as plain characters.
        html += QStringLiteral("<a href=\"#\">") + match.captured(2).toHtmlEscaped() + QStringLiteral("</a>");
        // With an anchor on characters 3 to 10, the pass appends characters 0 to 2, then the
        // rebuilt anchor, and sets from to 11, where the remaining text starts.
        from = match.capturedEnd();
    }
    html += markup.mid(from).toHtmlEscaped();
    return html;
}

bool IsOpenableLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // A file address fails on its scheme; a web address with nothing where the host belongs fails
    // on the last test.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

CVERDA::CVERDA() : QDialog(nullptr)
{
    setObjectName(QStringLiteral("CVERDA"));
    setWindowTitle(QStringLiteral("Corvane"));
    // Caption and close box only; an ordinary top-level window without parent, so that it has a taskbar entry
    // of its own (window managers may keep dialog-type windows out of the taskbar).
    setWindowFlags(PanelWindowFlags());
    KeepUnmaximized(this);
    // Set before the base units are taken from font(): the window size and each control's geometry
    // are scaled by them.
    setFont(DialogFont());
    const QSize base = DialogBaseUnits(font());
    setFixedSize(DialogUnitsToPixels(PanelTemplateSize(), base));

    m_queue = CUiQueue::Create();
    m_link = std::make_shared<CPanelLink>(this, m_queue);
    m_openLink = [](const QUrl& url) {
        KeepDeviceConnectionsFromChildren(); // the browser must not inherit the device connections
        QDesktopServices::openUrl(url);
    };
    SetOperations(InstallSave, BackupSave, RestoreSave);

    QWidget* previousTabStop = nullptr;
    QList<QGroupBox*> groups;
    for (const ControlTemplate& control : kPanelTemplate) {
        const QString text = QString::fromUtf8(control.text);
        QWidget* widget = nullptr;
        switch (control.kind) {
        case ControlTemplate::Static: {
            auto* label = new QLabel(text, this);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setWordWrap(true);
            widget = label;
            break;
        }
        case ControlTemplate::Picture:
            widget = m_icon = new CMyStatic(this);
            break;
        case ControlTemplate::Button: {
            auto* button = new QPushButton(text, this);
            button->setFocusPolicy(Qt::StrongFocus);
            widget = button;
            break;
        }
        case ControlTemplate::Link: {
            auto* label = new CLinkLabel(SysLinkToRichText(text), this);
            label->setTextFormat(Qt::RichText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
            // Must follow setTextInteractionFlags, which resets the focus policy: with mouse-only
            // links the label would otherwise drop out of the tab order.
            label->setFocusPolicy(Qt::TabFocus);
            // With external links on, QLabel would try to open the placeholder itself instead of
            // emitting linkActivated.
            label->setOpenExternalLinks(false);
            widget = label;
            break;
        }
        case ControlTemplate::GroupBox: {
            auto* group = new QGroupBox(this);
            group->setAttribute(Qt::WA_TransparentForMouseEvents);
            groups.append(group);
            widget = group;
            break;
        }
        }
        widget->setObjectName(QString::fromLatin1(control.name));
        widget->setGeometry(DialogUnitsToPixels(control.units, base));
        if (widget->focusPolicy() & Qt::TabFocus) {
            if (previousTabStop != nullptr) {
                setTabOrder(previousTabStop, widget);
            }
            previousTabStop = widget;
        }
    }
    for (QGroupBox* group : groups) {
        group->lower(); // frames only: drawn beneath the controls they surround
    }

    m_message = findChild<QLabel*>(QStringLiteral("1000"));
    m_contact = findChild<QLabel*>(QStringLiteral("1010"));
    m_status = findChild<QLabel*>(QStringLiteral("1006"));
    m_name = findChild<QLabel*>(QStringLiteral("1008"));
    m_version = findChild<QLabel*>(QStringLiteral("1009"));
    m_thanks = findChild<CLinkLabel*>(QStringLiteral("1011"));
    m_install = findChild<QPushButton*>(QStringLiteral("1002"));
    m_backup = findChild<QPushButton*>(QStringLiteral("1003"));
    m_restore = findChild<QPushButton*>(QStringLiteral("1004"));

    connect(m_install, &QPushButton::clicked, this, &CVERDA::OnInstall);
    connect(m_backup, &QPushButton::clicked, this, &CVERDA::OnBackup);
    connect(m_restore, &QPushButton::clicked, this, &CVERDA::OnRestore);
    connect(findChild<QPushButton*>(QStringLiteral("1012")), &QPushButton::clicked, this, &CVERDA::OnMoreSaves);
    connect(findChild<QPushButton*>(QStringLiteral("1013")), &QPushButton::clicked, this, &CVERDA::OnGameGuide);
    connect(m_thanks, &QLabel::linkActivated, this, &CVERDA::OnThanksClick);
    AddOwnTitleStrip(this); // on Wayland: the window's own title strip above the controls
}

CVERDA::~CVERDA()
{
    // Covers a panel that is destroyed without done() having run.
    CloseQueue();
}

std::shared_ptr<IInfoPanel> CVERDA::InfoPanel() const
{
    return m_link;
}

void CVERDA::SetOperations(PanelOperation install, PanelOperation backup, PanelOperation restore)
{
    // The slots are fixed: OnInstall runs 0, OnBackup 1 and OnRestore 2.
    m_operations[0] = std::move(install);
    m_operations[1] = std::move(backup);
    m_operations[2] = std::move(restore);
}

QWidget* CVERDA::Control(int id) const
{
    // Works only while a control's object name is its id in decimal; the group boxes, with id 0,
    // cannot be found this way.
    return findChild<QWidget*>(QString::number(id));
}

void CVERDA::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A window can be shown more than once; only the first show initialises.
    if (m_bInitDone.load() == 0) {
        OnInitDialog();
    }
}

void CVERDA::OnInitDialog()
{
    // The flag goes up before the current status is read. A report arriving in between is then
    // queued and shown later; the other way round it would be dropped and the older status would
    // stay.
    m_bInitDone.store(1);
    m_link->SetInitDone();
    // Reports made before this moment were dropped: show where the device stands now.
    if (m_pHost != nullptr) {
        if (const std::optional<QByteArray> status = m_pHost->CurrentDeviceStatus()) {
            ShowStatus(status->constData(), static_cast<int>(status->size()));
        }
    }
}

void CVERDA::FillFromConfig(CJson* packageTable)
{
    m_name->setText(GameText(m_pHost, {"NAME"}));
    m_version->setText(GameText(m_pHost, {"VERSION"}));
    m_message->setText(PlainLines(GameText(m_pHost, {"MESSAGE"})));
    m_thanks->setText(
        SysLinkToRichText(QStringLiteral("<a>") + GameText(m_pHost, {"TANHKS"}) + QStringLiteral("</a>")));
    // An address that LinkTarget refuses gives an empty target here, though the link text is still
    // shown.
    m_thanks->SetTarget(LinkTarget(QStringLiteral("TANHKS")).toString());
    m_contact->setText(GameText(m_pHost, {"CONTACT"}));

    const QString iconName = GameText(m_pHost, {"ICON"});
    const CJson* entry =
        packageTable != nullptr && !iconName.isEmpty() ? packageTable->FindNode(QString(), iconName, false) : nullptr;
    if (entry != nullptr) {
        m_icon->SetPictureData(entry->bytes, entry->byteCount);
    } else {
        // Clears a picture from an earlier fill when the new configuration names none or the table
        // lacks it.
        m_icon->SetPictureData(nullptr, 0);
    }
    m_icon->update();
}

void CVERDA::ShowStatus(const char* text, int length)
{
    // One byte more than the limit and zero-filled, so the text always ends in a zero: of a
    // 60-byte status the first 50 bytes are copied and the last byte stays 0.
    char buffer[kStatusLimit + 1] = {};
    if (text != nullptr && length > 0) {
        std::memcpy(buffer, text, static_cast<size_t>(std::min(length, kStatusLimit)));
    }
    m_status->setText(ToWide(buffer));
}

void CVERDA::OnDeviceStatus(std::int32_t, const char* text, std::int32_t length, void* context)
{
    auto* host = static_cast<CTarrowDlg*>(context);
    if (host == nullptr) {
        return;
    }
    // A deep copy: the queued task runs after this callback has returned, when the caller's buffer
    // may be gone.
    const QByteArray bytes(text != nullptr && length > 0 ? text : "", text != nullptr && length > 0 ? length : 0);
    // The host's lock is held while this runs, so RunHost cannot withdraw the panel between the
    // check and the post. The function only posts and never waits for the user-interface thread,
    // which may itself want that lock.
    host->WithPanel([&](CVERDA* panel) {
        if (panel->m_bInitDone.load() == 0) {
            return; // not initialised yet: the report is dropped
        }
        panel->m_queue->Post([panel, bytes] { panel->ShowStatus(bytes.constData(), static_cast<int>(bytes.size())); });
    });
}

QUrl CVERDA::LinkTarget(const QString& key) const
{
    const CJson* node = GameNode(m_pHost, {"URL"});
    node = node != nullptr ? node->FindChild(key) : nullptr;
    if (node == nullptr) {
        return QUrl();
    }
    // Blanks around the address are trimmed, but strict parsing refuses a malformed one instead of
    // repairing it.
    const QUrl url(node->GetValue().trimmed(), QUrl::StrictMode);
    // Only web addresses: a package must not open local files or start programs.
    return IsOpenableLink(url) ? url : QUrl();
}

void CVERDA::OpenLink(const QString& key)
{
    const QUrl url = LinkTarget(key);
    if (url.isEmpty()) {
        return;
    }
    if (m_openLink) {
        m_openLink(url);
    }
}

void CVERDA::OnMoreSaves()
{
    OpenLink(QStringLiteral("MORE"));
}

void CVERDA::OnGameGuide()
{
    OpenLink(QStringLiteral("RAIDERS"));
}

void CVERDA::OnThanksClick()
{
    OpenLink(QStringLiteral("TANHKS"));
}

void CVERDA::OnInstall()
{
    RunOperation(m_operations[0], QStringLiteral("正在安装存档…"), m_install);
}

void CVERDA::OnBackup()
{
    RunOperation(m_operations[1], QStringLiteral("正在备份存档…"), m_backup);
}

void CVERDA::OnRestore()
{
    RunOperation(m_operations[2], QStringLiteral("正在还原存档…"), m_restore);
}

void CVERDA::SetButtonsEnabled(bool enabled)
{
    m_install->setEnabled(enabled);
    m_backup->setEnabled(enabled);
    m_restore->setEnabled(enabled);
}

void CVERDA::RunOperation(const PanelOperation& operation, const QString& title, QPushButton* origin)
{
    // Events are still handled while the progress dialog runs, so the flag keeps a second
    // operation from starting inside the first.
    if (!operation || m_operationRunning) {
        return;
    }
    m_operationRunning = true;
    SetButtonsEnabled(false);

    CProgressDlg progress(title, this);
    m_progress = &progress;
    connect(&progress, &CProgressDlg::closeRequested, this, [this] {
        m_closeRequested = true;
        m_progress->ShowClosingNote();
    });
    CWindowOperationUi ui(m_queue, &progress);
    CPackageHolder* host = m_pHost;
    std::shared_ptr<CUiQueue> queue = m_queue;
    // The operation runs on its own thread so that the window repaints and the progress moves; its boxes are
    // shown here while it waits. The dialog's run ends with the task the worker posts last.
    std::thread worker([&operation, host, &ui, queue, &progress] {
        operation(host, ui);
        queue->Post([&progress] { progress.Finish(); });
    });
    // Run first, join second: the worker can wait for a box shown on this thread, and joining at
    // once would block both. After Finish the worker has nothing left to do, so the join is short.
    progress.RunUntilFinished();
    worker.join();
    m_progress = nullptr;

    // Cleared before the done() below, which would otherwise just record the request again. The
    // buttons are enabled before setFocus because a disabled widget cannot take the focus.
    m_operationRunning = false;
    SetButtonsEnabled(true);
    // The disabled buttons passed the focus on (to the credits link): it goes back to the button that started
    // the operation, so that Return runs that again and never opens a link unseen.
    origin->setFocus(Qt::OtherFocusReason);
    if (m_closeRequested) {
        m_closeRequested = false;
        done(m_closeResult);
    }
}

void CVERDA::done(int result)
{
    if (m_operationRunning) {
        // Closing during an operation waits for it: a transfer is never cut.
        m_closeRequested = true;
        // For example, done(0) from a stop signal during a backup stores 0 and returns;
        // RunOperation calls done(0) again once the worker is joined, and that call closes the
        // panel. A later request replaces the stored result.
        m_closeResult = result;
        if (m_progress != nullptr) {
            m_progress->ShowClosingNote();
        }
        return;
    }
    // Closed before the modal run ends, because queued status tasks hold a plain pointer to this
    // panel.
    CloseQueue();
    QDialog::done(result);
}

void CVERDA::CloseQueue()
{
    // Detached first, so that a refresh still holding the link finds no panel to fill.
    m_link->Detach();
    m_queue->Close();
}
