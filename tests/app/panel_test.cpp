// The main panel on its own: the layout from the template, the fill, the status line, the links and Escape.
#include "AppTestSupport.h"

#include "app/CMyDialogEx.h"
#include "app/CMyStatic.h"
#include "app/DialogUnits.h"
#include "app/WindowHints.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <QAccessible>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

using namespace apptest;

namespace {

// Drives a CVERDA panel directly, without running its host. The fixture fills a CTarrowDlg with a
// configuration and package entries, points the panel at it and swaps the link opener for one that
// records addresses, so a test can fill, click and then compare labels or the recorded list.
// Expected geometry comes from fixed measured base units, not from the conversion code being
// tested. Tests that depend on focus, window states or keys show the window and wait for it to be
// exposed before acting. Tests outside the fixture check the unit arithmetic, the dialog font,
// CMyDialogEx and CMyStatic separately.
QString LabelText(const CVERDA& panel, int id)
{
    // The cast gives null for an absent control as well as for one that is not a QLabel. Both then
    // yield a text carrying the id, so the comparison fails readably instead of crashing.
    auto* label = qobject_cast<QLabel*>(panel.Control(id));
    return label != nullptr ? label->text() : QStringLiteral("<no label %1>").arg(id);
}

// The dialog font's base units, measured once for WenQuanYi Micro Hei at 9 points on a 96 dpi screen (12 pixels):
// the 52 Latin letters advance 344 pixels together, (344 / 26 + 1) / 2 = 7, and the font's height is 14 pixels.
// DialogFontIsTheMeasuredOne checks the conditions they hold under.
const QSize kBaseUnits(7, 14);

// Returns the measured constant rather than calling DialogBaseUnits, so an error in that function
// cannot shift the expected layout along with the real one.
QSize ExpectedBaseUnits()
{
    return kBaseUnits;
}

// Scales horizontal values by base width / 4 and vertical ones by base height / 8. Adding half the
// divisor rounds to nearest, which holds for non-negative values only. For (17, 89, 120, 60) with
// base 7 x 14: x = 121 / 4 = 30, y = 1250 / 8 = 156, w = 842 / 4 = 210, h = 844 / 8 = 105.
QRect ExpectedPixels(int x, int y, int w, int h)
{
    const QSize base = ExpectedBaseUnits();
    const int bx = base.width();
    const int by = base.height();
    return QRect((x * bx + 2) / 4, (y * by + 4) / 8, (w * bx + 2) / 4, (h * by + 4) / 8);
}

// googletest builds a new fixture for each test, so nothing recorded or filled carries over. The
// host is declared before the panel and therefore destroyed after it, which keeps the panel's host
// pointer valid for the panel's whole life.
class PanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FillHost(host,
                 FullAreaMsg(),
                 {{QStringLiteral("AreaMsg"), FullAreaMsg()},
                  {QStringLiteral("icon.png"), Png(40, 20, Qt::red)},
                  {QStringLiteral("com.example.game"), QByteArray("PK")}});
        panel.m_pHost = &host;
        // Addresses the panel decides to open land in the list in click order, and no browser is
        // started.
        panel.SetLinkOpener([this](const QUrl& url) { opened.append(url); });
    }

    CTarrowDlg host;
    CVERDA panel;
    QList<QUrl> opened;
};

// The rows with exact halves of both signs tell rounding away from zero apart from adding half the
// divisor and truncating: that shortcut would give (-30 + 2) / 4 = -7 for the fourth row, not -8.
TEST(DialogUnitsTest, MulDivRoundsLikeTheSystem)
{
    struct Case
    {
        int value, numerator, denominator, expected;
    };
    const Case cases[] = {
        {17, 7, 4, 30}, // 29.75
        {10, 6, 4, 15}, // 15.0
        {5, 6, 4, 8},   // 7.5 rounds away from zero
        {-5, 6, 4, -8}, // -7.5 as well
        {3, 15, 8, 6},  // 5.625
        {1, 1, 0, -1},  // division by zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MulDiv(c.value, c.numerator, c.denominator), c.expected)
            << c.value << "*" << c.numerator << "/" << c.denominator;
    }
}

TEST(DialogUnitsTest, DialogFontIsTheMeasuredOne)
{
    const QFont font = DialogFont();
    const QFontInfo info(font);
    // Family and pixel size are asserted, not merely expected, because the advance and height
    // below mean nothing for another font. The 12 pixels are 9 points * 96 / 72.
    ASSERT_EQ(info.family(), QStringLiteral("WenQuanYi Micro Hei"));
    ASSERT_EQ(info.pixelSize(), 12) << "9 points at 96 dpi";
    const QFontMetrics metrics(font);
    EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")), 344);
    EXPECT_EQ(metrics.height(), 14);
    // The division steps are integer ones: 344 / 26 gives 13, and (13 + 1) / 2 gives 7.
    EXPECT_EQ(DialogBaseUnits(font), kBaseUnits);
}

TEST_F(PanelTest, LayoutFollowsTheTemplateInDialogUnitsOfTheDialogFont)
{
    EXPECT_EQ(QFontInfo(panel.font()).family(), QStringLiteral("WenQuanYi Micro Hei"));
    EXPECT_EQ(panel.font().pointSize(), 9);
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("Corvane"));
    const QSize base = ExpectedBaseUnits();
    // With base 7 x 14 this is 2039 / 4 = 509 by 2524 / 8 = 315 pixels.
    EXPECT_EQ(panel.size(), QSize((291 * base.width() + 2) / 4, (180 * base.height() + 4) / 8));
    EXPECT_EQ(panel.minimumSize(), panel.maximumSize()) << "fixed size";
    const Qt::WindowFlags flags = panel.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(panel.parentWidget(), nullptr) << "a window of its own";
    EXPECT_EQ(panel.windowType(), Qt::Window) << "a normal window: its own taskbar entry";

    struct Case
    {
        const char* name;
        QRect pixels;
        const char* text;
    };
    // Object names are the decimal control ids, except for the two group boxes. The picture
    // control has no text to compare, and fromUtf8 would turn its null pointer into an empty
    // string.
    const Case cases[] = {
        {"1000", ExpectedPixels(17, 89, 120, 60), "静态"},
        {"1001", ExpectedPixels(17, 20, 44, 45), nullptr},
        {"1002", ExpectedPixels(166, 26, 50, 14), "安装"},
        {"1003", ExpectedPixels(225, 49, 50, 14), "备份"},
        {"1004", ExpectedPixels(166, 49, 50, 14), "还原"},
        {"1006", ExpectedPixels(14, 168, 135, 8), "等待设备连接"},
        {"1008", ExpectedPixels(69, 24, 53, 8), "游戏名称"},
        {"1009", ExpectedPixels(70, 49, 53, 8), "版本号"},
        {"1010", ExpectedPixels(162, 168, 118, 8), "静态"},
        {"1011", ExpectedPixels(167, 111, 105, 11), "<a href=\"#\">感谢xxxx提供</a>"},
        {"1012", ExpectedPixels(165, 134, 50, 14), "更多存档"},
        {"1013", ExpectedPixels(221, 135, 50, 14), "游戏攻略"},
        {"groupInfo", ExpectedPixels(6, 3, 148, 164), ""},
        {"groupActions", ExpectedPixels(161, 3, 120, 164), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up by object name rather than through Control, so the group boxes, which have no
        // numeric name, go through the same checks.
        QWidget* widget = panel.findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), c.pixels);
        // The widget's type picks the comparison. Group boxes must have an empty title whatever
        // the table says.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), QString::fromUtf8(c.text));
        } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
            EXPECT_TRUE(group->title().isEmpty());
        }
    }
    // Before the first fill the panel shows the template's texts and no picture.
    EXPECT_FALSE(qobject_cast<CMyStatic*>(panel.Control(IDC_ICON))->HasPicture());
}

TEST_F(PanelTest, TabOrderIsTheTemplateOrderOfTheTabStops)
{
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // Install stands at both ends, so the last step also proves that the order wraps round.
    const int order[] = {IDC_INSTALL, IDC_BACKUP, IDC_RESTORE, IDC_THANKS, IDC_MORE, IDC_RAIDERS, IDC_INSTALL};
    QWidget* widget = panel.Control(IDC_INSTALL);
    for (size_t i = 1; i < std::size(order); ++i) {
        // The focus chain also holds widgets that Tab does not stop at, such as plain labels, so
        // those without tab focus and hidden ones are passed over. The body runs before the test,
        // so each step leaves the current stop first.
        do {
            widget = widget->nextInFocusChain();
        } while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisibleTo(&panel));
        EXPECT_EQ(widget->objectName(), QString::number(order[i])) << "step " << i;
    }
    panel.reject();
}

TEST_F(PanelTest, FillShowsTheConfigurationAndDecodesTheIconEachTime)
{
    panel.FillFromConfig(host.m_pPackage);
    EXPECT_EQ(LabelText(panel, IDC_NAME), QStringLiteral("示例游戏"));
    EXPECT_EQ(LabelText(panel, IDC_VERSION), QStringLiteral("v2.1 正式版"));
    EXPECT_EQ(LabelText(panel, IDC_MESSAGE), QStringLiteral("第一行\n第二行")) << "CR LF shows as a line break";
    EXPECT_EQ(LabelText(panel, IDC_CONTACT), QStringLiteral("QQ群 123456"));
    // The credits text is one link, and its own markup is shown as text.
    EXPECT_EQ(LabelText(panel, IDC_THANKS), QStringLiteral("<a href=\"#\">感谢&lt;b&gt;小明&lt;/b&gt;提供</a>"));
    // The same pointer is used after the second fill, so the fill has to update this control
    // rather than replace it.
    auto* icon = qobject_cast<CMyStatic*>(panel.Control(IDC_ICON));
    ASSERT_TRUE(icon->HasPicture());
    EXPECT_EQ(icon->Picture().size(), QSize(40, 20));
    EXPECT_EQ(icon->Picture().pixelColor(0, 0), QColor(Qt::red));

    // A second fill decodes the (changed) entry anew.
    CJson* entry = host.m_pPackage->FindNode(QString(), QStringLiteral("icon.png"), false);
    const QByteArray blue = Png(8, 8, Qt::blue);
    auto* data = new unsigned char[blue.size()];
    std::memcpy(data, blue.constData(), blue.size());
    entry->SetBytes(data, static_cast<int>(blue.size()));
    panel.FillFromConfig(host.m_pPackage);
    // The entry's bytes changed but not its name, so a picture remembered by name would still be
    // 40 x 20 here.
    EXPECT_EQ(icon->Picture().size(), QSize(8, 8));
    EXPECT_EQ(icon->Picture().pixelColor(0, 0), QColor(Qt::blue));

    // The picture is stretched over the whole control.
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    const QImage shot = icon->grab().toImage();
    // The control is 310 / 4 = 77 by 634 / 8 = 79 pixels, far larger than the 8 x 8 picture, so a
    // blue last pixel means it was stretched. A grab has the widget's own size only at a device
    // pixel ratio of 1.
    EXPECT_EQ(shot.size(), icon->size());
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(shot.pixelColor(shot.width() - 1, shot.height() - 1), QColor(Qt::blue));
    panel.reject();
}

// The configuration names an icon that the package lacks while another picture is present, so the
// panel must not fall back to an entry the configuration did not name.
TEST_F(PanelTest, MissingKeysShowEmptyTextsNoPictureAndLinksDoNothing)
{
    FillHost(host,
             QByteArray("{\"GAME\":{\"NAME\":\"只有名称\",\"ICON\":\"missing.png\",\"URL\":{}},\"ZIP\":\"a.b\"}"),
             {{QStringLiteral("icon.png"), Png(4, 4, Qt::red)}});
    panel.FillFromConfig(host.m_pPackage);
    EXPECT_EQ(LabelText(panel, IDC_NAME), QStringLiteral("只有名称"));
    for (int id : {IDC_VERSION, IDC_MESSAGE, IDC_CONTACT}) {
        EXPECT_EQ(LabelText(panel, id), QString()) << id;
    }
    // The link markup stays even around an empty text.
    EXPECT_EQ(LabelText(panel, IDC_THANKS), QStringLiteral("<a href=\"#\"></a>"));
    EXPECT_FALSE(qobject_cast<CMyStatic*>(panel.Control(IDC_ICON))->HasPicture());
    // The handlers are called directly; with no address configured, none of them may reach the
    // opener.
    panel.OnMoreSaves();
    panel.OnGameGuide();
    panel.OnThanksClick();
    EXPECT_TRUE(opened.isEmpty());

    // No configuration at all, and bytes that are no picture.
    FillHost(host, QByteArray("not json"), {{QStringLiteral("icon.png"), QByteArray("not a picture")}});
    panel.FillFromConfig(host.m_pPackage);
    // The previous fill showed a name, so an empty label proves that a fill clears old text when
    // the configuration cannot be read.
    EXPECT_EQ(LabelText(panel, IDC_NAME), QString());
    EXPECT_FALSE(qobject_cast<CMyStatic*>(panel.Control(IDC_ICON))->HasPicture());
}

// ShowStatus takes bytes in the current code page and cuts by bytes, not characters, so the rows
// put the limit right after a character or inside one.
TEST_F(PanelTest, StatusTextIsCutAtFiftyBytes)
{
    struct Case
    {
        const char* codePage;
        QString text;
        QString shown;
    };
    // 49 one-byte letters leave room for just one byte of a two-byte GBK character: its lead byte
    // is byte 50 and its second byte is cut off.
    const QString a49(49, u'a');
    // If two of the three bytes already decoded to the whole character, the row that cuts it after
    // 48 letters (48 + 3 = 51 bytes) would prove nothing.
    ASSERT_FALSE(ToWide("\xE6\x8E", 2).contains(QStringLiteral("接")));
    const Case cases[] = {
        {"UTF-8",
         QStringLiteral("已连接:") + QString(40, u'x'),
         QStringLiteral("已连接:") + QString(40, u'x')}, // 50 bytes
        {"UTF-8", QString(50, u'b') + QStringLiteral("c"), QString(50, u'b')},
        // Cut after 2 of its 3 bytes: the two bytes read as the decoder reads an unfinished sequence.
        {"UTF-8", QString(48, u'a') + QStringLiteral("接"), QString(48, u'a') + ToWide("\xE6\x8E", 2)},
        {"GBK", a49 + QStringLiteral("等"), a49 + QChar(0xFFFD)},        // lone lead byte
        {"GBK", QString(25, QChar(0x7B49)), QString(25, QChar(0x7B49))}, // 25 x 2 bytes: whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        // Has to come before ToAnsi, since the bytes must be encoded in the same code page that
        // ShowStatus decodes them with.
        ASSERT_TRUE(SetAnsiCodePage(c.codePage));
        const QByteArray bytes = ToAnsi(c.text);
        panel.ShowStatus(bytes.constData(), static_cast<int>(bytes.size()));
        EXPECT_EQ(LabelText(panel, IDC_STATUS), c.shown);
    }
    // The code page is shared state that outlives the loop, so it is set again before other
    // conversions run.
    SetAnsiCodePage(QByteArray());
    // A null pointer must not be read even though the length is positive. The label still holds
    // the last row's text, so this also shows that it is cleared.
    panel.ShowStatus(nullptr, 10);
    EXPECT_EQ(LabelText(panel, IDC_STATUS), QString());
}

// The scheme is matched without regard to case, surrounding spaces are dropped, and an address
// with a web scheme but no host is refused.
TEST_F(PanelTest, LinksOpenOnlyWebAddresses)
{
    struct Case
    {
        const char* address;
        bool opens;
    };
    const Case cases[] = {
        {"http://example.com/more", true},
        {"https://example.com/a?b=c#d", true},
        {"HTTPS://EXAMPLE.COM/", true},
        {" http://example.com/padded ", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"calc.exe", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/x", false},
        {"http://", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A single arg call replaces all three %1 markers, so the three links share one address.
        // The rows contain no quotes or backslashes, which would need escaping in JSON.
        const QByteArray areaMsg =
            QStringLiteral("{\"GAME\":{\"URL\":{\"MORE\":\"%1\",\"RAIDERS\":\"%1\",\"TANHKS\":\"%1\"}}}")
                .arg(QString::fromUtf8(c.address))
                .toUtf8();
        // The panel is not filled again, so the clicks below work only if the address is looked up
        // in the host's configuration at the moment of the click.
        FillHost(host, areaMsg, {});
        opened.clear();
        QTest::mouseClick(panel.Control(IDC_MORE), Qt::LeftButton);
        QTest::mouseClick(panel.Control(IDC_RAIDERS), Qt::LeftButton);
        // The signal is emitted directly, so the test need not hit the link text with the mouse.
        // Its argument is only "#"; the address has to come from the configuration.
        emit qobject_cast<QLabel*>(panel.Control(IDC_THANKS))->linkActivated(QStringLiteral("#"));
        EXPECT_EQ(opened.size(), c.opens ? 3 : 0);
        for (const QUrl& url : opened) {
            EXPECT_EQ(url, QUrl(QString::fromUtf8(c.address).trimmed()));
        }
    }

    // Each command opens its own key, whatever the link shows.
    FillHost(host, FullAreaMsg(), {});
    opened.clear();
    QTest::mouseClick(panel.Control(IDC_MORE), Qt::LeftButton);
    QTest::mouseClick(panel.Control(IDC_RAIDERS), Qt::LeftButton);
    emit qobject_cast<QLabel*>(panel.Control(IDC_THANKS))->linkActivated(QStringLiteral("#"));
    // The loop gave all three links one address and could not notice swapped keys; here each
    // address differs.
    EXPECT_EQ(opened,
              (QList<QUrl>{QUrl(QStringLiteral("http://example.com/more")),
                           QUrl(QStringLiteral("https://example.com/guide")),
                           QUrl(QStringLiteral("https://example.com/thanks"))}));
}

// The credits line is a link to screen readers too: one accessible child of the panel with the Link role, named by
// its text and described by the address it opens; its press action and the keyboard open it as a click does.
TEST_F(PanelTest, CreditsLinkIsALinkToScreenReadersAndOpensFromTheKeyboard)
{
    panel.FillFromConfig(host.m_pPackage);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&panel);
    ASSERT_NE(window, nullptr);
    QAccessibleInterface* link = nullptr;
    int links = 0;
    // Goes through all children instead of stopping at the first match, so a second link would be
    // counted.
    for (int i = 0; i < window->childCount(); ++i) {
        QAccessibleInterface* child = window->child(i);
        if (child != nullptr && child->role() == QAccessible::Link) {
            link = child;
            ++links;
        }
    }
    ASSERT_NE(link, nullptr) << "no child with the Link role";
    EXPECT_EQ(links, 1);
    EXPECT_EQ(link->object(), panel.Control(IDC_THANKS));
    // The name is the plain credits text, with the angle brackets as configured, whereas the
    // label's own text holds them escaped.
    EXPECT_EQ(link->text(QAccessible::Name), QStringLiteral("感谢<b>小明</b>提供"));
    EXPECT_EQ(link->text(QAccessible::Description), QStringLiteral("https://example.com/thanks"));
    EXPECT_TRUE(link->state().focusable);
    EXPECT_TRUE(link->state().linked);

    QAccessibleActionInterface* actions = link->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
    actions->doAction(QAccessibleActionInterface::pressAction());
    const QList<QUrl> thanks{QUrl(QStringLiteral("https://example.com/thanks"))};
    EXPECT_EQ(opened, thanks);

    QWidget* label = panel.Control(IDC_THANKS);
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        // Each key must add exactly one address, so the one left by the press action or the
        // previous key is removed first.
        opened.clear();
        label->setFocus(Qt::TabFocusReason);
        QTest::keyClick(label, key);
        EXPECT_EQ(opened, thanks);
    }

    // An address the panel will not open is not described as the link's target.
    FillHost(host, QByteArray(R"({"GAME":{"TANHKS":"t","URL":{"TANHKS":"file:///etc/passwd"}}})"), {});
    panel.FillFromConfig(host.m_pPackage);
    // The interface obtained before the refill is read again, so name and description have to
    // follow the present configuration rather than the one in force when it was created.
    EXPECT_EQ(link->text(QAccessible::Name), QStringLiteral("t"));
    EXPECT_EQ(link->text(QAccessible::Description), QString());
    panel.reject();
}

// Notes whether the widget was ever maximized.
class CStateWatch : public QObject
{
public:
    // Watches from construction on. Qt drops an event filter when the filter object is destroyed,
    // so the watch may go out of scope before the window.
    explicit CStateWatch(QWidget* window) : m_window(window) { window->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::WindowStateChange) {
            // Once set, the flag stays set. The window undoes the maximizing by itself, so looking
            // at the current state later could miss it.
            maximized = maximized || (m_window->windowState() & Qt::WindowMaximized);
        }
        // Returning false lets the window handle the event as usual, including its return to
        // normal.
        return false;
    }
    bool maximized = false;

private:
    QWidget* m_window;
};

TEST_F(PanelTest, PanelAndBoxesOfferNoMaximizeAndAMaximizedOneComesBack)
{
    QMessageBox box(QMessageBox::Warning, MessageBoxCaption(), QStringLiteral("安装成功"), QMessageBox::Ok);
    PrepareMessageBox(box);
    QWidget* windows[] = {&panel, &box};
    for (QWidget* window : windows) {
        SCOPED_TRACE(window->metaObject()->className());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_FALSE(OffersMaximize(window));
        EXPECT_TRUE(OffersClose(window));
        // Taken once the window is exposed, as the size it must come back to.
        const QSize normal = window->size();
        // What a title-bar double click or a decoration's maximize button asks of the window.
        CStateWatch watch(window);
        // Set on the native window's QWindow, not through the widget's own show functions, so the
        // change arrives from below as it would from the window system.
        window->windowHandle()->setWindowStates(Qt::WindowMaximized);
        // Must be waited for first: the next wait, for a window that is not maximized, would
        // otherwise succeed at once, before the request had taken effect.
        EXPECT_TRUE(WaitUntil([&] { return watch.maximized; })) << "the window system did not maximize it";
        EXPECT_TRUE(WaitUntil([&] { return !(window->windowState() & Qt::WindowMaximized); }));
        EXPECT_TRUE(WaitUntil([&] { return window->size() == normal; }));
        window->update();  // the next frame: a compositor ends a client whose frame does not fit its state
        QTest::qWait(300); // a client the compositor ends would end here
        window->hide();
    }
}

// Moving through the window with Tab, each tab stop, the credits link too, looks different while it has the focus.
TEST_F(PanelTest, EveryTabStopShowsAFocusMarkFromTheKeyboard)
{
    panel.FillFromConfig(host.m_pPackage);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QList<QWidget*> stops;
    int count = 0;
    const ControlTemplate* controls = PanelTemplate(count);
    for (int i = 0; i < count; ++i) {
        // The stops are taken from the panel's template, so a new button or link joins the check;
        // the count below then has to be raised from 6.
        if (controls[i].kind == ControlTemplate::Button || controls[i].kind == ControlTemplate::Link) {
            stops.append(panel.Control(controls[i].id));
        }
    }
    ASSERT_EQ(stops.size(), 6);
    QTest::keyClick(&panel, Qt::Key_Tab); // from here the focus moves by the keyboard
    ASSERT_TRUE(panel.testAttribute(Qt::WA_KeyboardFocusChange));
    for (qsizetype i = 0; i < stops.size(); ++i) {
        QWidget* stop = stops[i];
        SCOPED_TRACE(stop->objectName().toStdString());
        // Puts the focus elsewhere so that the first picture shows this stop without it. The
        // modulo wraps the last stop to the first, (5 + 1) % 6 = 0, and at least two stops are
        // needed for the focus to leave.
        stops[(i + 1) % stops.size()]->setFocus(Qt::TabFocusReason);
        const QImage without = stop->grab().toImage();
        stop->setFocus(Qt::TabFocusReason);
        // Without real focus both pictures could be the same for a reason unrelated to the mark.
        ASSERT_TRUE(stop->hasFocus());
        EXPECT_NE(stop->grab().toImage(), without);
    }
    panel.reject();
}

TEST_F(PanelTest, EscapeClosesThePanel)
{
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(panel.result(), QDialog::Rejected);
    // Closing the panel has to close its queue as well, not just hide the window.
    EXPECT_TRUE(panel.Queue()->IsClosed()) << "nothing reaches a closed panel";
}

// Press and release are sent separately so that the key counts as held in between. While it is
// down, reject is ignored; after the release the same call ends the dialog.
TEST(MyDialogExTest, EscapeHeldDownDoesNotEndTheDialogButCancelDoes)
{
    CMyDialogEx dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyPress(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible()) << "Escape never closes it";
    dialog.reject(); // a cancel request while the key is down
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyRelease(&dialog, Qt::Key_Escape);
    dialog.reject(); // the close box: the key is up
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST(MyStaticTest, SecondPictureReplacesTheFirstAndGarbageLeavesItBlank)
{
    CMyStatic control;
    // Larger than both pictures in each direction, so the pixel at (29, 29) is green only if the 5
    // x 2 picture was stretched.
    control.resize(30, 30);
    const QByteArray red = Png(3, 3, Qt::red);
    control.SetPictureData(reinterpret_cast<const unsigned char*>(red.constData()), static_cast<int>(red.size()));
    ASSERT_TRUE(control.HasPicture());
    const QByteArray green = Png(5, 2, Qt::green);
    control.SetPictureData(reinterpret_cast<const unsigned char*>(green.constData()), static_cast<int>(green.size()));
    EXPECT_EQ(control.Picture().size(), QSize(5, 2));
    const QImage shot = control.grab().toImage();
    EXPECT_EQ(shot.pixelColor(29, 29), QColor(Qt::green)) << "stretched to the whole control";
    // Begins like a GIF but holds no image, so the opening bytes alone must not count as a
    // picture. The control has a picture at this point, and failed decoding must drop it rather
    // than keep it.
    const char garbage[] = "GIF89a but not really";
    control.SetPictureData(reinterpret_cast<const unsigned char*>(garbage), sizeof garbage);
    EXPECT_FALSE(control.HasPicture());
}

} // namespace
