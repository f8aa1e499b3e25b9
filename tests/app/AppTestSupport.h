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
    bool offersMaximize = false; // its window flags or its own title strip offer a maximize button
    QStringList titleControls;   // the controls of its own title strip (none without one)
};

// Whether a top-level widget offers a maximize button: its flags, or its native window's, ask for one, or an
// accessible control of it is named so.
bool OffersMaximize(const QWidget* window);
// Whether a top-level widget offers a close box: its flags ask for one, or its own title strip has a close control.
bool OffersClose(const QWidget* window);
// The accessible names of the controls of a window's own title strip, left to right (empty without a strip), as
// the accessibility tree shows them.
QStringList TitleStripControls(const QWidget* window);

// The message box shown now as the active modal widget, or null.
QMessageBox* ActiveMessageBox();
SeenBox Describe(QMessageBox* box);

} // namespace apptest
