// The windows' own title strip (on Wayland; elsewhere the tests turn it on): frameless windows with caption,
// minimize for the panel, close where a close box was asked for, no maximize; its close does what the close box
// did; dragging it moves the window; the controls sit below it and the tab order is that of the window.
#include "AppTestSupport.h"

#include "app/OperationWindow.h"
#include "app/TitleStrip.h"
#include "app/WindowHints.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace apptest;

namespace {

bool OnWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

CTitleStripButton* StripButton(const QWidget* window, CTitleStripButton::Kind kind)
{
    CTitleStrip* strip = OwnTitleStrip(window);
    if (strip == nullptr) {
        return nullptr;
    }
    for (CTitleStripButton* button : strip->Buttons()) {
        if (button->ButtonKind() == kind) {
            return button;
        }
    }
    return nullptr;
}

// Notes whether the widget was ever asked to be minimized.
class CMinimizeWatch : public QObject
{
public:
    explicit CMinimizeWatch(QWidget* window) : m_window(window) { window->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::WindowStateChange) {
            minimized = minimized || (m_window->windowState() & Qt::WindowMinimized);
        }
        return false;
    }
    bool minimized = false;

private:
    QWidget* m_window;
};

class TitleStripTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // On Wayland the platform decides (and must choose the strip); elsewhere the test turns it on.
        if (!OnWayland()) {
            UseOwnTitleStrips(true);
        }
        FillHost(host, FullAreaMsg(), {{QStringLiteral("AreaMsg"), FullAreaMsg()}});
        panel = std::make_unique<CVERDA>();
        panel->m_pHost = &host;
        panel->SetLinkOpener([](const QUrl&) {});
    }
    void TearDown() override
    {
        panel.reset();
        UseOwnTitleStrips(std::nullopt);
    }

    // Answers the next box the window shows with a click on its strip's close control, while run() runs; the
    // box's description is kept. A box that the click leaves open is answered with its escape button.
    void ClosingTheBoxOnItsStrip(const std::function<void()>& run)
    {
        QTimer poll;
        poll.setInterval(5);
        QMessageBox* clicked = nullptr;
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            QMessageBox* box = ActiveMessageBox();
            if (box == nullptr || !box->isVisible()) {
                return;
            }
            if (box == clicked) {
                closeLeftItOpen = true;
                box->escapeButton() != nullptr ? box->escapeButton()->click() : box->done(0);
                return;
            }
            clicked = box;
            seen = Describe(box);
            CTitleStripButton* close = StripButton(box, CTitleStripButton::Close);
            if (close == nullptr) {
                box->done(0);
                return;
            }
            QTest::mouseClick(close, Qt::LeftButton);
            poll.setInterval(500); // the box must be gone before the next look
        });
        poll.start();
        run();
    }

    CTarrowDlg host;
    std::unique_ptr<CVERDA> panel;
    SeenBox seen;
    bool closeLeftItOpen = false;
};

TEST(TitleStripChoiceTest, OnlyWaylandUsesTheStrip)
{
    UseOwnTitleStrips(std::nullopt);
    EXPECT_EQ(OwnTitleStripsInUse(), OnWayland());
    if (!OnWayland()) {
        // X11 and the rest keep the window system's title bar: caption and close box, not frameless.
        CVERDA panel;
        EXPECT_EQ(OwnTitleStrip(&panel), nullptr);
        EXPECT_FALSE(panel.windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(panel.windowFlags() & Qt::WindowCloseButtonHint);
    }
}

TEST_F(TitleStripTest, PanelAndBoxesAreFramelessWithCaptionAndCloseButNoMaximize)
{
    ASSERT_TRUE(OwnTitleStripsInUse());
    QMessageBox okBox(QMessageBox::Warning, MessageBoxCaption(), QStringLiteral("安装成功"), QMessageBox::Ok);
    PrepareMessageBox(okBox);
    QMessageBox question(QMessageBox::Question,
                         MessageBoxCaption(),
                         QStringLiteral("确定要覆盖吗？"),
                         QMessageBox::Yes | QMessageBox::No);
    PrepareMessageBox(question);
    CProgressDlg progress(QStringLiteral("正在安装存档…"), panel.get());

    struct Case
    {
        QWidget* window;
        QStringList controls;
    };
    const Case cases[] = {
        {panel.get(), {QStringLiteral("最小化"), QStringLiteral("关闭")}},
        {&okBox, {QStringLiteral("关闭")}},
        {&question, {QStringLiteral("关闭")}},
        {&progress, {}}, // it asks for no close box: only the end of the operation closes it
    };
    for (const Case& c : cases) {
        QWidget* window = c.window;
        SCOPED_TRACE(window->metaObject()->className());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
        ASSERT_NE(window->windowHandle(), nullptr);
        EXPECT_TRUE(window->windowHandle()->flags() & Qt::FramelessWindowHint)
            << "the native window has no decoration of the window system";
        EXPECT_FALSE(OffersMaximize(window));
        EXPECT_EQ(TitleStripControls(window), c.controls);

        CTitleStrip* strip = OwnTitleStrip(window);
        ASSERT_NE(strip, nullptr);
        EXPECT_TRUE(strip->isVisible());
        const int frame = CTitleStrip::FrameWidth();
        EXPECT_EQ(strip->geometry(), QRect(frame, frame, window->width() - 2 * frame, strip->StripHeight()));
        QAccessibleInterface* stripFace = QAccessible::queryAccessibleInterface(strip);
        ASSERT_NE(stripFace, nullptr);
        EXPECT_EQ(stripFace->text(QAccessible::Name), window->windowTitle()) << "the caption";
        for (CTitleStripButton* button : strip->Buttons()) {
            EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << "not a tab stop";
            EXPECT_TRUE(strip->rect().contains(button->geometry())) << button->objectName().toStdString();
        }
        // The thin frame surrounds the window in a colour of its own.
        const QImage shot = window->grab().toImage();
        const QColor background = window->palette().color(QPalette::Window);
        EXPECT_NE(shot.pixelColor(0, window->height() / 2), background);
        EXPECT_NE(shot.pixelColor(window->width() - 1, window->height() - 1), background);
        // Every control of the window lies below the strip and inside the frame.
        const QRect room = window->rect().adjusted(frame, frame + strip->StripHeight(), -frame, -frame);
        for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child != strip && child->isVisible() && !child->isWindow()) {
                EXPECT_TRUE(room.contains(child->geometry()))
                    << child->objectName().toStdString() << " at " << child->geometry().y();
            }
        }
        window->hide();
    }
    EXPECT_TRUE(OffersClose(&okBox));
    EXPECT_FALSE(OffersClose(&progress));
}

TEST_F(TitleStripTest, PanelKeepsItsLayoutAndTabOrderBelowTheStrip)
{
    CTitleStrip* strip = OwnTitleStrip(panel.get());
    ASSERT_NE(strip, nullptr);
    UseOwnTitleStrips(false);
    CVERDA plain;
    ASSERT_EQ(OwnTitleStrip(&plain), nullptr);
    const int frame = CTitleStrip::FrameWidth();
    const QPoint shift(frame, frame + strip->StripHeight());
    EXPECT_EQ(panel->size(), plain.size() + QSize(2 * frame, 2 * frame + strip->StripHeight()));
    EXPECT_EQ(panel->minimumSize(), panel->maximumSize()) << "still of a fixed size";
    int count = 0;
    const ControlTemplate* controls = PanelTemplate(count);
    for (int i = 0; i < count; ++i) {
        const QString name = QString::fromLatin1(controls[i].name);
        SCOPED_TRACE(name.toStdString());
        QWidget* moved = panel->findChild<QWidget*>(name);
        QWidget* original = plain.findChild<QWidget*>(name);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved->geometry(), original->geometry().translated(shift));
    }

    // From the keyboard the tab stops follow each other as without the strip; its controls are never reached.
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    panel->activateWindow();
    panel->Control(IDC_INSTALL)->setFocus(Qt::TabFocusReason);
    QStringList order;
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(panel->focusWidget(), Qt::Key_Tab);
        order << (panel->focusWidget() != nullptr ? panel->focusWidget()->objectName() : QStringLiteral("-"));
    }
    EXPECT_EQ(order,
              (QStringList{QStringLiteral("1003"),
                           QStringLiteral("1004"),
                           QStringLiteral("1011"),
                           QStringLiteral("1012"),
                           QStringLiteral("1013"),
                           QStringLiteral("1002")}));
    panel->reject();
}

TEST_F(TitleStripTest, CloseOnTheStripDoesWhatTheCloseBoxDid)
{
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));

    // A text box closes as with OK; a question is answered No.
    ClosingTheBoxOnItsStrip([&] { ShowMessageBox(QStringLiteral("安装成功"), panel.get()); });
    EXPECT_EQ(seen.text, QStringLiteral("安装成功"));
    EXPECT_EQ(seen.titleControls, QStringList{QStringLiteral("关闭")});
    EXPECT_FALSE(closeLeftItOpen);
    bool answer = true;
    ClosingTheBoxOnItsStrip([&] { answer = AskYesNo(QStringLiteral("确定要覆盖吗？"), panel.get()); });
    EXPECT_EQ(seen.text, QStringLiteral("确定要覆盖吗？"));
    EXPECT_FALSE(closeLeftItOpen);
    EXPECT_FALSE(answer) << "closing a question answers No";

    // While an operation runs the panel's close waits for its end, then closes the window.
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    panel->SetOperations(
        [&](CPackageHolder*, IOperationUi& ui) {
            ui.Progress({0, 1, 0, 10, QStringLiteral("Documents/a")});
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            finished = true;
            return OperationResult::Succeeded;
        },
        nullptr,
        nullptr);
    bool visibleAfterClose = false;
    bool noteShown = false;
    QTimer::singleShot(0, panel.get(), [&] {
        auto* progress = panel->findChild<CProgressDlg*>(QStringLiteral("progress"));
        WaitUntil([&] {
            progress = panel->findChild<CProgressDlg*>(QStringLiteral("progress"));
            return progress != nullptr && progress->isVisible();
        });
        // The progress dialog is modal: the click reaches the strip's control as the close request would.
        StripButton(panel.get(), CTitleStripButton::Close)->click();
        QCoreApplication::processEvents();
        visibleAfterClose = panel->isVisible();
        noteShown = progress != nullptr && progress->IsClosingNoteShown();
        release = true;
    });
    QTest::mouseClick(qobject_cast<QPushButton*>(panel->Control(IDC_INSTALL)), Qt::LeftButton);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(visibleAfterClose) << "the window stays while the operation runs";
    EXPECT_TRUE(noteShown);
    EXPECT_FALSE(panel->isVisible()) << "and closes once it has ended";
    EXPECT_EQ(panel->result(), QDialog::Rejected);

    // Idle, the close ends the panel at once, as Escape does.
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    QTest::mouseClick(StripButton(panel.get(), CTitleStripButton::Close), Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return !panel->isVisible(); }));
    EXPECT_EQ(panel->result(), QDialog::Rejected);
    EXPECT_TRUE(panel->Queue()->IsClosed()) << "nothing reaches a closed panel";
}

TEST_F(TitleStripTest, MinimizeAndDragReachTheWindowSystem)
{
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    CTitleStrip* strip = OwnTitleStrip(panel.get());
    ASSERT_NE(strip, nullptr);

    // A drag on the strip (not on a control): the window system moves the window, or, where it cannot be asked,
    // the strip moves it itself.
    const QPoint before = panel->pos();
    const QPoint grab(20, strip->height() / 2);
    QTest::mousePress(strip, Qt::LeftButton, Qt::NoModifier, grab);
    QTest::mouseMove(strip, grab + QPoint(30, 15));
    QTest::mouseRelease(strip, Qt::LeftButton, Qt::NoModifier, grab + QPoint(30, 15));
    QTest::qWait(100);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(strip->IsMovingByItself());
    if (!OnWayland()) {
        EXPECT_EQ(panel->pos(), before + QPoint(30, 15));
    }

    CMinimizeWatch watch(panel.get());
    QTest::mouseClick(StripButton(panel.get(), CTitleStripButton::Minimize), Qt::LeftButton);
    EXPECT_TRUE(WaitUntil([&] { return watch.minimized; })) << "a minimize request";
    EXPECT_FALSE(panel->windowState() & Qt::WindowMaximized);
    panel->showNormal();
    panel->reject();
}

// The strip takes its colours from the palette: in a light and in a dark palette its caption and its controls'
// glyphs stand out from its background.
TEST_F(TitleStripTest, CaptionAndControlsStandOutInLightAndDarkPalettes)
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    const QPalette palettes[] = {panel->palette(), dark};
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    CTitleStrip* strip = OwnTitleStrip(panel.get());
    ASSERT_NE(strip, nullptr);
    for (const QPalette& palette : palettes) {
        SCOPED_TRACE(palette.color(QPalette::Window).name().toStdString());
        panel->setPalette(palette);
        const QImage shot = panel->grab().toImage();
        const QPoint origin = strip->pos();
        const int background = qGray(shot.pixel(origin + QPoint(2, 2)));
        EXPECT_LT(std::abs(background - qGray(palette.color(QPalette::Window).rgb())), 40) << "a tint of the window";
        // The largest difference from the background within a rectangle of the strip.
        const auto contrast = [&](const QRect& area) {
            int most = 0;
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    most = std::max(most, std::abs(qGray(shot.pixel(origin + QPoint(x, y))) - background));
                }
            }
            return most;
        };
        EXPECT_GT(contrast(QRect(8, 0, 40, strip->height() - 2)), 100) << "the caption";
        for (CTitleStripButton* button : strip->Buttons()) {
            EXPECT_GT(contrast(button->geometry()), 100) << button->objectName().toStdString();
        }
        // The frame stands out from the window.
        EXPECT_GT(std::abs(qGray(shot.pixel(0, panel->height() / 2)) - qGray(palette.color(QPalette::Window).rgb())),
                  60);
    }
    panel->reject();
}

} // namespace
