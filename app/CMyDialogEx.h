// The dialog base of the hidden host: a cancel request made while the Escape key is held down does not end it;
// its close box and cancel button do.
#pragma once

#include <QDialog>

class CMyDialogEx : public QDialog
{
    Q_OBJECT

public:
    explicit CMyDialogEx(QWidget* parent = nullptr);

    void reject() override;
    // True while the Escape key is down on this dialog (between its press and its release).
    bool IsEscapeHeld() const { return m_escapeHeld; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool m_escapeHeld = false;
};
