// The title bars of the program's windows: caption and close box, never a maximize button. On Wayland, where
// Qt's own decoration would draw a maximize button whatever the window asks for, the windows carry the program's
// own title strip instead (TitleStrip.h). The panel and every box have a fixed size; a window manager that
// maximizes one anyway (a title-bar double click, a keyboard shortcut) gets it back at its own size at once.
#pragma once

#include <Qt>

class QMessageBox;
class QWidget;

// The main panel: an ordinary top-level window (a taskbar entry of its own) with caption and close box only.
Qt::WindowFlags PanelWindowFlags();
// Message boxes and the progress dialog: a dialog with caption and close box only.
Qt::WindowFlags BoxWindowFlags();

// Returns the window to its normal state whenever it becomes maximized. On Wayland it also leaves the window's
// maximum size open: a compositor that maximizes a window ends a client that then keeps a smaller size (weston
// does so with a protocol error), so the window takes the size it is given for that moment.
void KeepUnmaximized(QWidget* window);

// A message box of the program: the box's window flags, KeepUnmaximized and, on Wayland, its own title strip.
void PrepareMessageBox(QMessageBox& box);
