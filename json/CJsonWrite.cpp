// The writer: compact JSON, members in child order, names and values written as they are (no escapes).
//
// The form of a node follows its name, its value text and its type tag. The subtree is written into one output
// text by a walk with an explicit stack, so deep trees neither recurse nor copy their text once per level.
#include "json/CJsonSeparators.h"

#include "json/CJson.h"

#include <vector>

namespace {

using corvane::json::kNameMark;

// True when the text holds the name mark at a position after its first character.
bool holdsMembers(QStringView text)
{
    return text.size() > 1 && text.sliced(1).contains(kNameMark);
}

struct Open
{
    const CJson* node;
    int nextChild;
    // Where the bracket that is decided only after the children (a named node of another type with an empty
    // value) sits in the output, or -1; the inner text then starts right after it.
    qsizetype bracketAt;
    QChar close; // closing character written after the children, or 0 for none
};

} // namespace

QString CJson::ToString() const
{
    QString out;
    std::vector<Open> stack;

    auto open = [&out, &stack](const CJson* node) {
        const bool hasChildren = node->GetChildCount() > 0;
        Open frame{node, 0, -1, QChar()};
        QChar openChar;
        if (node->name.isEmpty()) {
            if (node->value.isEmpty()) {
                openChar = u'{';
                frame.close = u'}';
            } else if (node->type == u"string") {
                openChar = frame.close = u'"';
            } else if (node->type == u"array") {
                openChar = u'[';
                frame.close = u']';
            } else if (node->type == u"list") {
                openChar = u'{';
                frame.close = u'}';
            }
        } else {
            out.append(u'"');
            out.append(node->name);
            out.append(kNameMark);
            if (node->value.isEmpty()) {
                if (node->type == u"array") {
                    openChar = u'[';
                    frame.close = u']';
                } else if (node->type == u"list") {
                    openChar = u'{';
                    frame.close = u'}';
                } else if (hasChildren) {
                    frame.bracketAt = out.size();
                    openChar = u'['; // decided once the inner text is known
                } else {
                    openChar = u'['; // the inner text is the empty value: it holds no members
                    frame.close = u']';
                }
            } else if (node->type != u"long" && node->type != u"double") {
                openChar = frame.close = u'"';
            }
        }
        if (!openChar.isNull()) {
            out.append(openChar);
        }
        if (!hasChildren) {
            out.append(node->value);
            if (!frame.close.isNull()) {
                out.append(frame.close);
            }
            return;
        }
        stack.push_back(frame);
    };

    open(this);
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.nextChild < top.node->GetChildCount()) {
            if (top.nextChild > 0) {
                out.append(u',');
            }
            const CJson* child = top.node->GetChild(top.nextChild++);
            open(child); // may grow the stack; top is not used after this
            continue;
        }
        if (top.bracketAt >= 0) {
            const QString innerText = out.sliced(top.bracketAt + 1);
            const bool members =
                holdsMembers(innerText) && holdsMembers(corvane::json::toggleSeparatorMasks(innerText, nullptr));
            out[top.bracketAt] = members ? u'{' : u'[';
            top.close = members ? u'}' : u']';
        }
        if (!top.close.isNull()) {
            out.append(top.close);
        }
        stack.pop_back();
    }
    return out;
}
