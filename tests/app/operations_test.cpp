// The three buttons: the operation runs on a worker thread, its questions and texts are boxes on the
// user-interface thread, its progress moves a modal dialog, the buttons are off meanwhile, and a close waits.
#include "AppTestSupport.h"

#include "app/OperationWindow.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace apptest;

namespace {

// Fixture with a real host and a visible panel. A click on an operation's button returns only when
// the operation has ended, so RunAnswering lets a timer play the user meanwhile: it answers boxes,
// collects them and watches the buttons and the progress dialog.
class OperationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FillHost(host, FullAreaMsg(), {});
        panel.m_pHost = &host;
        panel.show();
        // Clicks and focus need a window that is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    }

    QPushButton* Button(int id) { return qobject_cast<QPushButton*>(panel.Control(id)); }

    // Looked up by object name on each call; null while the panel has no such dialog.
    CProgressDlg* Progress() { return panel.findChild<CProgressDlg*>(QStringLiteral("progress")); }

    // Answers every box the window shows with answer(box), recording it, while the click runs.
    void ClickAnswering(int id, const std::function<QMessageBox::StandardButton(const SeenBox&)>& answer)
    {
        RunAnswering([&] { QTest::mouseClick(Button(id), Qt::LeftButton); }, answer);
    }

    // Runs start() (which returns when the operation has ended), answering every box as ClickAnswering does.
    void RunAnswering(const std::function<void()>& start,
                      const std::function<QMessageBox::StandardButton(const SeenBox&)>& answer)
    {
        QTimer poll;
        poll.setInterval(5);
        // Fires inside the nested event loops that run during the operation and its boxes.
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            if (CProgressDlg* dialog = Progress(); dialog != nullptr && dialog->isVisible()) {
                // One tick with an enabled button makes this false for good.
                buttonsOffWhileRunning = buttonsOffWhileRunning && !Button(IDC_INSTALL)->isEnabled() &&
                                         !Button(IDC_BACKUP)->isEnabled() && !Button(IDC_RESTORE)->isEnabled();
                if (dialog->findChild<QLabel*>(QStringLiteral("files"))->text() == QStringLiteral("文件：1 / 2")) {
                    sawProgress = true;
                }
            }
            QMessageBox* box = ActiveMessageBox();
            if (box == nullptr) {
                return;
            }
            // Recorded before the click, which ends the box. The answer must name a button the box
            // has, since button() gives null for others.
            const SeenBox seen = Describe(box);
            boxes.push_back(seen);
            box->button(answer(seen))->click();
        });
        poll.start();
        // The timer is local, so polling ends with the operation.
        start();
    }

    // Declared before the panel and so destroyed after it, which keeps the panel's m_pHost valid
    // for its whole life.
    CTarrowDlg host;
    CVERDA panel;
    std::vector<SeenBox> boxes;
    bool buttonsOffWhileRunning = true;
    // Atomic because the operation's worker thread reads it while the timer sets it.
    std::atomic<bool> sawProgress{false};
};

TEST_F(OperationsTest, QuestionsAndTextsAreBoxesAndProgressShowsWhileTheWorkerRuns)
{
    std::atomic<bool> onWorker{false};
    // Starts at -1, which tells a question that never returned from one answered with no.
    std::atomic<int> answered{-1};
    CPackageHolder* seenHost = nullptr;
    auto install = [&](CPackageHolder* h, IOperationUi& ui) {
        seenHost = h;
        onWorker = QThread::currentThread() != qApp->thread();
        // Ask returns on the worker only when the box has been answered on the other thread.
        answered = ui.Ask(QStringLiteral("设备上没有备份，是否继续安装？")) ? 1 : 0;
        ui.Progress({1, 2, 100, 300, QStringLiteral("Documents/存档/数据.bin")});
        // Hold on until the test has seen the figures (an operation itself never waits for the dialog).
        for (int i = 0; i < 2000 && !sawProgress.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ui.Progress({2, 2, 300, 300, QString()});
        ui.Tell(QStringLiteral("安装成功"));
        return OperationResult::Succeeded;
    };
    panel.SetOperations(install, nullptr, nullptr);
    // The question has Yes and No, the plain text only OK, so the icon decides which button to
    // click.
    ClickAnswering(IDC_INSTALL, [](const SeenBox& box) {
        return box.icon == QMessageBox::Question ? QMessageBox::Yes : QMessageBox::Ok;
    });

    EXPECT_TRUE(onWorker) << "the operation runs off the user-interface thread";
    EXPECT_EQ(seenHost, &host);
    EXPECT_EQ(answered, 1);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("设备上没有备份，是否继续安装？"));
    EXPECT_EQ(boxes[0].icon, QMessageBox::Question);
    EXPECT_EQ(boxes[0].caption, MessageBoxCaption());
    // Describe sorts the labels, and 否 (U+5426) comes before 是 (U+662F).
    EXPECT_EQ(boxes[0].buttons, (QStringList{QStringLiteral("否(N)"), QStringLiteral("是(Y)")}));
    EXPECT_EQ(boxes[1].text, QStringLiteral("安装成功"));
    EXPECT_EQ(boxes[1].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes[1].buttons, QStringList{QStringLiteral("确定")});
    EXPECT_FALSE(boxes[0].offersMaximize);
    EXPECT_FALSE(boxes[1].offersMaximize);
    EXPECT_TRUE(sawProgress);
    EXPECT_TRUE(buttonsOffWhileRunning);
    // The other half of buttonsOffWhileRunning: the buttons must be usable again after the end.
    EXPECT_TRUE(Button(IDC_INSTALL)->isEnabled() && Button(IDC_BACKUP)->isEnabled() &&
                Button(IDC_RESTORE)->isEnabled());
    EXPECT_FALSE(panel.IsOperationRunning());
    EXPECT_TRUE(panel.isVisible());
}

TEST_F(OperationsTest, EachButtonRunsItsOperationAndNoIsAnswered)
{
    std::vector<std::string> ran;
    auto scripted = [&](const char* name) {
        // The name is captured by copy because the factory's parameter is gone when the operation
        // runs.
        return [&ran, name](CPackageHolder*, IOperationUi& ui) {
            ran.push_back(name);
            // A no yields Declined, after which no further box may come: three operations, three
            // boxes in all.
            return ui.Ask(QString::fromUtf8(name)) ? OperationResult::Succeeded : OperationResult::Declined;
        };
    };
    panel.SetOperations(scripted("install"), scripted("backup"), scripted("restore"));
    for (int id : {IDC_INSTALL, IDC_BACKUP, IDC_RESTORE}) {
        ClickAnswering(id, [](const SeenBox&) { return QMessageBox::No; });
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"install", "backup", "restore"}));
    ASSERT_EQ(boxes.size(), 3u);
    // The list grows over all three clicks, so index 2 is the last operation's question.
    EXPECT_EQ(boxes[2].text, QStringLiteral("restore"));
}

// A player on the keyboard: the operation started with Space on its button, the focus is back on that button when
// it has ended (not on the credits link the disabled buttons passed it to), so Return runs it again.
TEST_F(OperationsTest, FocusReturnsToTheButtonThatStartedTheOperation)
{
    QList<QUrl> opened;
    // Records a link instead of opening it, so a key press that lands on the credits link is
    // noticed at the end.
    panel.SetLinkOpener([&](const QUrl& url) { opened.append(url); });
    panel.FillFromConfig(host.m_pPackage);
    std::vector<int> ran;
    auto scripted = [&](int id) {
        return [&ran, id](CPackageHolder*, IOperationUi& ui) {
            ran.push_back(id);
            ui.Tell(QStringLiteral("done"));
            return OperationResult::Succeeded;
        };
    };
    panel.SetOperations(scripted(IDC_INSTALL), scripted(IDC_BACKUP), scripted(IDC_RESTORE));
    const auto ok = [](const SeenBox&) { return QMessageBox::Ok; };
    for (int id : {IDC_INSTALL, IDC_BACKUP, IDC_RESTORE}) {
        SCOPED_TRACE(id);
        ran.clear();
        Button(id)->setFocus(Qt::TabFocusReason);
        RunAnswering([&] { QTest::keyClick(Button(id), Qt::Key_Space); }, ok);
        // Waits, as the focus may come back only after further events.
        EXPECT_TRUE(WaitUntil([&] { return panel.focusWidget() == Button(id); }))
            << "focus on " << (panel.focusWidget() != nullptr ? panel.focusWidget()->objectName().toStdString() : "");
        // Sent to whatever holds the focus rather than to the button itself: with the focus
        // elsewhere, the second run would be missing from the list.
        RunAnswering([&] { QTest::keyClick(panel.focusWidget(), Qt::Key_Return); }, ok);
        EXPECT_EQ(ran, (std::vector<int>{id, id}));
    }
    EXPECT_TRUE(opened.isEmpty());
}

// Closing is asked for twice while the worker is held: the window must stay open through both
// requests and close only after the operation has ended.
TEST_F(OperationsTest, ClosingDuringAnOperationWaitsForItsEnd)
{
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    panel.SetOperations(
        [&](CPackageHolder*, IOperationUi& ui) {
            ui.Progress({0, 1, 0, 10, QStringLiteral("Documents/a")});
            // Keeps the operation running until the timer callback below has made its
            // observations.
            while (!release.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ui.Tell(QStringLiteral("安装成功"));
            finished = true;
            return OperationResult::Succeeded;
        },
        nullptr,
        nullptr);

    bool visibleAfterClose = false;
    bool noteShown = false;
    // Must be queued before the click, because the click does not return until the operation ends,
    // and the operation waits for the release set here.
    QTimer::singleShot(0, &panel, [&] {
        WaitUntil([&] { return Progress() != nullptr && Progress()->isVisible(); });
        Progress()->reject(); // Escape or the close box of the progress dialog
        panel.reject();       // and the window's own close
        // Lets a close that was merely queued take effect before visibility is read.
        QCoreApplication::processEvents();
        visibleAfterClose = panel.isVisible();
        noteShown = Progress()->IsClosingNoteShown();
        // Set last, because from here on the worker may finish and the dialog and the window may
        // go.
        release = true;
    });
    ClickAnswering(IDC_INSTALL, [](const SeenBox&) { return QMessageBox::Ok; });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("安装成功"));
    EXPECT_TRUE(visibleAfterClose) << "the window stays while the operation runs";
    EXPECT_TRUE(noteShown);
    EXPECT_TRUE(finished);
    EXPECT_FALSE(panel.isVisible()) << "and closes once it has ended";
    EXPECT_EQ(panel.result(), QDialog::Rejected);
}

// The bar is full only once every file is done: a file cut after all its bytes went out, or one whose bytes the
// device did not confirm, leaves it short of the end.
TEST(ProgressDialogTest, BarIsFullOnlyWhenEveryFileIsDone)
{
    CProgressDlg dialog(QStringLiteral("正在安装存档…"), nullptr);
    auto* bar = dialog.findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    // Sizes are shown in units of 1024 with one decimal: 3000 gives 2.9 and 2048 gives 2.0. The
    // second row has all 3000 bytes but 4 of 5 files and must not be full; the last row has no
    // totals, and its empty text means the label is not checked.
    const struct
    {
        OperationProgress progress;
        bool full;
        QString bytes;
    } cases[] = {
        {{5, 5, 3000, 3000, QString()}, true, QStringLiteral("数据：2.9 kB / 2.9 kB")},
        {{4, 5, 3000, 3000, QStringLiteral("Documents/b")}, false, QStringLiteral("数据：2.9 kB / 2.9 kB")},
        {{4, 5, 2048, 3000, QString()}, false, QStringLiteral("数据：2.0 kB / 2.9 kB")},
        {{0, 0, 0, 0, QString()}, false, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress.filesDone);
        dialog.ShowProgress(c.progress);
        // A range of 0 to 0 is Qt's busy indicator; without the first test its value could equal
        // its maximum and pass for a full bar.
        EXPECT_EQ(bar->maximum() > 0 && bar->value() == bar->maximum(), c.full);
        if (!c.bytes.isEmpty()) {
            EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("bytes"))->text(), c.bytes);
        }
    }
}

// The join below blocks the user-interface thread, so an answer that needed this thread would hang
// the test; a closed queue has to turn Ask into a no and let Tell return.
TEST(OperationUiTest, ClosedQueueAnswersNoAndDoesNotBlock)
{
    auto queue = CUiQueue::Create();
    CProgressDlg dialog(QStringLiteral("x"), nullptr);
    CWindowOperationUi ui(queue, &dialog);
    queue->Close();
    std::atomic<int> answer{-1};
    std::thread worker([&] {
        ui.Tell(QStringLiteral("无人看到"));
        answer = ui.Ask(QStringLiteral("无人回答")) ? 1 : 0;
    });
    worker.join();
    EXPECT_EQ(answer, 0);
}

// This thread handles no events while it waits, so the question stays queued and Close has to wake
// the worker with a no.
TEST(OperationUiTest, BoxDroppedByACloseReleasesTheWaitingWorker)
{
    auto queue = CUiQueue::Create();
    CProgressDlg dialog(QStringLiteral("x"), nullptr);
    CWindowOperationUi ui(queue, &dialog);
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = ui.Ask(QStringLiteral("问题")) ? 1 : 0; });
    // The question is queued but never shown: the receiver closes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Close must come only once the question is in the queue; otherwise this would repeat the case
    // of a queue closed beforehand.
    while (queue->PendingCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(queue->PendingCount(), 1u);
    queue->Close();
    // Would hang if Close dropped the task without releasing the worker waiting on it.
    worker.join();
    EXPECT_EQ(answer, 0);
}

TEST(UiQueueTest, TasksRunInOrderOnTheUserInterfaceThreadAndNotAfterClose)
{
    auto queue = CUiQueue::Create();
    std::vector<int> order;
    std::vector<bool> onUiThread;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            queue->Post([&, i] {
                order.push_back(i);
                onUiThread.push_back(QThread::currentThread() == qApp->thread());
            });
        }
    });
    // Joined before events are handled, so all 100 tasks are queued when the first one runs. The
    // tasks are expected on this thread, hence vectors without a lock.
    poster.join();
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 100; }));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    EXPECT_EQ(std::count(onUiThread.begin(), onUiThread.end(), true), 100);

    bool ran = false;
    // Closes the queue from inside a task, with the next task already waiting behind it.
    queue->Post([&] { queue->Close(); });
    queue->Post([&] { ran = true; });
    WaitUntil([&] { return queue->IsClosed(); });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran) << "a task queued behind the close is dropped";
    // Post reports false once the queue is closed, and the task is not kept.
    EXPECT_FALSE(queue->Post([&] { ran = true; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// A task that spins a nested event loop (as every message box does) must not let a task posted during that loop
// overtake one posted before it: the wake-ups handled inside the loop run the queue from its front.
TEST(UiQueueTest, TaskPostedDuringANestedLoopRunsAfterTheOlderOnes)
{
    auto queue = CUiQueue::Create();
    std::vector<QString> order;
    // This post and the two after it are made before any event is handled, so the queue holds
    // box-start, S1 and S3 when the first task begins.
    queue->Post([&] {
        order.push_back(QStringLiteral("box-start"));
        // Posted from another thread while the "box" is up, as an operation's next report would be.
        std::thread([&] { queue->Post([&] { order.push_back(QStringLiteral("S2")); }); }).join();
        // S2 is now queued behind S1 and S3; this loop stands for a box's own and has to run all
        // three before it quits.
        QEventLoop loop;
        QElapsedTimer clock;
        clock.start();
        QTimer poll;
        poll.setInterval(1);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            // The time limit ends the loop even if S2 never runs, so a failure shows up as a wrong
            // order instead of a hang.
            if (std::count(order.begin(), order.end(), QStringLiteral("S2")) > 0 || clock.elapsed() > 20000) {
                loop.quit();
            }
        });
        poll.start();
        loop.exec();
        order.push_back(QStringLiteral("box-end"));
    });
    queue->Post([&] { order.push_back(QStringLiteral("S1")); });
    queue->Post([&] { order.push_back(QStringLiteral("S3")); });
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 5; })) << order.size();
    // S1 and S3 run inside the nested loop ahead of S2, and box-end comes last because the first
    // task stays on the stack until that loop quits.
    const std::vector<QString> expected = {QStringLiteral("box-start"),
                                           QStringLiteral("S1"),
                                           QStringLiteral("S3"),
                                           QStringLiteral("S2"),
                                           QStringLiteral("box-end")};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(queue->PendingCount(), 0u);
}

} // namespace
