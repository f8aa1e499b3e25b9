// What the window shows while a save operation runs on its worker thread: the modal progress dialog, and the
// operation's texts and questions as message boxes on the user-interface thread while the worker waits.
#pragma once

#include "app/UiQueue.h"
#include "ops/OperationUi.h"

#include <QDialog>

#include <condition_variable>
#include <memory>
#include <mutex>

class QEventLoop;
class QLabel;
class QProgressBar;

// Files and bytes done, the current path, and a note when the window waits for the operation before closing.
// Neither Escape, its close box nor Return can end it: only Finish() does. Its title is the operation's.
class CProgressDlg : public QDialog
{
    Q_OBJECT

public:
    CProgressDlg(const QString& title, QWidget* parent);

    void ShowProgress(const OperationProgress& progress);
    // Says that the window will close once the operation has ended.
    void ShowClosingNote();
    bool IsClosingNoteShown() const;
    // Shows the dialog modally until Finish() (at once when Finish came first).
    void RunUntilFinished();
    // Ends the dialog's modal run (the operation has ended).
    void Finish();

    void done(int result) override;

signals:
    // Escape or the close box: the person wants the window closed.
    void closeRequested();

private:
    QLabel* m_title = nullptr;
    QLabel* m_files = nullptr;
    QLabel* m_bytes = nullptr;
    QLabel* m_path = nullptr;
    QLabel* m_note = nullptr;
    QProgressBar* m_bar = nullptr;
    QEventLoop* m_loop = nullptr;
    bool m_finished = false;
};

// IOperationUi of the window. The operation calls it on its worker thread; Tell and Ask post a message box to
// the user-interface thread and wait for it to be closed; Progress hands the newest figures to the progress
// dialog (figures that arrive while the dialog is still behind are merged). When the queue has closed, Tell
// returns at once and Ask answers No.
class CWindowOperationUi : public IOperationUi
{
public:
    CWindowOperationUi(std::shared_ptr<CUiQueue> queue, CProgressDlg* dialog);

    void Tell(const QString& text) override;
    bool Ask(const QString& question) override;
    void Progress(const OperationProgress& progress) override;

private:
    // Shows a box on the user-interface thread and waits for its answer.
    bool ShowBoxAndWait(const QString& text, bool question);

    std::shared_ptr<CUiQueue> m_queue;
    CProgressDlg* m_dialog; // lives on the user-interface thread for the whole operation

    std::mutex m_progressLock;
    OperationProgress m_latest;
    bool m_progressPosted = false;
};
