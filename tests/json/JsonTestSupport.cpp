/*
 * Renders a CJson tree depth-first as one line for comparison and builds nested chains:
 * buildChain(root, 3) adds two empty nodes and a third holding 1, and a depth below 1 still adds
 * one.
 */
#include "JsonTestSupport.h"

QString dumpTree(const CJson& node)
{
    QString out = node.type + u'|' + node.name + u'|' + node.value;
    if (node.GetChildCount() > 0) {
        out += u'[';
        for (int i = 0; i < node.GetChildCount(); ++i) {
            if (i > 0) {
                out += u';';
            }
            out += dumpTree(*node.GetChild(i));
        }
        out += u']';
    }
    return out;
}

void buildChain(CJson& root, int depth)
{
    CJson* node = &root;
    for (int i = 1; i < depth; ++i) {
        node = node->AddChild(QStringLiteral("a"), QString());
    }
    node->AddChild(QStringLiteral("a"), QStringLiteral("1"));
}
