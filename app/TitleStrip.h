// The program's own title strip. On Wayland the window system's title bar is drawn by Qt's decoration, which
// offers a maximize button whatever a window asks for; there the panel and every box are frameless windows that
// carry this strip instead: the window's icon and caption, a minimize control for windows of their own (the
// panel), a close control when the window asks for a close box, and never a maximize control. Dragging the strip
// moves the window through the window system. A thin frame in the style's colours surrounds the window.
//
// The controls take no keyboard focus (the window's tab order stays as it is). The close control closes the
// window as the window system's close box does (the same close event), so a window's close rules apply to it
// unchanged; the minimize control minimizes the window.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <optional>

// Whether windows prepared from now on carry the strip: on the Wayland platform, unless a test chose.
bool OwnTitleStripsInUse();
// Tests: strips on any platform (true), none (false), or as the platform decides (nothing).
void UseOwnTitleStrips(std::optional<bool> on);

// When strips are in use: makes the top-level window frameless and gives it the strip and the frame. Call it
// once the window's flags are set and its controls are placed: a window without a layout has its controls moved
// below the strip and its size grown by the strip and the frame; a window with a layout keeps them clear through
// its contents margins. Does nothing otherwise or a second time.
void AddOwnTitleStrip(QWidget* window);

// The strip of a window, or null.
class CTitleStrip;
CTitleStrip* OwnTitleStrip(const QWidget* window);

// A control of the strip: a glyph drawn in the palette's colours.
class CTitleStripButton : public QAbstractButton
{
    Q_OBJECT

public:
    enum Kind
    {
        Minimize,
        Close,
    };
    CTitleStripButton(Kind kind, QWidget* parent);

    Kind ButtonKind() const { return m_kind; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Kind m_kind;
    bool m_hovered = false;
};

class CTitleStrip : public QWidget
{
    Q_OBJECT

public:
    explicit CTitleStrip(QWidget* window);

    // The strip's height and the frame's width, in device-independent pixels.
    int StripHeight() const;
    static int FrameWidth() { return 1; }
    // The controls it offers, from left to right.
    QList<CTitleStripButton*> Buttons() const;
    // The window flags the window asked for before it became frameless (its title-bar hints).
    Qt::WindowFlags AskedFlags() const { return m_askedFlags; }
    // True while the strip moves the window itself (where the window system cannot be asked to).
    bool IsMovingByItself() const { return m_moving; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PlaceInWindow();
    void PaintFrame();

    QPointer<QWidget> m_window;
    Qt::WindowFlags m_askedFlags;
    bool m_moving = false;
    QPoint m_grab; // where the strip was grabbed, relative to the window's frame
};
