#include "app/CMyDialogEx.h"

#include <QKeyEvent>

CMyDialogEx::CMyDialogEx(QWidget* parent) : QDialog(parent) {}

void CMyDialogEx::reject()
{
    if (m_escapeHeld) {
        return; // the Escape key never closes this dialog
    }
    QDialog::reject();
}

void CMyDialogEx::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        m_escapeHeld = true;
    }
    QDialog::keyPressEvent(event);
}

void CMyDialogEx::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && !event->isAutoRepeat()) {
        m_escapeHeld = false;
    }
    QDialog::keyReleaseEvent(event);
}

void CMyDialogEx::focusOutEvent(QFocusEvent* event)
{
    m_escapeHeld = false; // the release may go to another window
    QDialog::focusOutEvent(event);
}
