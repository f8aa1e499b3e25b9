#include "app/WindowHints.h"

#include "app/TitleStrip.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace {

bool OnWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Watches one window: back to the normal state after a maximize; on Wayland no maximum size once it is shown (a
// message box fixes its size as it is shown, so the size is opened after that).
class CUnmaximizer : public QObject
{
public:
    explicit CUnmaximizer(QWidget* window) : QObject(window), m_window(window) { window->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window) {
            return false;
        }
        switch (event->type()) {
        case QEvent::Show:
            if (OnWayland()) {
                QTimer::singleShot(0, this, [this] {
                    if (m_window != nullptr) {
                        m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
                    }
                });
            }
            break;
        case QEvent::WindowStateChange:
            if (m_window->windowState() & Qt::WindowMaximized) {
                QTimer::singleShot(0, this, [this] {
                    if (m_window != nullptr && (m_window->windowState() & Qt::WindowMaximized)) {
                        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMaximized);
                    }
                });
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
};

} // namespace

Qt::WindowFlags PanelWindowFlags()
{
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowCloseButtonHint;
}

Qt::WindowFlags BoxWindowFlags()
{
    return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowCloseButtonHint;
}

void KeepUnmaximized(QWidget* window)
{
    static const char kWatched[] = "corvaneKeepUnmaximized";
    if (window != nullptr && !window->property(kWatched).toBool()) {
        window->setProperty(kWatched, true);
        new CUnmaximizer(window);
    }
}

void PrepareMessageBox(QMessageBox& box)
{
    box.setWindowFlags(BoxWindowFlags());
    KeepUnmaximized(&box);
    AddOwnTitleStrip(&box);
}
