// The start-up host: the refusal, the whole run with its fill and status line, and reports from other threads
// before the panel is ready, while it runs and after it closed.
#include "AppTestSupport.h"

#include "app/CMyStatic.h"
#include "cli/ChineseFont.h"
#include "package/SavePackage.h"
#include "package/TextCodec.h"
#include "tests/ops/OpsTestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace apptest;

namespace {

// A device monitor that only records what the host does with it.
struct FakeMonitor
{
    // Callback and context stay set after a stop, so a test can still report once the run is over.
    StatusCallback callback = nullptr;
    void* context = nullptr;
    int starts = 0;
    int stops = 0;
    std::optional<QByteArray> status;

    // The hooks capture this object by address, so it must stay in place while the host may call
    // them.
    DeviceMonitorHooks Hooks()
    {
        DeviceMonitorHooks hooks;
        hooks.start = [this](StatusCallback cb, void* ctx) {
            callback = cb;
            context = ctx;
            ++starts;
            return true;
        };
        hooks.stop = [this] { ++stops; };
        hooks.currentStatus = [this] { return status; };
        return hooks;
    }

    // A report from a thread of its own, as the monitor's notification thread makes it.
    void ReportFromThread(const QString& text)
    {
        const QByteArray bytes = ToAnsi(text);
        // Joining at once makes the report synchronous: the captured references stay valid, and on
        // return the host's callback has finished, though its effect on the panel may still be
        // queued.
        std::thread([&] { callback(1, bytes.constData(), static_cast<std::int32_t>(bytes.size()), context); }).join();
    }
};

QString StatusText(CVERDA* panel)
{
    return qobject_cast<QLabel*>(panel->Control(IDC_STATUS))->text();
}

// The loader's false must end the run with status 1 before the monitor is started or the panel is
// made; Escape stands for the box's only button.
TEST(HostTest, CopyWithoutPackageIsRefusedAndEscapeEndsIt)
{
    CTarrowDlg host;
    FakeMonitor monitor;
    host.SetDeviceMonitorHooks(monitor.Hooks());
    host.SetLoader([](CPackageHolder*) { return false; });
    bool panelMade = false;
    host.SetPanelSetup([&](CVERDA&) { panelMade = true; });

    SeenBox seen;
    QTimer poll;
    poll.setInterval(10);
    // RunHost blocks while the box is up, so the answer has to come from a timer that fires in the
    // box's own event loop.
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (QMessageBox* box = ActiveMessageBox()) {
            // Stopped first, so that a later tick cannot describe or answer the box a second time.
            poll.stop();
            seen = Describe(box);
            QTest::keyClick(box, Qt::Key_Escape);
        }
    });
    poll.start();
    EXPECT_EQ(host.RunHost(), 1);
    EXPECT_EQ(seen.text, QStringLiteral("程序校验异常,请重新下载"));
    EXPECT_EQ(seen.caption, MessageBoxCaption());
    EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("确定")});
    EXPECT_FALSE(seen.offersMaximize);
    EXPECT_FALSE(panelMade);
    EXPECT_FALSE(host.RefreshStarted());
    EXPECT_EQ(monitor.starts, 0);
    // No modal box may be left behind once the host has returned.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(HostTest, BarePackageFileIsRefusedByTheRealLoader)
{
    QTemporaryDir dir;
    const QString bare = dir.filePath(QStringLiteral("bare"));
    QFile file(bare);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // the E of ELF is one. The text has a start marker but no package behind it.
    file.write("\x7f"
               "ELF no package here <zip> only a start");
    // Closing flushes the bytes to the file before the loader opens it by name.
    file.close();
    CTarrowDlg host;
    host.SetLoader([&](CPackageHolder* h) { return LoadConfiguration(h, bare); });
    FakeMonitor monitor;
    host.SetDeviceMonitorHooks(monitor.Hooks());
    // Queued before RunHost and run by an event loop inside it; the inner wait covers the time
    // until the box is up.
    QTimer::singleShot(0, [] {
        WaitUntil([] { return ActiveMessageBox() != nullptr; });
        if (QMessageBox* box = ActiveMessageBox()) {
            box->button(QMessageBox::Ok)->click();
        }
    });
    EXPECT_EQ(host.RunHost(), 1);
    EXPECT_EQ(monitor.starts, 0);
}

// The installed program given a copy's path opens that copy's package as if it were the copy: its game in the
// window, its name on the boxes. The copy need not be executable; a path that is no copy gets the refusal.
TEST(HostTest, ACopyGivenByPathIsOpenedAndAnythingElseRefused)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("星辰物语.corvane"));
    const QByteArray package = opstest::MakeArchive(
        {{QStringLiteral("AreaMsg"), FullAreaMsg()}, {QStringLiteral("com.example.game"), QByteArray("PK")}});
    QFile file(copy);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The image part carries a marker text of its own ahead of the real one, so a loader that
    // simply took the first match would start in the wrong place.
    file.write(QByteArray("\x7f"
                          "ELF a program image with its own <zip> marker text ") +
               "<zip>" + package + "<endzip>");
    file.close();
    // Read and write for the owner only: opening must not depend on an execute permission.
    ASSERT_TRUE(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString notACopy = dir.filePath(QStringLiteral("notes.txt"));
    QFile other(notACopy);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("just text <zip> and no package");
    other.close();

    // One real copy, one file without a package and one path that does not exist; the last two
    // must end alike, with status 1 and the refusal.
    const struct
    {
        QString path;
        int status;
    } cases[] = {{copy, 0}, {notACopy, 1}, {dir.filePath(QStringLiteral("missing.corvane")), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Set before the host runs, since its default loader reads the package from this source.
        SetPackageSource(c.path);
        CTarrowDlg host; // the default loader: the package source
        FakeMonitor monitor;
        host.SetDeviceMonitorHooks(monitor.Hooks());
        QString name, caption;
        SeenBox refusal;
        host.SetPanelSetup([&](CVERDA& panel) {
            QTimer::singleShot(0, &panel, [&] {
                // The name is filled in after the panel opens, so it is awaited; the panel is
                // closed in either case, so that RunHost returns even when the name never comes.
                WaitUntil([&] {
                    return qobject_cast<QLabel*>(panel.Control(IDC_NAME))->text() == QStringLiteral("示例游戏");
                });
                name = qobject_cast<QLabel*>(panel.Control(IDC_NAME))->text();
                caption = MessageBoxCaption();
                panel.reject();
            });
        });
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            if (QMessageBox* box = ActiveMessageBox()) {
                poll.stop();
                refusal = Describe(box);
                box->button(QMessageBox::Ok)->click();
            }
        });
        poll.start();
        EXPECT_EQ(host.RunHost(), c.status);
        if (c.status == 0) {
            EXPECT_EQ(name, QStringLiteral("示例游戏"));
            EXPECT_EQ(caption, QStringLiteral("星辰物语"));
            // The poll timer also runs for the good copy, so an unexpected box would be answered
            // and show up here instead of blocking the run.
            EXPECT_TRUE(refusal.text.isEmpty());
        } else {
            EXPECT_EQ(refusal.text, QStringLiteral("程序校验异常,请重新下载"));
            EXPECT_EQ(monitor.starts, 0);
        }
    }
    // The source is not tied to a host; left set, it would carry the missing path into later
    // tests.
    SetPackageSource(QString());
}

// Follows one run through its phases: a report before the panel is ready, the status taken over
// when it is, the fill, a live report, and one after the end.
TEST(HostTest, RunFillsThePanelShowsStatusAndStopsEverythingAtTheEnd)
{
    CTarrowDlg host;
    FakeMonitor monitor;
    monitor.status = ToAnsi(QStringLiteral("等待设备接入"));
    host.SetDeviceMonitorHooks(monitor.Hooks());
    // The cast holds because the holder passed to the loader is the host itself.
    host.SetLoader([](CPackageHolder* h) {
        FillHost(*static_cast<CTarrowDlg*>(h), FullAreaMsg(), {{QStringLiteral("icon.png"), Png(16, 16, Qt::green)}});
        return true;
    });

    QString beforeInit, afterInit, afterReport, name;
    bool iconShown = false;
    host.SetPanelSetup([&](CVERDA& panel) {
        EXPECT_EQ(monitor.starts, 1) << "the monitor starts before the panel";
        // Not initialised yet: this report is dropped, not kept for later.
        monitor.ReportFromThread(QStringLiteral("早到的报告"));
        // Read before the zero timer below can fire: the label still has its own text, which
        // differs from the monitor's status only in the last two characters, 连接 against 接入.
        beforeInit = StatusText(&panel);
        QTimer::singleShot(0, &panel, [&] {
            afterInit = StatusText(&panel);
            EXPECT_TRUE(WaitUntil([&] {
                return qobject_cast<QLabel*>(panel.Control(IDC_NAME))->text() == QStringLiteral("示例游戏");
            })) << "the start-up fill";
            name = qobject_cast<QLabel*>(panel.Control(IDC_NAME))->text();
            iconShown = qobject_cast<CMyStatic*>(panel.Control(IDC_ICON))->HasPicture();
            monitor.ReportFromThread(QStringLiteral("已连接:测试机"));
            // The report was made on another thread, so its text is awaited while this thread
            // handles events.
            WaitUntil([&] { return StatusText(&panel) == QStringLiteral("已连接:测试机"); });
            afterReport = StatusText(&panel);
            QTest::keyClick(&panel, Qt::Key_Escape);
        });
    });
    EXPECT_EQ(host.RunHost(), 0);
    EXPECT_EQ(beforeInit, QStringLiteral("等待设备连接"));
    EXPECT_EQ(afterInit, QStringLiteral("等待设备接入")) << "the monitor's status when the panel became ready";
    EXPECT_EQ(name, QStringLiteral("示例游戏"));
    EXPECT_TRUE(iconShown);
    EXPECT_EQ(afterReport, QStringLiteral("已连接:测试机"));
    EXPECT_EQ(monitor.stops, 1);
    EXPECT_TRUE(host.RefreshStarted());
    // After the run nothing reaches a panel: the report is dropped.
    monitor.ReportFromThread(QStringLiteral("已连接:太晚了"));
    // Gives anything wrongly queued by the late report a chance to run while the host still
    // exists.
    QCoreApplication::processEvents();
}

// Without a font for Chinese the window says so once, in a box over the open panel, which then works as before;
// with one it says nothing.
TEST(HostTest, AMissingChineseFontIsToldOnceOverTheWindow)
{
    for (const bool hasFont : {false, true}) {
        SCOPED_TRACE(hasFont);
        CTarrowDlg host;
        FakeMonitor monitor;
        host.SetDeviceMonitorHooks(monitor.Hooks());
        host.SetLoader([](CPackageHolder* h) {
            FillHost(*static_cast<CTarrowDlg*>(h), FullAreaMsg(), {});
            return true;
        });
        host.SetChineseFontCheck([hasFont] { return hasFont; });
        // A list rather than one record, so that a second box would be counted.
        std::vector<SeenBox> boxes;
        bool panelVisibleUnderTheBox = false;
        QTimer poll;
        poll.setInterval(10);
        QElapsedTimer clock;
        host.SetPanelSetup([&](CVERDA& panel) {
            // The box comes (or not) right after the panel opened: every box within half a second is answered.
            QObject::connect(&poll, &QTimer::timeout, &panel, [&] {
                // Boxes come first: the time limit closes the panel only on a tick that finds no
                // box. With a font, the panel stays open for about 500 ms with nothing shown over
                // it.
                if (QMessageBox* box = ActiveMessageBox()) {
                    panelVisibleUnderTheBox = panel.isVisible();
                    boxes.push_back(Describe(box));
                    box->button(QMessageBox::Ok)->click();
                } else if (clock.elapsed() > 500) {
                    poll.stop();
                    panel.reject();
                }
            });
            clock.start();
            poll.start();
        });
        EXPECT_EQ(host.RunHost(), 0);
        if (hasFont) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, NoChineseFontText());
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("fonts-wqy-microhei")));
        EXPECT_EQ(boxes[0].caption, MessageBoxCaption());
        EXPECT_FALSE(boxes[0].offersMaximize);
        EXPECT_TRUE(panelVisibleUnderTheBox);
    }
}

TEST(HostTest, ReportsRacingTheCloseNeverReachAClosedPanel)
{
    CTarrowDlg host;
    FakeMonitor monitor;
    host.SetDeviceMonitorHooks(monitor.Hooks());
    host.SetLoader([](CPackageHolder* h) {
        FillHost(*static_cast<CTarrowDlg*>(h), FullAreaMsg(), {});
        return true;
    });
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Declared outside the setup callback because the thread goes on after the panel has closed.
    std::thread reporter;
    host.SetPanelSetup([&](CVERDA& panel) {
        reporter = std::thread([&] {
            const QByteArray bytes = ToAnsi(QStringLiteral("已连接:反复报告的设备"));
            while (!stop.load()) {
                monitor.callback(1, bytes.constData(), static_cast<std::int32_t>(bytes.size()), monitor.context);
                ++sent;
                std::this_thread::yield();
            }
        });
        QTimer::singleShot(0, &panel, [&] {
            // Waits for more than 200 reports and for one to reach the label, so the close falls
            // into a stream that is known to arrive.
            WaitUntil([&] { return sent.load() > 200 && StatusText(&panel).startsWith(QStringLiteral("已连接")); });
            panel.reject();
        });
    });
    EXPECT_EQ(host.RunHost(), 0);
    const int atClose = sent.load();
    // The reporter keeps calling into the finished host: with 1000 sent at the close, this waits
    // for the count to reach 1201, or for 5 seconds.
    WaitUntil([&] { return sent.load() > atClose + 200; }, 5000);
    stop = true;
    // Joined before the test ends, since the thread reads the callback and context from the local
    // monitor.
    reporter.join();
    // Runs whatever the late reports may have queued, now that the panel is gone.
    QCoreApplication::processEvents();
    EXPECT_GT(sent.load(), atClose) << "reports went on after the close and were dropped";
}

} // namespace
