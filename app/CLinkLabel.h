// A rich-text label that holds one link (the panel's credits line). Screen readers get it as a link, not as plain
// text: its accessible role is QAccessible::Link, its name the link's text, its description the address it opens,
// and its press action activates it. Return, Enter or Space activate it from the keyboard as a click does, and it
// stays a single tab stop. While it has the focus it shows the style's focus frame around its text.
#pragma once

#include <QLabel>
#include <QString>

class CLinkLabel : public QLabel
{
    Q_OBJECT

public:
    explicit CLinkLabel(const QString& text, QWidget* parent = nullptr);

    // The address the link opens, as screen readers describe it; empty when it opens nothing.
    void SetTarget(const QString& target) { m_target = target; }
    const QString& Target() const { return m_target; }
    // The text the link shows, without markup.
    QString LinkText() const;
    // Emits linkActivated with the label's first link, as a click on it does. False when the label has no link.
    bool Activate();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_target;
};
