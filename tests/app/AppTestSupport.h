// Shared pieces of the window tests: a host filled from an AreaMsg text and a few package entries, and waiting
// for (and answering) the modal boxes the window shows.
#pragma once

#include "app/CTarrowDlg.h"
#include "app/CVERDA.h"
#include "app/MessageBoxes.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QString>

#include <functional>
#include <ostream>
#include <utility>
#include <vector>

// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace apptest {

// A complete configuration; icon "icon.png", save archive "com.example.game".
QByteArray FullAreaMsg();

// A PNG of the given size and colour.
QByteArray Png(int width, int height, Qt::GlobalColor color);

// Sets the host's configuration from areaMsg and its package table from entries (path, bytes).
void FillHost(CTarrowDlg& host, const QByteArray& areaMsg, const std::vector<std::pair<QString, QByteArray>>& entries);

// Processes events until done() or the time limit; true when done() became true.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

// What a box looked like when it was answered.
struct SeenBox
{
    QString caption;
    QString text;
    int icon = 0;
    QStringList buttons;
    bool offersMaximize = false; // its window flags (the widget's or its native window's) ask for a maximize button
};

// Whether a top-level widget's flags, or its native window's, ask for a maximize button.
bool OffersMaximize(const QWidget* window);

// The message box shown now as the active modal widget, or null.
QMessageBox* ActiveMessageBox();
SeenBox Describe(QMessageBox* box);

} // namespace apptest
