#include "app/MessageBoxes.h"

#include "app/WindowHints.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

QString MessageBoxCaption()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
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
