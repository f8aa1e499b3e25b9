// The program's message boxes: an OK box with a text, and a Yes/No question. Every box has the program's caption and
// the window flags of its boxes (WindowHints.h).
#pragma once

#include <QString>

class QWidget;

// The copy's base name (the running program, or the copy it opened): the caption of every box the program shows.
QString MessageBoxCaption();

// Shows text in a warning box with OK and waits until it is closed (OK or Escape).
void ShowMessageBox(const QString& text, QWidget* parent = nullptr);

// Asks question in a box with Yes (the default) and No (also Escape); true for Yes.
bool AskYesNo(const QString& question, QWidget* parent = nullptr);
