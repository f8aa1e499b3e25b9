/*
 * Builds what the window tests feed in and reads back what the window shows. FillHost turns the
 * text from FullAreaMsg and byte arrays such as those from Png into the host's configuration and
 * package table. WaitUntil keeps the event loop turning so that queued work can finish, and
 * ActiveMessageBox finds the box a test has to answer. Describe copies that box into a SeenBox,
 * which stays readable after the box is gone; its maximize and title strip entries come from the
 * same accessibility walk that OffersClose relies on.
 */
#include "AppTestSupport.h"

#include "app/TitleStrip.h"
#include "package/SavePackage.h"
#include "json/CJson.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QMessageBox>
#include <QThread>
#include <QWindow>

#include <algorithm>
#include <cstring>

namespace apptest {

QByteArray FullAreaMsg()
{
    return QStringLiteral(
               "{\"GAME\":{\"NAME\":\"示例游戏\",\"VERSION\":\"v2.1 正式版\",\"ICON\":\"icon.png\","
               "\"MESSAGE\":\"第一行\r\n第二行\",\"TANHKS\":\"感谢<b>小明</b>提供\",\"CONTACT\":\"QQ群 123456\","
               "\"URL\":{\"TANHKS\":\"https://example.com/thanks\",\"MORE\":\"http://example.com/more\","
               "\"RAIDERS\":\"https://example.com/guide\"}},\"ZIP\":\"com.example.game\",\"APPNUM\":\"42\"}")
        .toUtf8();
}

QByteArray Png(int width, int height, Qt::GlobalColor color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void FillHost(CTarrowDlg& host, const QByteArray& areaMsg, const std::vector<std::pair<QString, QByteArray>>& entries)
{
    // The old objects go first, so a host can be filled again without leaking them.
    delete host.m_pConfig;
    delete host.m_pPackage;
    host.m_pConfig = ParseAreaMsg(areaMsg.constData(), areaMsg.size());
    host.m_pPackage = new CJson();
    for (const auto& [path, bytes] : entries) {
        CJson* entry = host.m_pPackage->AddChild(QStringLiteral("PATCH"), path);
        // One byte more than the entry's size holds a closing zero; the size passed on leaves it
        // out, so a 3-byte entry takes 4 bytes and passes 3.
        auto* data = new unsigned char[bytes.size() + 1];
        std::memcpy(data, bytes.constData(), bytes.size());
        data[bytes.size()] = 0;
        entry->SetBytes(data, static_cast<int>(bytes.size()));
    }
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds without
    // handling an event.
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

QMessageBox* ActiveMessageBox()
{
    // The cast gives null for another kind of modal window, such as a progress dialog, as well as
    // for none.
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

SeenBox Describe(QMessageBox* box)
{
    SeenBox seen;
    seen.caption = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    for (QAbstractButton* button : box->buttons()) {
        // Drops the keyboard mnemonic mark, so a label "是(&Y)" is recorded as "是(Y)".
        seen.buttons << button->text().remove(u'&');
    }
    // Button order differs between platform layouts; sorting makes the list comparable.
    seen.buttons.sort();
    seen.offersMaximize = OffersMaximize(box);
    seen.titleControls = TitleStripControls(box);
    return seen;
}

namespace {

// The names of the buttons in an accessible subtree, in the tree's order.
void AccessibleButtons(QAccessibleInterface* node, QStringList& names)
{
    if (node == nullptr) {
        return;
    }
    if (node->role() == QAccessible::Button) {
        names << node->text(QAccessible::Name);
    }
    for (int i = 0; i < node->childCount(); ++i) {
        AccessibleButtons(node->child(i), names);
    }
}

} // namespace

bool OffersMaximize(const QWidget* window)
{
    // Before the native window exists, Qt::Widget, which is 0, adds no flags.
    const Qt::WindowFlags flags =
        window->windowFlags() | (window->windowHandle() != nullptr ? window->windowHandle()->flags() : Qt::Widget);
    if ((flags & Qt::WindowMaximizeButtonHint) != 0 || (flags & Qt::WindowFullscreenButtonHint) != 0) {
        return true;
    }
    QStringList buttons;
    AccessibleButtons(QAccessible::queryAccessibleInterface(const_cast<QWidget*>(window)), buttons);
    return std::any_of(buttons.cbegin(), buttons.cend(), [](const QString& name) {
        return name.contains(QStringLiteral("最大化")) || name.contains(QStringLiteral("maxim"), Qt::CaseInsensitive);
    });
}

bool OffersClose(const QWidget* window)
{
    return (window->windowFlags() & Qt::WindowCloseButtonHint) != 0 ||
           TitleStripControls(window).contains(QStringLiteral("关闭"));
}

QStringList TitleStripControls(const QWidget* window)
{
    QStringList names;
    if (CTitleStrip* strip = OwnTitleStrip(window)) {
        AccessibleButtons(QAccessible::queryAccessibleInterface(strip), names);
    }
    return names;
}

} // namespace apptest
