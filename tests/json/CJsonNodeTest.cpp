// The node model: type derivation, children, lookups, clearing.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Checks how a CJson node sets its type tag, stores and finds its children, empties itself with
// Clear, and copes with very deep or very wide trees. Two parameterised fixtures read their cases
// from tables of text and expected tags. Each test builds its own nodes, so no state passes
// between tests and their order does not matter. The lookups are checked by pointer: AddChild
// returns the new child, and GetChild, FindChild and FindNode must later give back that same node.
struct TypeCase
{
    const char16_t* text;
    const char16_t* type;
    const char16_t* value;
};

class SetValueTypes : public ::testing::TestWithParam<TypeCase>
{};

TEST_P(SetValueTypes, DerivesTheTypeTagAndKeepsTheValueText)
{
    const TypeCase& c = GetParam();
    CJson node;
    node.SetValue(QString::fromUtf16(c.text));
    EXPECT_EQ(node.type, QString::fromUtf16(c.type));
    EXPECT_EQ(node.value, QString::fromUtf16(c.value));
}

// The decimal rows fit the integer rule applied to what is left once the full stop is taken out.
// 1.5 leaves 15 and is a double; 1234567890.1 leaves eleven digits and 0.5 leaves 05, so both stay
// strings. A lone full stop leaves nothing and still counts as double, although empty text is a
// string. The value differs from the text only in the rows where quotes are removed.
INSTANTIATE_TEST_SUITE_P(Table,
                         SetValueTypes,
                         ::testing::Values(
                             // integers: no sign, no leading zero, at most ten digits
                             TypeCase{u"1", u"long", u"1"},
                             TypeCase{u"2121212121", u"long", u"2121212121"},
                             TypeCase{u"9999999999", u"long", u"9999999999"},
                             TypeCase{u"12345678901", u"string", u"12345678901"},
                             TypeCase{u"0", u"string", u"0"},
                             TypeCase{u"007", u"string", u"007"},
                             TypeCase{u"-5", u"string", u"-5"},
                             TypeCase{u"12a", u"string", u"12a"},
                             TypeCase{u"\u0663", u"string", u"\u0663"}, // a digit, but not "0" to "9"
                             // decimals: one full stop and a plain integer around it
                             TypeCase{u"1.5", u"double", u"1.5"},
                             TypeCase{u".5", u"double", u".5"},
                             TypeCase{u"5.", u"double", u"5."},
                             TypeCase{u".", u"double", u"."},
                             TypeCase{u"1234567890.1", u"string", u"1234567890.1"},
                             TypeCase{u"0.5", u"string", u"0.5"},
                             TypeCase{u"1.2.3", u"string", u"1.2.3"},
                             // booleans keep their spelling
                             TypeCase{u"true", u"bool", u"true"},
                             TypeCase{u"TRUE", u"bool", u"TRUE"},
                             TypeCase{u"False", u"bool", u"False"},
                             TypeCase{u"tRuE", u"bool", u"tRuE"},
                             // lower-cased, not case-folded: the long s (U+017F) is already lower case
                             TypeCase{u"fal\u017Fe", u"string", u"fal\u017Fe"},
                             TypeCase{u"FAL\u017FE", u"string", u"FAL\u017FE"},
                             TypeCase{u"true ", u"string", u"true "},
                             TypeCase{u"null", u"string", u"null"},
                             // quotes: exactly one at each end is removed, and the text is a string whatever it holds
                             TypeCase{u"\"x\"", u"string", u"x"},
                             TypeCase{u"\"\"x\"\"", u"string", u"\"x\""},
                             TypeCase{u"\"123\"", u"string", u"123"},
                             TypeCase{u"\"", u"string", u""},
                             TypeCase{u"\"\"", u"string", u""},
                             TypeCase{u"\"{x}\"", u"string", u"{x}"},
                             // brackets: the value keeps them
                             TypeCase{u"{a,b}", u"list", u"{a,b}"},
                             TypeCase{u"{}", u"list", u"{}"},
                             TypeCase{u"{1}", u"list", u"{1}"},
                             TypeCase{u"[a,b]", u"array", u"[a,b]"},
                             TypeCase{u"[]", u"array", u"[]"},
                             TypeCase{u"{a]", u"string", u"{a]"},
                             TypeCase{u"[a}", u"string", u"[a}"},
                             TypeCase{u"{", u"string", u"{"},
                             TypeCase{u"", u"string", u""},
                             TypeCase{u"存档", u"string", u"存档"}));

// A default node is tagged list although SetValue with empty text gives string, so its tag does
// not come from its value. The two-argument constructor does derive the tag: 1.5 gives double.
TEST(CJsonNode, NewNodesStartAsAnEmptyList)
{
    CJson node;
    EXPECT_EQ(node.type, QStringLiteral("list"));
    EXPECT_TRUE(node.name.isEmpty());
    EXPECT_TRUE(node.value.isEmpty());
    EXPECT_EQ(node.bytes, nullptr);
    EXPECT_EQ(node.byteCount, 0);
    EXPECT_EQ(node.parent, nullptr);
    EXPECT_EQ(node.GetChildCount(), 0);
    EXPECT_EQ(node.GetParseError(), CJson::ParseError::None);

    CJson named(QStringLiteral("VER"), QStringLiteral("1.5"));
    EXPECT_EQ(named.GetName(), QStringLiteral("VER"));
    EXPECT_EQ(named.GetValue(), QStringLiteral("1.5"));
    EXPECT_EQ(named.type, QStringLiteral("double"));
}

struct AddChildCase
{
    const char16_t* name;
    const char16_t* value;
    const char16_t* parentType;
};

class AddChildTypes : public ::testing::TestWithParam<AddChildCase>
{};

// Each row runs from four starting tags, so it passes only if the new child alone decides the
// parent's tag.
TEST_P(AddChildTypes, SetsTheParentTypeFromTheNewChild)
{
    const AddChildCase& c = GetParam();
    for (const char16_t* before : {u"list", u"array", u"string", u"long"}) {
        CJson parent;
        parent.type = QString::fromUtf16(before);
        CJson* child = parent.AddChild(QString::fromUtf16(c.name), QString::fromUtf16(c.value));
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(parent.type, QString::fromUtf16(c.parentType))
            << "type before: " << QString::fromUtf16(before).toStdString();
        EXPECT_EQ(child->parent, &parent);
        EXPECT_EQ(child->name, QString::fromUtf16(c.name));
        EXPECT_EQ(parent.GetChild(0), child);
    }
}

// Only an unnamed child with a value makes the parent an array; a name or an empty value makes it
// a list. When both kinds are added to one parent, the last one added therefore decides.
INSTANTIATE_TEST_SUITE_P(Table,
                         AddChildTypes,
                         ::testing::Values(AddChildCase{u"", u"x", u"array"},
                                           AddChildCase{u"", u"", u"list"},
                                           AddChildCase{u"n", u"", u"list"},
                                           AddChildCase{u"n", u"x", u"list"}));

// The two children named b stay separate entries: adding a name again neither replaces nor merges.
// With three children the valid indexes are 0 to 2, so -1 and 3 are the nearest ones outside.
TEST(CJsonNode, ChildrenKeepInsertionOrderAndIndexOutOfRangeGivesNull)
{
    CJson root;
    CJson* b = root.AddChild(QStringLiteral("b"), QStringLiteral("1"));
    CJson* a = root.AddChild(QStringLiteral("a"), QStringLiteral("2"));
    CJson* b2 = root.AddChild(QStringLiteral("b"), QStringLiteral("3"));
    ASSERT_EQ(root.GetChildCount(), 3);
    EXPECT_EQ(root.GetChild(0), b);
    EXPECT_EQ(root.GetChild(1), a);
    EXPECT_EQ(root.GetChild(2), b2);
    EXPECT_EQ(root.GetChild(-1), nullptr);
    EXPECT_EQ(root.GetChild(3), nullptr);
    EXPECT_EQ(std::as_const(root).GetChild(1), a);
}

TEST(CJsonNode, FindChildReturnsTheFirstExactMatchAmongDirectChildren)
{
    CJson root;
    CJson* first = root.AddChild(QStringLiteral("NAME"), QStringLiteral("x"));
    root.AddChild(QStringLiteral("NAME"), QStringLiteral("y"));
    CJson* game = root.AddChild(QStringLiteral("GAME"), QString());
    game->AddChild(QStringLiteral("URL"), QStringLiteral("u"));

    EXPECT_EQ(root.FindChild(QStringLiteral("NAME")), first);
    EXPECT_EQ(root.FindChild(QStringLiteral("GAME")), game);
    EXPECT_EQ(root.FindChild(QStringLiteral("name")), nullptr); // case-sensitive
    EXPECT_EQ(root.FindChild(QStringLiteral("URL")), nullptr);  // not a direct child
    EXPECT_EQ(root.FindChild(QString()), nullptr);
    EXPECT_EQ(std::as_const(root).FindChild(QStringLiteral("NAME")), first);
}

// An empty name or value is not compared; when both are given, the same node must match both.
// AreaMsg alone therefore finds deep, which sits under the first PATCH, while PATCH with AreaMsg
// passes over first and deep and reaches second. selfOnly limits the comparison to the node the
// call is made on.
TEST(CJsonNode, FindNodeSearchesTheSubtreeInPreOrder)
{
    CJson root;
    CJson* first = root.AddChild(QStringLiteral("PATCH"), QStringLiteral("save/a"));
    CJson* deep = first->AddChild(QStringLiteral("inner"), QStringLiteral("AreaMsg"));
    CJson* second = root.AddChild(QStringLiteral("PATCH"), QStringLiteral("AreaMsg"));
    CJson* unnamed = root.AddChild(QString(), QStringLiteral("zz"));

    struct Case
    {
        QString name;
        QString value;
        bool selfOnly;
        CJson* expected;
    };
    const Case cases[] = {
        {QString(), QStringLiteral("AreaMsg"), false, deep}, // pre-order: the first child's subtree comes first
        {QStringLiteral("PATCH"), QStringLiteral("AreaMsg"), false, second},
        {QStringLiteral("PATCH"), QString(), false, first},
        {QStringLiteral("inner"), QString(), false, deep},
        {QString(), QStringLiteral("zz"), false, unnamed},
        {QString(), QStringLiteral("areamsg"), false, nullptr},
        {QStringLiteral("PATCH"), QStringLiteral("nothing"), false, nullptr},
        {QString(), QString(), false, nullptr},
        {QStringLiteral("PATCH"), QString(), true, nullptr}, // the root itself is not named PATCH
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root.FindNode(c.name, c.value, c.selfOnly), c.expected)
            << c.name.toStdString() << " / " << c.value.toStdString() << " / " << c.selfOnly;
    }
    EXPECT_EQ(first->FindNode(QStringLiteral("PATCH"), QString(), true), first);
    // deep holds AreaMsg one level below first, but selfOnly keeps the search from going down to
    // it.
    EXPECT_EQ(first->FindNode(QString(), QStringLiteral("AreaMsg"), true), nullptr);
    EXPECT_EQ(std::as_const(root).FindNode(QString(), QStringLiteral("AreaMsg"), false), deep);

    // The name and value of this node are empty as well, yet two empty search terms match nothing
    // rather than this node.
    CJson empty;
    EXPECT_EQ(empty.FindNode(QString(), QString(), false), nullptr);
}

// The node keeps its place in the parent's child list, so a pointer to it stays valid after Clear;
// its own children are gone.
TEST(CJsonNode, ClearEmptiesEverythingButTypeAndParent)
{
    CJson parent;
    CJson* node = parent.AddChild(QStringLiteral("n"), QString());
    node->AddChild(QString(), QStringLiteral("1"))->AddChild(QStringLiteral("x"), QStringLiteral("y"));
    node->AddChild(QString(), QStringLiteral("2"));
    // Assigned directly, because SetValue would derive the tag string from v and replace the array
    // tag that the unnamed children have set.
    node->value = QStringLiteral("v");
    node->SetBytes(new unsigned char[3]{1, 2, 3}, 3);
    ASSERT_EQ(node->type, QStringLiteral("array"));

    node->Clear();
    EXPECT_EQ(node->GetChildCount(), 0);
    EXPECT_TRUE(node->name.isEmpty());
    EXPECT_TRUE(node->value.isEmpty());
    EXPECT_EQ(node->bytes, nullptr);
    EXPECT_EQ(node->byteCount, 0);
    EXPECT_EQ(node->type, QStringLiteral("array"));
    EXPECT_EQ(node->parent, &parent);
    EXPECT_EQ(parent.GetChild(0), node);

    // A cleared node is usable again.
    node->AddChild(QStringLiteral("k"), QStringLiteral("v"));
    EXPECT_EQ(node->GetChildCount(), 1);
}

// At 100000 levels, one stack frame per level could use up the stack, so neither the search, the
// writer nor the destructor may call itself for each child.
TEST(CJsonNode, DeepTreesAreSearchedWrittenAndDestroyedWithoutRecursion)
{
    constexpr int depth = 100000;
    auto root = std::make_unique<CJson>();
    buildChain(*root, depth);
    // A value that no node holds drives the search through all the levels. The next search must
    // end at the leaf, which is why its hit has to be childless.
    EXPECT_EQ(root->FindNode(QString(), QStringLiteral("missing"), false), nullptr);
    const CJson* last = root->FindNode(QString(), QStringLiteral("1"), false);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetChildCount(), 0);

    // Each member adds five characters in front, brace, quoted name and colon, and one closing
    // brace; the innermost value adds one more. That makes 6 * 100000 + 1 = 600001, the same as
    // the sum below.
    const QString text = root->ToString();
    // {"a":{"a":...{"a":1}...}} with 100000 members.
    EXPECT_EQ(text.size(), qsizetype(depth) * 6 - 1 + 2);
    EXPECT_TRUE(text.startsWith(QStringLiteral("{\"a\":{\"a\":{")));
    // The innermost closing brace is already part of the literal, which leaves depth - 1 for the
    // tail.
    EXPECT_TRUE(text.endsWith(QStringLiteral("{\"a\":1}") + QString(depth - 1, u'}')));
    root.reset(); // must not overflow the stack
}

// All the children share one name, so a lookup by name could only give the first; the index tells
// them apart. The values run from 1 to 20000, one ahead of the index.
TEST(CJsonNode, ManyChildrenAreReachedByIndex)
{
    CJson root;
    for (int i = 0; i < 20000; ++i) {
        root.AddChild(QStringLiteral("PATCH"), QString::number(i + 1));
    }
    ASSERT_EQ(root.GetChildCount(), 20000);
    for (int i = 0; i < root.GetChildCount(); ++i) {
        ASSERT_EQ(root.GetChild(i)->value, QString::number(i + 1));
    }
}

} // namespace
