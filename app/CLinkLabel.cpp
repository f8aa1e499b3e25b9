/*
 * Makes a label's link usable without a mouse. Key presses and the press action of assistive
 * technology both end in Activate, which takes the first href from the label's markup and emits
 * linkActivated, so one slot serves click, key and screen reader. The first label constructed
 * installs the factory that gives Qt the accessible object; that object keeps no copy of the texts
 * and reads them from the label at each query.
 */
#include "app/CLinkLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStyleOptionFocusRect>
#include <QTextDocumentFragment>

namespace {

// The label as a link to assistive technology.
class CLinkLabelAccessible : public QAccessibleWidget
{
public:
    explicit CLinkLabelAccessible(CLinkLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

    QString text(QAccessible::Text t) const override
    {
        const auto* label = static_cast<const CLinkLabel*>(widget());
        switch (t) {
        case QAccessible::Name:
            return !label->accessibleName().isEmpty() ? label->accessibleName() : label->LinkText();
        case QAccessible::Description:
            return !label->accessibleDescription().isEmpty() ? label->accessibleDescription() : label->Target();
        case QAccessible::Value:
            return label->Target();
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.linked = true;
        s.focusable = true;
        return s;
    }

    QStringList actionNames() const override { return QStringList(pressAction()) + QAccessibleWidget::actionNames(); }

    void doAction(const QString& actionName) override
    {
        // The press is consumed even when the label is disabled; it then does nothing.
        if (actionName == pressAction()) {
            if (widget()->isEnabled()) {
                static_cast<CLinkLabel*>(widget())->Activate();
            }
            return;
        }
        QAccessibleWidget::doAction(actionName);
    }
};

QAccessibleInterface* LinkLabelAccessibleFactory(const QString& className, QObject* object)
{
    // Qt tries a factory with the class names of an object; null for other names lets it go on to
    // its other factories.
    if (className == QLatin1String("CLinkLabel") && object != nullptr && object->isWidgetType()) {
        return new CLinkLabelAccessible(static_cast<CLinkLabel*>(object));
    }
    return nullptr;
}

// The href of the first anchor of rich text, or a null string when there is none.
QString FirstHref(const QString& html)
{
    // Only a double-quoted href counts, with case ignored; SysLinkToRichText in CVERDA.cpp writes
    // that form.
    static const QRegularExpression anchor(QStringLiteral("<a\\s[^>]*href\\s*=\\s*\"([^\"]*)\""),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = anchor.match(html);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

CLinkLabel::CLinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(LinkLabelAccessibleFactory);
        return true;
    }();
    (void)installed;
}

QString CLinkLabel::LinkText() const
{
    return textFormat() == Qt::PlainText ? text() : QTextDocumentFragment::fromHtml(text()).toPlainText();
}

bool CLinkLabel::Activate()
{
    const QString href = FirstHref(text());
    // Null means that no anchor matched; an anchor with an empty href still emits.
    if (href.isNull()) {
        return false;
    }
    emit linkActivated(href);
    return true;
}

void CLinkLabel::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Compared as a whole: the keypad's Enter carries KeypadModifier and passes, while
        // Ctrl+Return goes on to QLabel.
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            // Accepted with or without a link, so that Return does not travel on to the parent
            // dialog and press its default button.
            event->accept();
            Activate();
            return;
        }
        break;
    default:
        break;
    }
    QLabel::keyPressEvent(event);
}

void CLinkLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus()) {
        return;
    }
    // A label draws no focus of its own: the frame goes around the text it shows.
    QStyleOptionFocusRect option;
    option.initFrom(this);
    const QRect text = style()->itemTextRect(fontMetrics(), contentsRect(), alignment(), true, LinkText());
    // One pixel wider on each side, then clipped to the widget: a text starting at x = 0 gets its
    // frame at -1, cut back to 0.
    option.rect = text.adjusted(-1, 0, 1, 0).intersected(rect());
    option.backgroundColor = palette().color(backgroundRole());
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}
