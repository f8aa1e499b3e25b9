/*
 * Both boxes live on the stack and run with exec, which nests an event loop: the caller waits for
 * the answer while the thread's other events, posted work among them, still get handled.
 */
#include "app/MessageBoxes.h"

#include "app/WindowHints.h"
#include "package/SavePackage.h"

#include <QMessageBox>

QString MessageBoxCaption()
{
    return PackageSourceName();
}

void ShowMessageBox(const QString& text, QWidget* parent)
{
    QMessageBox box(QMessageBox::Warning, MessageBoxCaption(), text, QMessageBox::Ok, parent);
    PrepareMessageBox(box);
    box.exec();
}

bool AskYesNo(const QString& question, QWidget* parent)
{
    QMessageBox box(QMessageBox::Question, MessageBoxCaption(), question, QMessageBox::Yes | QMessageBox::No, parent);
    PrepareMessageBox(box);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}
