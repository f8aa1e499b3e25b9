/*
 * Carries a worker thread's progress figures, texts and questions to the user-interface thread
 * through the queue. A box makes the worker wait on a shared reply until the posted task has been
 * destroyed; progress does not wait, and keeps one pending update that reads the newest figures
 * when it runs. The dialog runs an event loop of its own that Finish ends, while attempts to close
 * it only emit a signal.
 */
#include "app/OperationWindow.h"

#include "app/MessageBoxes.h"
#include "app/TitleStrip.h"
#include "app/WindowHints.h"

#include <QEventLoop>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

QString DataSize(std::int64_t bytes)
{
    return QLocale(QLocale::Chinese, QLocale::China).formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

// What a waiting worker shares with the box shown for it. The box's task holds a CBoxDone: when the task is
// destroyed, run or dropped, the worker is released (a dropped box answers No).
struct CBoxReply
{
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool answer = false;
};

struct CBoxDone
{
    explicit CBoxDone(std::shared_ptr<CBoxReply> reply) : reply(std::move(reply)) {}
    ~CBoxDone()
    {
        // Setting the flag under the lock keeps the worker from testing it, finding it false and
        // then missing the notification.
        std::lock_guard guard(reply->lock);
        reply->done = true;
        reply->changed.notify_all();
    }
    // A copy would release the worker as soon as the first of the two was destroyed, perhaps
    // before the box was answered.
    CBoxDone(const CBoxDone&) = delete;
    CBoxDone& operator=(const CBoxDone&) = delete;

    std::shared_ptr<CBoxReply> reply;
};

} // namespace

CProgressDlg::CProgressDlg(const QString& title, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("progress"));
    setWindowTitle(title);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    KeepUnmaximized(this);
    setModal(true);

    m_title = new QLabel(title, this);
    m_files = new QLabel(this);
    m_files->setObjectName(QStringLiteral("files"));
    m_bytes = new QLabel(this);
    m_bytes->setObjectName(QStringLiteral("bytes"));
    m_path = new QLabel(this);
    m_path->setObjectName(QStringLiteral("path"));
    m_path->setTextFormat(Qt::PlainText);
    m_path->setMinimumWidth(360);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 0); // busy until the first figures arrive
    m_bar->setTextVisible(false);
    m_note = new QLabel(QStringLiteral("操作完成后窗口将关闭，请稍候。"), this);
    m_note->setObjectName(QStringLiteral("note"));
    m_note->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_title);
    layout->addWidget(m_bar);
    layout->addWidget(m_files);
    layout->addWidget(m_bytes);
    layout->addWidget(m_path);
    layout->addWidget(m_note);
    // Comes after the layout is set, because the strip makes room through the contents margins
    // when there is a layout and moves the children otherwise.
    AddOwnTitleStrip(this);
}

void CProgressDlg::ShowProgress(const OperationProgress& progress)
{
    m_files->setText(QStringLiteral("文件：%1 / %2").arg(progress.filesDone).arg(progress.filesTotal));
    m_bytes->setText(QStringLiteral("数据：%1 / %2").arg(DataSize(progress.bytesDone), DataSize(progress.bytesTotal)));
    // Cut to the label's present width, so a long path does not widen the dialog.
    const QString path = m_path->fontMetrics().elidedText(progress.currentPath, Qt::ElideMiddle, m_path->width());
    m_path->setText(path);
    m_path->setToolTip(progress.currentPath);
    constexpr int kSteps = 1000;
    int value = 0;
    // Bytes drive the bar when their total is known, else files do: 300 of 1200 bytes gives step
    // 250. With neither total the bar keeps its state.
    if (progress.bytesTotal > 0) {
        value = static_cast<int>(std::min<std::int64_t>(kSteps, progress.bytesDone * kSteps / progress.bytesTotal));
    } else if (progress.filesTotal > 0) {
        value = std::min(kSteps, progress.filesDone * kSteps / progress.filesTotal);
    } else {
        return;
    }
    if (progress.filesDone < progress.filesTotal) {
        value = std::min(value, kSteps - 1); // full only once every file is done
    }
    m_bar->setRange(0, kSteps);
    m_bar->setValue(value);
}

void CProgressDlg::ShowClosingNote()
{
    m_note->show();
}

bool CProgressDlg::IsClosingNoteShown() const
{
    return !m_note->isHidden();
}

void CProgressDlg::RunUntilFinished()
{
    setModal(true);
    show();
    // If Finish came first there was no loop to quit, and starting one now would wait for a call
    // that has already happened.
    if (!m_finished) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec(QEventLoop::DialogExec);
        m_loop = nullptr;
    }
    hide();
}

void CProgressDlg::Finish()
{
    m_finished = true;
    if (m_loop != nullptr) {
        m_loop->quit();
    }
}

void CProgressDlg::done(int result)
{
    // Only Finish ends the dialog: Escape and the close box ask for the window to close after the operation (a
    // transfer is never cut), and Return does nothing.
    if (result == Rejected) {
        emit closeRequested();
    }
}

CWindowOperationUi::CWindowOperationUi(std::shared_ptr<CUiQueue> queue, CProgressDlg* dialog)
    : m_queue(std::move(queue)), m_dialog(dialog)
{}

// Must not be called on the user-interface thread: the wait would block the thread that has to run
// the task.
bool CWindowOperationUi::ShowBoxAndWait(const QString& text, bool question)
{
    auto reply = std::make_shared<CBoxReply>();
    auto done = std::make_shared<CBoxDone>(reply);
    CProgressDlg* parent = m_dialog;
    m_queue->Post([done, parent, text, question] {
        bool answer = false;
        if (question) {
            answer = AskYesNo(text, parent);
        } else {
            ShowMessageBox(text, parent);
        }
        // The guard ends with the body, before the captured CBoxDone is destroyed and takes the
        // same lock; so the answer is in place when done turns true.
        std::lock_guard guard(done->reply->lock);
        done->reply->answer = answer;
    });
    // If the worker kept its own reference, the destructor could not run and the wait below would
    // not end.
    done.reset(); // from here the task alone holds it
    std::unique_lock lock(reply->lock);
    reply->changed.wait(lock, [&] { return reply->done; });
    return reply->answer;
}

void CWindowOperationUi::Tell(const QString& text)
{
    ShowBoxAndWait(text, false);
}

bool CWindowOperationUi::Ask(const QString& question)
{
    return ShowBoxAndWait(question, true);
}

void CWindowOperationUi::Progress(const OperationProgress& progress)
{
    {
        std::lock_guard lock(m_progressLock);
        m_latest = progress;
        if (m_progressPosted) {
            return; // the queued update will show these figures
        }
        m_progressPosted = true;
    }
    m_queue->Post([this] {
        OperationProgress latest;
        {
            std::lock_guard lock(m_progressLock);
            latest = m_latest;
            // Cleared under the same lock as the copy, so figures that arrive later post a new
            // update and are not lost.
            m_progressPosted = false;
        }
        m_dialog->ShowProgress(latest);
    });
}
