/*
 * Gives a window a title bar and a frame drawn by the program, by default on Wayland.
 * AddOwnTitleStrip makes the window frameless and makes room for the strip, a direct child that is
 * found again by its object name. The strip filters the window's events to follow its size, title,
 * icon and activation. Its buttons minimize or close the window, and dragging the strip moves it,
 * through the window system where that agrees to do so.
 */
#include "app/TitleStrip.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

namespace {

// Empty means that the platform decides; a value overrides it for strips added from then on.
std::optional<bool>& ChosenByTest()
{
    static std::optional<bool> chosen;
    return chosen;
}

// A colour between two of the palette, so that it suits light and dark themes alike.
QColor Blend(const QColor& from, const QColor& to, qreal share)
{
    // A share of 0 gives from and 1 gives to: a quarter of the way from red 0.2 to red 1.0 is 0.4.
    return QColor::fromRgbF(static_cast<float>(from.redF() + (to.redF() - from.redF()) * share),
                            static_cast<float>(from.greenF() + (to.greenF() - from.greenF()) * share),
                            static_cast<float>(from.blueF() + (to.blueF() - from.blueF()) * share));
}

constexpr char kStripName[] = "titleStrip";

} // namespace

bool OwnTitleStripsInUse()
{
    if (ChosenByTest().has_value()) {
        return *ChosenByTest();
    }
    // Compared by prefix because Qt has more than one Wayland platform name, such as wayland-egl.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void UseOwnTitleStrips(std::optional<bool> on)
{
    ChosenByTest() = on;
}

CTitleStrip* OwnTitleStrip(const QWidget* window)
{
    return window != nullptr ? window->findChild<CTitleStrip*>(QLatin1String(kStripName), Qt::FindDirectChildrenOnly)
                             : nullptr;
}

void AddOwnTitleStrip(QWidget* window)
{
    // Only top-level windows get a strip, and a second call for the same window changes nothing,
    // so its margins or controls are not shifted twice.
    if (window == nullptr || !window->isWindow() || !OwnTitleStripsInUse() || OwnTitleStrip(window) != nullptr) {
        return;
    }
    // Listed before the strip exists, so that the strip is not moved down along with the controls.
    const QList<QWidget*> controls = window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    auto* strip = new CTitleStrip(window); // reads the controls the window asks for from its flags
    // Qt keeps no window frameless that asks for a title or a title-bar button: those hints go, the strip has them.
    constexpr Qt::WindowFlags kTitleBarHints =
        Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
        Qt::WindowCloseButtonHint | Qt::WindowContextHelpButtonHint | Qt::WindowFullscreenButtonHint;
    // setWindowFlags hides a window that is already visible, so the strip is best added before the
    // window is first shown.
    window->setWindowFlags((window->windowFlags() & ~kTitleBarHints) | Qt::FramelessWindowHint);
    const int frame = CTitleStrip::FrameWidth();
    // With a frame of 1 and a strip 26 high the margins are 1 left, 27 top, 1 right and 1 bottom.
    const QMargins margins(frame, frame + strip->StripHeight(), frame, frame);
    if (window->layout() != nullptr) {
        const QMargins own = window->contentsMargins();
        window->setContentsMargins(own + margins);
    } else {
        // Without a layout the controls have fixed positions, so each is shifted by hand. Child
        // windows are passed over: their position is not relative to this window's area.
        for (QWidget* control : controls) {
            if (!control->isWindow()) {
                control->move(control->pos() + QPoint(margins.left(), margins.top()));
            }
        }
        const QSize grown = window->size().grownBy(margins);
        // Equal limits mean a fixed size, which a plain resize could not exceed; setFixedSize
        // raises both limits along with the size.
        if (window->minimumSize() == window->maximumSize()) {
            window->setFixedSize(grown);
        } else {
            window->resize(grown);
        }
    }
    strip->show();
}

CTitleStripButton::CTitleStripButton(Kind kind, QWidget* parent) : QAbstractButton(parent), m_kind(kind)
{
    // Keeps a click or the Tab key from taking the focus away from the window's controls.
    setFocusPolicy(Qt::NoFocus);
    const QString name = kind == Close ? QStringLiteral("关闭") : QStringLiteral("最小化");
    setObjectName(kind == Close ? QStringLiteral("titleClose") : QStringLiteral("titleMinimize"));
    setText(name);
    setAccessibleName(name);
    setToolTip(name);
}

QSize CTitleStripButton::sizeHint() const
{
    // A font 16 pixels high gives a button 22 high and 33 wide.
    const int height = fontMetrics().height() + 6;
    return QSize(height * 3 / 2, height);
}

void CTitleStripButton::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CTitleStripButton::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CTitleStripButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    const QColor text = colours.color(isActiveWindow() ? QPalette::Active : QPalette::Inactive, QPalette::WindowText);
    const QColor window = colours.color(QPalette::Window);
    if (isDown() || m_hovered) {
        // The close button turns red, darker while pressed; the other one mixes some text colour
        // into the window colour, more when pressed than when hovered.
        QColor back = m_kind == Close ? QColor(0xc4, 0x2b, 0x1c) : Blend(window, text, isDown() ? 0.28 : 0.16);
        if (m_kind == Close && isDown()) {
            back = back.darker(120);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(back);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
    }
    const QColor glyph = m_kind == Close && (isDown() || m_hovered) ? QColor(Qt::white) : text;
    // The glyph scales with the button: a height of 22 gives a side of 8.8 and a pen about 1.26
    // wide. The lower limits keep it visible on small buttons.
    const qreal side = qMax<qreal>(6, height() * 0.4);
    const QRectF box(QPointF(width() / 2.0 - side / 2, height() / 2.0 - side / 2), QSizeF(side, side));
    QPen pen(glyph, qMax<qreal>(1.2, side / 7));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    if (m_kind == Close) {
        painter.drawLine(box.topLeft(), box.bottomRight());
        painter.drawLine(box.topRight(), box.bottomLeft());
    } else {
        painter.drawLine(QPointF(box.left(), box.bottom() - pen.widthF() / 2),
                         QPointF(box.right(), box.bottom() - pen.widthF() / 2));
    }
}

CTitleStrip::CTitleStrip(QWidget* window) : QWidget(window), m_window(window), m_askedFlags(window->windowFlags())
{
    setObjectName(QLatin1String(kStripName));
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(window->windowTitle());
    // Holds because paintEvent fills the whole rectangle first; Qt then does not clear the
    // background beforehand.
    setAttribute(Qt::WA_OpaquePaintEvent);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 2, 0);
    row->setSpacing(0);
    row->addStretch(1);
    const Qt::WindowFlags flags = m_askedFlags;
    // A window of its own (with a taskbar entry to come back from) can be minimized; a box cannot.
    if (window->windowType() == Qt::Window) {
        auto* minimize = new CTitleStripButton(CTitleStripButton::Minimize, this);
        connect(minimize, &QAbstractButton::clicked, this, [this] {
            if (m_window != nullptr) {
                m_window->showMinimized();
            }
        });
        row->addWidget(minimize, 0, Qt::AlignVCenter);
    }
    if (flags & Qt::WindowCloseButtonHint) {
        auto* close = new CTitleStripButton(CTitleStripButton::Close, this);
        connect(close, &QAbstractButton::clicked, this, [this] {
            if (m_window == nullptr) {
                return;
            }
            // The close event the window system's close box gives the window.
            if (QWindow* handle = m_window->windowHandle()) {
                handle->close();
            } else {
                m_window->close();
            }
        });
        row->addWidget(close, 0, Qt::AlignVCenter);
    }
    // From here the strip follows the window through eventFilter; the call after it sets the first
    // position, without waiting for a resize.
    window->installEventFilter(this);
    PlaceInWindow();
}

int CTitleStrip::StripHeight() const
{
    // A font 16 pixels high gives 26; a small one still gets 24.
    return qMax(fontMetrics().height() + 10, 24);
}

QList<CTitleStripButton*> CTitleStrip::Buttons() const
{
    return findChildren<CTitleStripButton*>(Qt::FindDirectChildrenOnly);
}

void CTitleStrip::PlaceInWindow()
{
    if (m_window == nullptr) {
        return;
    }
    const int frame = FrameWidth();
    setGeometry(frame, frame, qMax(0, m_window->width() - 2 * frame), StripHeight());
    // Keeps the strip above sibling controls, which could otherwise cover it.
    raise();
}

bool CTitleStrip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Resize:
            PlaceInWindow();
            break;
        case QEvent::Paint:
            // The window may be painted on here because its own paint event is being delivered;
            // the filter runs before the window's paintEvent.
            PaintFrame(); // beneath the window's controls, which keep clear of it
            break;
        case QEvent::WindowTitleChange:
            setAccessibleName(m_window->windowTitle());
            update();
            break;
        case QEvent::WindowIconChange:
        case QEvent::ActivationChange: // the window's: its children see only WindowActivate and WindowDeactivate
            update();
            for (CTitleStripButton* button : Buttons()) {
                button->update();
            }
            break;
        default:
            break;
        }
    }
    // The events are only observed: returning false lets the window handle them as usual.
    return false;
}

void CTitleStrip::PaintFrame()
{
    QPainter painter(m_window);
    const QPalette& colours = m_window->palette();
    QPen pen(Blend(colours.color(QPalette::Window), colours.color(QPalette::WindowText), 0.5), FrameWidth());
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so moving the rectangle in by half the pen's width keeps the
    // whole stroke inside the window.
    const qreal half = FrameWidth() / 2.0;
    painter.drawRect(QRectF(m_window->rect()).adjusted(half, half, -half, -half));
}

void CTitleStrip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPalette& colours = palette();
    const bool active = isActiveWindow();
    const QColor window = colours.color(QPalette::Window);
    const QColor text = colours.color(active ? QPalette::Active : QPalette::Inactive, QPalette::WindowText);
    painter.fillRect(rect(), Blend(window, text, active ? 0.09 : 0.04));
    painter.setPen(Blend(window, text, 0.25));
    painter.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));

    int left = 8;
    if (m_window != nullptr) {
        const QIcon icon = m_window->windowIcon();
        const int side = qMin(16, height() - 6);
        if (!icon.isNull()) {
            icon.paint(&painter, QRect(left, (height() - side) / 2, side, side));
            left += side + 6;
        }
    }
    // The title ends 4 pixels before the leftmost button, or 8 pixels from the edge when there are
    // none.
    int right = width() - 8;
    for (const CTitleStripButton* button : Buttons()) {
        right = qMin(right, button->x() - 4);
    }
    QFont font = this->font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(active ? text : Blend(window, text, 0.6));
    const QRect room(left, 0, qMax(0, right - left), height());
    const QString caption = m_window != nullptr ? m_window->windowTitle() : QString();
    painter.drawText(
        room, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(font).elidedText(caption, Qt::ElideRight, room.width()));
}

void CTitleStrip::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_window == nullptr) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // The window system moves the window (on Wayland only it can); elsewhere the strip moves it itself.
    QWindow* handle = m_window->windowHandle();
    // Once the system has taken over the move, m_moving stays false and mouseMoveEvent leaves the
    // window alone.
    if (handle != nullptr && handle->startSystemMove()) {
        return;
    }
    m_moving = true;
    // The pointer's offset from the window's corner: a press at (500, 300) on a window at (400,
    // 290) stores (100, 10), and a move to (520, 310) then puts the window at (420, 300).
    m_grab = event->globalPosition().toPoint() - m_window->frameGeometry().topLeft();
}

void CTitleStrip::mouseMoveEvent(QMouseEvent* event)
{
    // The button is checked as well, so a release that did not arrive here cannot leave the window
    // following the pointer.
    if (m_moving && m_window != nullptr && (event->buttons() & Qt::LeftButton)) {
        m_window->move(event->globalPosition().toPoint() - m_grab);
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void CTitleStrip::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_moving = false;
    }
    QWidget::mouseReleaseEvent(event);
}
