// The masking parser: shapes, white space, the three malformed inputs and deep nesting.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Feeds texts to CJson's parser and pins both the tree it builds and the error it reports,
// including the places where it departs from standard JSON. Two tables drive one parameterised
// test: Shapes holds texts that parse without an error, Failures holds texts that stop part of the
// way. Trees are compared as dumpTree text, which shows type, name, value and nesting in one
// string. The later tests cover error reset, ParseMembers, parent links and the nesting limit,
// with long inputs built by repeated and nestedMembers.
struct ShapeCase
{
    const char* label;
    const char16_t* text;
    // Each node is written type|name|value, followed by its children in square brackets with
    // semicolons between them: list|c|[string|d|y;long|e|3] is a list named c with two members.
    const char16_t* tree; // dumpTree() of the result
    CJson::ParseError error = CJson::ParseError::None;
};

// GoogleTest finds this overload by the argument's namespace and shows the label in place of the
// raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os)
{
    *os << c.label;
}

class ParseShapes : public ::testing::TestWithParam<ShapeCase>
{};

// The tree is compared for failing texts too, so what a failed parse leaves behind is part of the
// expected result. Comparing errors by name makes a mismatch readable.
TEST_P(ParseShapes, BuildsTheTree)
{
    const ShapeCase& c = GetParam();
    CJson root;
    root.Parse(QString::fromUtf16(c.text));
    EXPECT_EQ(dumpTree(root), QString::fromUtf16(c.tree));
    EXPECT_STREQ(errorName(root.GetParseError()), errorName(c.error));
}

// An object with one scalar member becomes that member, so {"k":1} inside an array is long|k|1
// with no list around it, and an empty object or array member gets one empty string child. Quotes
// do not protect the type: "123" becomes long. In the literal mask row the text already holds a
// mask, so the toggle unmasks: the value of a turns into a quoted comma, the split falls on that
// comma, and a ends up empty with an empty string after it.
INSTANTIATE_TEST_SUITE_P(
    Shapes,
    ParseShapes,
    ::testing::Values(
        ShapeCase{
            "compact object",
            u"{\"a\":\"x\",\"b\":12,\"c\":{\"d\":\"y\",\"e\":3},\"f\":[{\"g\":1,\"h\":\"z\"},{\"g\":2,\"h\":\"w\"}]}",
            u"list||[string|a|x;long|b|12;list|c|[string|d|y;long|e|3];"
            u"array|f|[list||[long|g|1;string|h|z];list||[long|g|2;string|h|w]]]"},
        ShapeCase{"one scalar member becomes the root", u"{\"a\":\"x\"}", u"string|a|x"},
        ShapeCase{"one member holding an object keeps its level",
                  u"{\"a\":{\"b\":1,\"c\":2}}",
                  u"list||[list|a|[long|b|1;long|c|2]]"},
        ShapeCase{"empty object", u"{}", u"string||"},
        ShapeCase{"empty array member", u"{\"a\":[],\"b\":1}", u"list||[array|a|[string||];long|b|1]"},
        ShapeCase{"empty object member", u"{\"a\":{},\"b\":1}", u"list||[list|a|[string||];long|b|1]"},
        ShapeCase{"array of one-member objects",
                  u"{\"a\":[{\"k\":1},{\"k\":2}],\"b\":\"x\"}",
                  u"list||[array|a|[long|k|1;long|k|2];string|b|x]"},
        ShapeCase{"array of one object",
                  u"{\"a\":[{\"k\":1,\"l\":2}],\"b\":1}",
                  u"list||[array|a|[list||[long|k|1;long|l|2]];long|b|1]"},
        ShapeCase{"array of scalars",
                  u"{\"a\":[1,\"x\",true,1.5],\"b\":1}",
                  u"list||[array|a|[long||1;string||x;bool||true;double||1.5];long|b|1]"},
        ShapeCase{"string element with a colon is split there",
                  u"{\"a\":[\"x:y\",\"z\"],\"b\":1}",
                  u"list||[array|a|[string|x|y;string||z];long|b|1]"},
        ShapeCase{"top-level array of numbers", u"[1,2,3]", u"string||1,2,3"},
        ShapeCase{"string value holding a comma", u"{\"a\":\"x,y\",\"b\":\"z\"}", u"list||[string|a|x,y;string|b|z]"},
        ShapeCase{"string value holding a bracketed part keeps its masks",
                  u"{\"a\":\"p[1,2]q\",\"b\":\"z\"}",
                  u"list||[string|a|p[1t%2Cm%2Cp2]q;string|b|z]"},
        ShapeCase{"a literal mask unmasks that level instead",
                  u"{\"a\":\"t%2Cm%2Cp\",\"b\":[1,2]}",
                  u"list||[string|a|;string||;array|b|[long||1;long||2]]"},
        ShapeCase{
            "white space before the colon keeps the members together", u"{\"a\" :1,\"b\" :2}", u"string|a|1,\"b\" :2"},
        ShapeCase{"white space after commas and colons does no harm",
                  u"{\"a\": \"x\", \"b\": \"y\"}",
                  u"list||[string|a|x;string|b|y]"},
        ShapeCase{"white space around the text",
                  u" \t\r\n\u3000{\"a\":\"x\",\"b\":1}\u2003\n",
                  u"list||[string|a|x;long|b|1]"},
        ShapeCase{"a no-break space is not white space", u"\u00A0{\"a\":1}", u"string|\u00A0{\"a|1}"},
        ShapeCase{"quoted members are typed by their content",
                  u"{\"a\":\"123\",\"b\":\"true\",\"c\":0.5}",
                  u"list||[long|a|123;bool|b|true;string|c|0.5]"},
        ShapeCase{"Chinese names and values",
                  u"{\"名称\":\"存档一\",\"VER\":\"1.5\"}",
                  u"list||[string|名称|存档一;double|VER|1.5]"},
        // A member handed the whole rest of its list goes on down when that list holds masks: it unmasks (or
        // masks) the list and splits it there.
        ShapeCase{"white space before the comma after an array",
                  u"{\"a\":[\"p\",\"q\"] ,\"b\":1}",
                  u"list||[list||[string|a|[\"p;long|q\"] ,\"b|1]]"},
        ShapeCase{"a literal mask before a member holding an object",
                  u"{\"n\":\"t%2Cm%2Cp\",\"a\": {\"c\":1.5}}",
                  u"list||[string|n|;string||;list||[list|a|[double|c|1.5]]]"},
        ShapeCase{"a trailing comma is dropped", u"{\"a\":1,\"b\":2,}", u"list||[long|a|1;long|b|2]"},
        ShapeCase{"a bare scalar", u"  42 ", u"long||42"}));

// The parse stops at the first error and keeps the members added before it: {"a":1,,"b":2} leaves
// a and never reaches b. An error inside a nested list is reported by the root and also ends the
// outer list, so in the empty array element row b is not added. true, null and -5 fail here
// because another member follows; in Shapes, 0.5 as the last member and true as an array element
// are accepted.
INSTANTIATE_TEST_SUITE_P(
    Failures,
    ParseShapes,
    ::testing::Values(
        ShapeCase{
            "two separators in a row", u"{\"a\":1,,\"b\":2}", u"list||[long|a|1]", CJson::ParseError::EmptyMember},
        ShapeCase{"a list that starts with a comma", u"{,\"a\":1,\"b\":2}", u"list||", CJson::ParseError::EmptyMember},
        ShapeCase{"an empty array element",
                  u"{\"a\":[1,,2],\"b\":1}",
                  u"list||[array|a|[long||1]]",
                  CJson::ParseError::EmptyMember},
        ShapeCase{"true before another member", u"{\"a\":true,\"b\":1}", u"list||", CJson::ParseError::NoSeparator},
        ShapeCase{"null before another member", u"{\"a\":null,\"b\":1}", u"list||", CJson::ParseError::NoSeparator},
        ShapeCase{"a negative number before another member",
                  u"{\"a\":-5,\"b\":1}",
                  u"list||",
                  CJson::ParseError::NoSeparator},
        ShapeCase{"white space after the colon of a number",
                  u"{\"a\": 1,\"b\":2}",
                  u"list||",
                  CJson::ParseError::NoSeparator},
        ShapeCase{
            "white space before a comma", u"{\"a\":\"x\" ,\"b\":\"y\"}", u"list||", CJson::ParseError::NoSeparator},
        ShapeCase{"members kept so far stay",
                  u"{\"a\":\"x\",\"b\":false,\"c\":1}",
                  u"list||[string|a|x]",
                  CJson::ParseError::NoSeparator},
        ShapeCase{"a string value holding the name mark",
                  u"{\"a\":\"u\":v\",\"b\":\"w\"}",
                  u"list||[list||]",
                  CJson::ParseError::NoSeparator},
        ShapeCase{"members hidden by the masks hand the same list down",
                  u"x{\"a\":1,\"b\":2}",
                  u"list||",
                  CJson::ParseError::NoSeparator},
        ShapeCase{"unmasking finds no separator either and masks the same list again",
                  u"{\"a\":[1,2] ,\"b\":true}",
                  u"list||",
                  CJson::ParseError::NoSeparator},
        ShapeCase{"the list handed down repeats the rest of an outer list",
                  u"{\"a\":{\"b\":\"x\",\"c\":-1,\"d\":2},\"e\":1}",
                  u"list||[list|a|[string|b|x]]",
                  CJson::ParseError::NoSeparator},
        ShapeCase{"the unmasked list handed down has an empty member",
                  u"{\"a\":[\"p\",,\"q\"] ,\"b\":1}",
                  u"list||[list||[string|a|[\"p]]",
                  CJson::ParseError::EmptyMember},
        ShapeCase{"an opening brace in a string value",
                  u"{\"a\":\"{x\",\"b\":2}",
                  u"list||",
                  CJson::ParseError::UnclosedBrace},
        ShapeCase{"a nested object without its closing brace",
                  u"{\"a\":1,\"b\":{\"c\":2}",
                  u"list||",
                  CJson::ParseError::UnclosedBrace},
        ShapeCase{"an array element without its closing brace",
                  u"{\"a\":[{\"b\":1,\"c\":2],\"d\":1}",
                  u"list||[array|a|]",
                  CJson::ParseError::UnclosedBrace}));

TEST(CJsonParse, TheErrorIsResetByTheNextParseAndByClear)
{
    CJson node;
    node.Parse(QStringLiteral("{\"a\":true,\"b\":1}"));
    EXPECT_EQ(node.GetParseError(), CJson::ParseError::NoSeparator);
    node.Clear();
    EXPECT_EQ(node.GetParseError(), CJson::ParseError::None);

    // other still holds its own failure when the child is parsed, and the child must report None
    // regardless. Its tag is string because it was added with an empty value.
    CJson other;
    other.Parse(QStringLiteral("{\"a\":1,,\"b\":2}"));
    ASSERT_EQ(other.GetParseError(), CJson::ParseError::EmptyMember);
    CJson* child = other.AddChild(QStringLiteral("c"), QString());
    child->Parse(QStringLiteral("{\"d\":1,\"e\":\"f\"}"));
    EXPECT_EQ(child->GetParseError(), CJson::ParseError::None);
    // A member list leaves the node's name and type as they were.
    EXPECT_EQ(dumpTree(*child), QStringLiteral("string|c|[long|d|1;string|e|f]"));
}

// ParseMembers takes the bare member list, without the outer braces, and appends: kept stays first
// and a and b follow it. The error is stored on the node that is passed in.
TEST(CJsonParse, ParseMembersAppendsOneChildPerMember)
{
    CJson node;
    node.AddChild(QStringLiteral("kept"), QStringLiteral("1"));
    CJson::ParseMembers(&node, QStringLiteral("\"a\":1,\"b\":{\"c\":\"x\",\"d\":2}"));
    EXPECT_EQ(dumpTree(node), QStringLiteral("list||[long|kept|1;long|a|1;list|b|[string|c|x;long|d|2]]"));
    EXPECT_EQ(node.GetParseError(), CJson::ParseError::None);

    CJson failing;
    CJson::ParseMembers(&failing, QStringLiteral("\"a\":true,\"b\":1"));
    EXPECT_EQ(failing.GetParseError(), CJson::ParseError::NoSeparator);
}

// The object in the array needs two members. With one it would become that member itself, and c's
// child would have no children whose parent link could be followed.
TEST(CJsonParse, ParentLinksPointAtTheOwningNode)
{
    CJson root;
    root.Parse(QStringLiteral("{\"a\":{\"b\":1,\"c\":[{\"d\":1,\"e\":2}]},\"f\":2}"));
    ASSERT_EQ(root.GetParseError(), CJson::ParseError::None);
    const CJson* a = root.FindChild(QStringLiteral("a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parent, &root);
    const CJson* c = a->FindChild(QStringLiteral("c"));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent, a);
    ASSERT_EQ(c->GetChildCount(), 1);
    EXPECT_EQ(c->GetChild(0)->parent, c);
    EXPECT_EQ(c->GetChild(0)->GetChild(1)->parent, c->GetChild(0));
}

// Reserving the full length first avoids repeated reallocation for the 100000-piece texts. A count
// of 0 gives an empty string.
QString repeated(const QString& piece, int count)
{
    QString out;
    out.reserve(piece.size() * count);
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

// Brackets count as nesting only when they are closed. 100000 opening ones alone end without an
// error, while the same number of closed pairs is refused as TooDeep. The members are nested
// directly and through arrays, so both ways down are covered.
TEST(CJsonParse, DeepTextsEndWithoutExhaustingTheStack)
{
    constexpr int n = 100000;
    struct Case
    {
        const char* label;
        QString text;
        CJson::ParseError error;
    };
    const Case cases[] = {
        {"opening brackets", repeated(QStringLiteral("["), n), CJson::ParseError::None},
        {"opening braces", repeated(QStringLiteral("{"), n), CJson::ParseError::None},
        {"nested arrays",
         repeated(QStringLiteral("["), n) + repeated(QStringLiteral("]"), n),
         CJson::ParseError::TooDeep},
        {"nested braces",
         repeated(QStringLiteral("{"), n) + repeated(QStringLiteral("}"), n),
         CJson::ParseError::TooDeep},
        {"nested members",
         repeated(QStringLiteral("{\"a\":"), n) + QStringLiteral("1") + repeated(QStringLiteral("}"), n),
         CJson::ParseError::TooDeep},
        {"nested members in arrays",
         repeated(QStringLiteral("{\"a\":["), n) + QStringLiteral("1") + repeated(QStringLiteral("]}"), n),
         CJson::ParseError::TooDeep},
    };
    for (const Case& c : cases) {
        // The label identifies the case in a failure message, since the texts are far too long to
        // print.
        SCOPED_TRACE(c.label);
        CJson root;
        root.Parse(c.text);
        EXPECT_STREQ(errorName(root.GetParseError()), errorName(c.error));
    }

    CJson brackets;
    brackets.Parse(repeated(QStringLiteral("["), n));
    EXPECT_EQ(brackets.type, QStringLiteral("string"));
    // The value is two characters shorter than the text, 99998 of 100000, and stays a plain string
    // that is not split further.
    EXPECT_EQ(brackets.value, repeated(QStringLiteral("["), n - 2));
}

// One wrapper gives {"a":{"b":1,"c":"x"}}, so the text nests one level deeper than the number of
// wrappers. The innermost object has two members because an object with one scalar member would be
// folded into its parent node.
QString nestedMembers(int wrappers)
{
    return repeated(QStringLiteral("{\"a\":"), wrappers) + QStringLiteral("{\"b\":1,\"c\":\"x\"}") +
           repeated(QStringLiteral("}"), wrappers);
}

// MaxParseDepth - 1 wrappers plus the innermost object reach the limit exactly, so this is the
// deepest text that must still parse; one more wrapper is the first case of the next test. The
// loop counts the nodes named a below the root, one per wrapper. The text has no white space, and
// its numbers are unquoted, so ToString can return it unchanged.
TEST(CJsonParse, NestingWithinTheLimitParsesAndWritesBack)
{
    const int wrappers = CJson::MaxParseDepth - 1;
    const QString text = nestedMembers(wrappers);
    CJson root;
    root.Parse(text);
    ASSERT_EQ(root.GetParseError(), CJson::ParseError::None);
    int depth = 0;
    const CJson* node = &root;
    while (node->FindChild(QStringLiteral("a")) != nullptr) {
        node = node->FindChild(QStringLiteral("a"));
        ++depth;
    }
    EXPECT_EQ(depth, wrappers);
    EXPECT_EQ(dumpTree(*node), QStringLiteral("list|a|[long|b|1;string|c|x]"));
    EXPECT_EQ(root.ToString(), text);
}

// The refusal must come before the node is changed, which the child kept shows by still being the
// only one. In the second text, 70 bracket pairs inside the outer braces make 71 levels, although
// the brackets are only part of a string value.
TEST(CJsonParse, TextsBeyondTheNestingLimitAreRefusedUntouched)
{
    const QString texts[] = {
        nestedMembers(CJson::MaxParseDepth),
        QStringLiteral("{\"a\":\"") + repeated(QStringLiteral("["), 70) + repeated(QStringLiteral("]"), 70) +
            QStringLiteral("\",\"b\":1}"), // brackets count inside strings too
    };
    for (const QString& text : texts) {
        CJson root;
        root.AddChild(QStringLiteral("kept"), QStringLiteral("1"));
        root.Parse(text);
        EXPECT_EQ(root.GetParseError(), CJson::ParseError::TooDeep);
        EXPECT_EQ(dumpTree(root), QStringLiteral("list||[long|kept|1]"));
    }
    // Unclosed brackets do not nest.
    CJson open;
    // The 2000 unclosed brackets may still lead to another error, as an opening brace in a string
    // value does in the Failures table, so only TooDeep is ruled out.
    open.Parse(QStringLiteral("{\"a\":\"") + repeated(QStringLiteral("[{"), 1000) + QStringLiteral("\",\"b\":1}"));
    EXPECT_NE(open.GetParseError(), CJson::ParseError::TooDeep);
}

} // namespace
