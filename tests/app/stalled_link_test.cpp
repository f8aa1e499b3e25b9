// The window while the device link stops moving bytes: the real install runs from the button against the
// emulator, the link stalls while the progress dialog is up, and the user-interface thread keeps handling events
// the whole time (a 50 ms timer never waits long for its turn). When the link moves again the install finishes
// and says so; when it stays stalled the install gives up after the device calls' deadline and says that.
#include "AppTestSupport.h"

#include "app/OperationWindow.h"
#include "device/DeviceMonitor.h"
#include "device/imd/ImdTesting.h"
#include "ops/SaveTexts.h"
#include "tests/ops/OpsTestSupport.h"
#include "tests/support/EmulatorProcess.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace apptest;
using opstest::Entries;

namespace {

const std::string kBundle = opstest::kGame.toStdString();

// Many small files around a few large ones: the install is well inside its transfer when the link stops.
Entries LargeSave()
{
    Entries save;
    for (int i = 0; i < 40; ++i) {
        save.push_back(
            {QStringLiteral("Documents/first/%1.dat").arg(i), QByteArray(3000, static_cast<char>('a' + i % 26))});
    }
    for (int i = 0; i < 3; ++i) {
        save.push_back({QStringLiteral("Documents/big/%1.bin").arg(i),
                        QByteArray((2 + i) * 1024 * 1024, static_cast<char>('0' + i))});
    }
    for (int i = 0; i < 300; ++i) {
        save.push_back({QStringLiteral("Library/Preferences/many/%1.plist").arg(i),
                        QByteArray(1500, static_cast<char>('A' + i % 26))});
    }
    return save;
}

// The files done as the progress dialog shows them ("文件：N / M"), or -1.
int FilesShown(CProgressDlg* dialog)
{
    static const QRegularExpression kFiles(QStringLiteral("^文件：(\\d+) / \\d+$"));
    const QRegularExpressionMatch match = kFiles.match(dialog->findChild<QLabel*>(QStringLiteral("files"))->text());
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

class StalledLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kBundle + " name=Game"));
        save = LargeSave();
        archive = opstest::MakeArchive(save);
        host.SetLoader([this](CPackageHolder* h) {
            FillHost(*static_cast<CTarrowDlg*>(h), FullAreaMsg(), {{opstest::kGame, archive}});
            return true;
        });
    }

    std::filesystem::path Container() const { return emu.containerDir(kBundle); }

    // Stops the link (the device stays attached) and moves it again.
    void Stall()
    {
        EXPECT_TRUE(emu.ok("link-stall " + emu.udid() + " on"));
        stalled = true;
        stallClock.start();
    }
    void Release()
    {
        stalled = false;
        EXPECT_TRUE(emu.ok("link-stall " + emu.udid() + " off"));
    }

    // Runs the host with the real device monitor; once the device is ready, clicks Install and, while the
    // operation runs, answers every box (Yes to questions) and calls onTick every 5 ms with the progress dialog.
    // A 50 ms timer measures how long the user-interface thread made it wait while the link is stalled. A link
    // still stalled when the operation has ended is moved again before the window closes.
    void RunInstall(const std::function<void(CProgressDlg*)>& onTick)
    {
        host.SetPanelSetup([&](CVERDA& panel) {
            QTimer::singleShot(0, &panel, [&] {
                deviceReady = WaitUntil([] { return IsDeviceReady(); }, 60000);
                if (!deviceReady) {
                    panel.reject();
                    return;
                }
                auto button = [&panel](int id) { return qobject_cast<QPushButton*>(panel.Control(id)); };
                QElapsedTimer clock;
                clock.start();
                qint64 lastTick = 0;
                QTimer ticker;
                ticker.setTimerType(Qt::PreciseTimer);
                ticker.setInterval(50);
                QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
                    const qint64 now = clock.elapsed();
                    if (stalled) {
                        largestStalledGap = std::max(largestStalledGap, now - lastTick);
                        ++stalledTicks;
                    }
                    lastTick = now;
                });
                QTimer poll;
                poll.setInterval(5);
                QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
                    CProgressDlg* dialog = panel.findChild<CProgressDlg*>(QStringLiteral("progress"));
                    if (dialog != nullptr && dialog->isVisible()) {
                        buttonsOffWhileRunning = buttonsOffWhileRunning && !button(IDC_INSTALL)->isEnabled() &&
                                                 !button(IDC_BACKUP)->isEnabled() && !button(IDC_RESTORE)->isEnabled();
                        onTick(dialog);
                    }
                    if (QMessageBox* box = ActiveMessageBox()) {
                        boxes.push_back(Describe(box));
                        boxAfterStall.push_back(stalled ? stallClock.elapsed() : -1);
                        box->button(box->icon() == QMessageBox::Question ? QMessageBox::Yes : QMessageBox::Ok)->click();
                    }
                });
                ticker.start();
                poll.start();
                QTest::mouseClick(button(IDC_INSTALL), Qt::LeftButton); // returns when the operation has ended
                buttonsBack = button(IDC_INSTALL)->isEnabled() && button(IDC_BACKUP)->isEnabled() &&
                              button(IDC_RESTORE)->isEnabled();
                operationEnded = !panel.IsOperationRunning();
                stalledAtEnd = stalled;
                if (stalled) {
                    Release();
                }
                panel.reject();
            });
        });
        ASSERT_EQ(host.RunHost(), 0);
        ASSERT_TRUE(deviceReady) << "the emulated device never became ready";
        ASSERT_TRUE(operationEnded);
    }

    corvane::test::EmulatorProcess emu;
    CTarrowDlg host;
    Entries save;
    QByteArray archive;

    bool deviceReady = false;
    bool operationEnded = false;
    bool buttonsOffWhileRunning = true;
    bool buttonsBack = false;
    bool stalled = false;
    bool stalledAtEnd = false;
    QElapsedTimer stallClock; // since the link stalled
    int stalledTicks = 0;
    qint64 largestStalledGap = 0;
    std::vector<SeenBox> boxes;
    std::vector<qint64> boxAfterStall; // when each box showed, in ms since the link stalled (-1: not stalled)
};

TEST_F(StalledLinkTest, WindowStaysResponsiveWhileTheLinkIsStalledAndTheInstallEndsTrulyAfterwards)
{
    bool released = false;
    bool runningAtRelease = false;
    int filesAtStall = -1;
    int filesAtRelease = -1;
    RunInstall([&](CProgressDlg* dialog) {
        // Stalled among the small files before the large ones.
        if (!stalled && !released && FilesShown(dialog) >= 20) {
            Stall();
            filesAtStall = FilesShown(dialog);
        } else if (stalled && stallClock.elapsed() >= 5000) {
            runningAtRelease = dialog->isVisible();
            filesAtRelease = FilesShown(dialog);
            released = true;
            Release();
        }
    });

    ASSERT_TRUE(released) << "the install ended before the stall was over";
    EXPECT_TRUE(runningAtRelease);
    std::cout << "files shown when the link stalled: " << filesAtStall << ", when it moved again: " << filesAtRelease
              << "\n";
    std::cout << "largest gap between 50 ms ticks while stalled: " << largestStalledGap << " ms (" << stalledTicks
              << " ticks)\n";
    EXPECT_GE(stalledTicks, 40) << "the timer barely ran during the 5 s stall";
    EXPECT_LT(largestStalledGap, 2000) << "the user-interface thread stopped handling events";

    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, savetext::AskNoBackup);
    EXPECT_EQ(boxes[1].text, savetext::InstallDone);
    EXPECT_EQ(boxes[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(buttonsOffWhileRunning);
    EXPECT_TRUE(buttonsBack);
    for (const auto& [path, bytes] : save) {
        const std::optional<std::string> onDevice = opstest::ReadHostFile(Container() / path.toStdString());
        ASSERT_TRUE(onDevice.has_value()) << path.toStdString();
        EXPECT_TRUE(*onDevice == opstest::ToStd(bytes)) << path.toStdString() << " differs";
    }
}

} // namespace

TEST_F(StalledLinkTest, InstallGivesUpOnALinkThatStaysStalledAndTheWindowStaysResponsive)
{
    const imd::ScopedCallDeadline deadline(std::chrono::seconds(3));
    constexpr qint64 kGiveUpMs = 90000; // the test moves the link again itself after this long
    bool forced = false;
    RunInstall([&](CProgressDlg* dialog) {
        // Stalled while one of the large files is on its way: its send is held up, not only a reply.
        if (!stalled && !forced && FilesShown(dialog) >= 41) {
            Stall();
        } else if (stalled && stallClock.elapsed() >= kGiveUpMs) {
            forced = true;
            Release();
        }
    });

    ASSERT_FALSE(forced) << "the install did not give up while the link stayed stalled";
    ASSERT_TRUE(stalledAtEnd);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, savetext::AskNoBackup);
    const SeenBox& failure = boxes[1];
    std::cout << "failure box " << boxAfterStall[1] << " ms after the link stalled: " << failure.text.toStdString()
              << "\n";
    std::cout << "largest gap between 50 ms ticks while stalled: " << largestStalledGap << " ms (" << stalledTicks
              << " ticks)\n";
    EXPECT_TRUE(failure.text.startsWith(QStringLiteral("安装未完成")) ||
                failure.text.startsWith(QStringLiteral("安装失败")))
        << failure.text.toStdString();
    EXPECT_TRUE(failure.text.contains(QStringLiteral("请重新连接设备后再试"))) << failure.text.toStdString();
    EXPECT_EQ(failure.icon, QMessageBox::Warning);
    EXPECT_GE(boxAfterStall[1], 0) << "the failure box came while the link was stalled";
    EXPECT_GE(stalledTicks, 20);
    EXPECT_LT(largestStalledGap, 2000) << "the user-interface thread stopped handling events";
    EXPECT_TRUE(buttonsOffWhileRunning);
    EXPECT_TRUE(buttonsBack);
}
