// The writer: the form of each node, and round trips through the parser.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One row of the writer tables. build receives an unnamed, freshly made root and may set its
// fields or add children; expected is the exact text ToString must give for it.
struct FormCase
{
    const char* label;
    std::function<void(CJson&)> build;
    const char16_t* expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// row, since it has no readable form for a struct holding a std::function.
void PrintTo(const FormCase& c, std::ostream* os)
{
    *os << c.label;
}

// Assigns the three fields directly instead of going through AddChild, so a row can pair a value
// with a type it would not normally have, such as an empty long.
void set(CJson& node, const char16_t* name, const char16_t* value, const char16_t* type)
{
    node.name = QString::fromUtf16(name);
    node.value = QString::fromUtf16(value);
    node.type = QString::fromUtf16(type);
}

class WriterForms : public ::testing::TestWithParam<FormCase>
{};

TEST_P(WriterForms, WritesTheNode)
{
    const FormCase& c = GetParam();
    CJson root;
    c.build(root);
    // Taken before ToString runs, so the second dump can reveal a changed type, name, value or
    // child anywhere in the tree.
    const QString before = dumpTree(root);
    EXPECT_EQ(root.ToString(), QString::fromUtf16(c.expected));
    EXPECT_EQ(dumpTree(root), before); // writing does not change the tree
}

// Rows whose root has no name, so no key is written for the root itself. An empty value gives {}
// even for a long, while array and list values get their brackets or braces from the writer: 1,2
// becomes [1,2].
INSTANTIATE_TEST_SUITE_P(
    Unnamed,
    WriterForms,
    ::testing::Values(FormCase{"empty root", [](CJson&) {}, u"{}"},
                      FormCase{"empty value, any type", [](CJson& n) { set(n, u"", u"", u"long"); }, u"{}"},
                      FormCase{"string", [](CJson& n) { set(n, u"", u"v", u"string"); }, u"\"v\""},
                      FormCase{"array", [](CJson& n) { set(n, u"", u"1,2", u"array"); }, u"[1,2]"},
                      FormCase{"list", [](CJson& n) { set(n, u"", u"a", u"list"); }, u"{a}"},
                      FormCase{"long", [](CJson& n) { set(n, u"", u"7", u"long"); }, u"7"},
                      FormCase{"double", [](CJson& n) { set(n, u"", u"1.5", u"double"); }, u"1.5"},
                      FormCase{"bool", [](CJson& n) { set(n, u"", u"true", u"bool"); }, u"true"},
                      FormCase{"two members",
                               [](CJson& n) {
                                   // No type is given here. The expected text shows the digits
                                   // bare and the letter quoted.
                                   n.AddChild(QStringLiteral("a"), QStringLiteral("1"));
                                   n.AddChild(QStringLiteral("b"), QStringLiteral("x"));
                               },
                               u"{\"a\":1,\"b\":\"x\"}"},
                      FormCase{"the info request",
                               [](CJson& n) { n.AddChild(QStringLiteral("SoftID"), QStringLiteral("2121212121")); },
                               u"{\"SoftID\":2121212121}"},
                      FormCase{"array root",
                               [](CJson& n) {
                                   // Children without a name are written without a key, and the
                                   // root keeps its braces. The value x arrives with quotes
                                   // already around it, yet the result has one pair, not two.
                                   n.AddChild(QString(), QStringLiteral("1"));
                                   n.AddChild(QString(), QStringLiteral("\"x\""));
                               },
                               u"{1,\"x\"}"}));

// Rows whose root has a name, which changes the form: the key comes first, and bool, list and
// array values with text are put in quotes as they stand. An empty value becomes {} for a list but
// [] for array, string and long.
INSTANTIATE_TEST_SUITE_P(
    Named,
    WriterForms,
    ::testing::Values(
        FormCase{"string", [](CJson& n) { set(n, u"n", u"v", u"string"); }, u"\"n\":\"v\""},
        FormCase{"long", [](CJson& n) { set(n, u"n", u"7", u"long"); }, u"\"n\":7"},
        FormCase{"double", [](CJson& n) { set(n, u"n", u".5", u"double"); }, u"\"n\":.5"},
        FormCase{"bool is quoted", [](CJson& n) { set(n, u"n", u"true", u"bool"); }, u"\"n\":\"true\""},
        FormCase{"list with its braces", [](CJson& n) { set(n, u"n", u"{x}", u"list"); }, u"\"n\":\"{x}\""},
        FormCase{"array with its brackets", [](CJson& n) { set(n, u"n", u"[1]", u"array"); }, u"\"n\":\"[1]\""},
        FormCase{"empty array", [](CJson& n) { set(n, u"n", u"", u"array"); }, u"\"n\":[]"},
        FormCase{"empty list", [](CJson& n) { set(n, u"n", u"", u"list"); }, u"\"n\":{}"},
        FormCase{"empty string", [](CJson& n) { set(n, u"n", u"", u"string"); }, u"\"n\":[]"},
        FormCase{"empty long", [](CJson& n) { set(n, u"n", u"", u"long"); }, u"\"n\":[]"},
        FormCase{"no escapes", [](CJson& n) { set(n, u"n\"", u"x\"y\\z", u"string"); }, u"\"n\"\":\"x\"y\\z\""},
        FormCase{"another type holding members",
                 [](CJson& n) {
                     set(n, u"n", u"", u"string");
                     n.AddChild(QStringLiteral("a"), QStringLiteral("1"));
                     n.AddChild(QStringLiteral("b"), QStringLiteral("2"));
                     // Set again after the children are added, so the writer meets the type string
                     // whatever AddChild did to the field.
                     n.type = QStringLiteral("string");
                 },
                 u"\"n\":{\"a\":1,\"b\":2}"},
        FormCase{"another type holding members only below",
                 [](CJson& n) {
                     n.name = QStringLiteral("n");
                     // AddChild returns the new child, so x lands one level further down. The
                     // direct child is unnamed, which is why brackets are expected outside and
                     // braces only around x.
                     n.AddChild(QString(), QString())->AddChild(QStringLiteral("x"), QStringLiteral("1"));
                     n.type = QStringLiteral("bool");
                 },
                 u"\"n\":[{\"x\":1}]"},
        FormCase{"another type holding scalars",
                 [](CJson& n) {
                     n.name = QStringLiteral("n");
                     n.AddChild(QString(), QStringLiteral("1"));
                     n.AddChild(QString(), QStringLiteral("2"));
                     n.type = QStringLiteral("double");
                 },
                 u"\"n\":[1,2]"},
        FormCase{"the name mark only at the start does not count",
                 [](CJson& n) {
                     // The child's text is ":1, which begins with the quote and colon that
                     // normally end a key. In "a":1 that pair stands at index 2, here at index 0,
                     // so the result is bracketed as an array.
                     n.name = QStringLiteral("n");
                     set(*n.AddChild(QString(), QString()), u"", u"\":1", u"long");
                     n.type = QStringLiteral("string");
                 },
                 u"\"n\":[\":1]"},
        FormCase{"members with an unclosed brace below",
                 [](CJson& n) {
                     n.name = QStringLiteral("n");
                     // The lone brace belongs to a quoted value and must not upset the choice of
                     // braces for n or the separation of a from b.
                     n.AddChild(QStringLiteral("a"), QStringLiteral("{x"));
                     n.AddChild(QStringLiteral("b"), QStringLiteral("2"));
                     n.type = QStringLiteral("string");
                 },
                 u"\"n\":{\"a\":\"{x\",\"b\":2}"}));

// An empty array does not survive unchanged: [] is read and then written as [{}]. The exact
// comparisons in RoundTrips therefore contain no empty array.
TEST(CJsonWrite, AnArrayReadFromAnEmptyArrayHoldsOneEmptyObject)
{
    CJson root;
    root.Parse(QStringLiteral("{\"a\":[],\"b\":1}"));
    EXPECT_EQ(root.ToString(), QStringLiteral("{\"a\":[{}],\"b\":1}"));
}

// The writer quotes a named bool, and the parser types the quoted word true as bool again. A
// string with the text true would thus come back as bool too.
TEST(CJsonWrite, ABooleanReadsBackAsBooleanOnlyThroughItsText)
{
    CJson root;
    root.AddChild(QStringLiteral("a"), QStringLiteral("true"));
    root.AddChild(QStringLiteral("b"), QStringLiteral("x"));
    const QString text = root.ToString();
    EXPECT_EQ(text, QStringLiteral("{\"a\":\"true\",\"b\":\"x\"}"));
    CJson back;
    back.Parse(text);
    EXPECT_EQ(dumpTree(back), QStringLiteral("list||[bool|a|true;string|b|x]"));
}

class RoundTrips : public ::testing::TestWithParam<const char16_t*>
{};

TEST_P(RoundTrips, ParsingAndWritingGivesTheSameText)
{
    const QString text = QString::fromUtf16(GetParam());
    CJson root;
    root.Parse(text);
    // Stops the test here on a parse error, so the later comparisons are not made against a partly
    // read tree.
    ASSERT_EQ(root.GetParseError(), CJson::ParseError::None);
    const QString written = root.ToString();
    EXPECT_EQ(written, text);
    CJson again;
    again.Parse(written);
    EXPECT_EQ(dumpTree(again), dumpTree(root));
}

// Each text must already be in the writer's own form, because the comparison is exact: no spaces
// outside strings, booleans in quotes and no escapes.
INSTANTIATE_TEST_SUITE_P(
    Compact,
    RoundTrips,
    ::testing::Values(
        u"{\"a\":\"x\",\"b\":12,\"c\":{\"d\":\"y\",\"e\":3},\"f\":[{\"g\":1,\"h\":\"z\"},{\"g\":2,\"h\":\"w\"}]}",
        u"{\"Code\":1,\"Data\":{\"NAME\":\"存档\",\"VER\":\"v1.5\",\"URL\":{\"HOME\":\"http://h/"
        u"a?b=c\",\"BBS\":\"b\"}}}",
        u"{\"list\":[{\"id\":1,\"name\":\"a\"},{\"id\":2,\"name\":\"b\"},{\"id\":3,\"name\":\"c\"}],\"count\":3}",
        u"{\"a\":[1,2,3],\"b\":[\"x\",\"y\"],\"c\":[1.5,\"true\"]}",
        u"{\"a\":{\"b\":{\"c\":1,\"d\":\"x\"},\"e\":[{\"f\":1,\"g\":{\"h\":2,\"i\":3}},{\"f\":2,\"g\":{\"h\":4,\"i\":5}"
        u"}]},"
        u"\"j\":\"k\"}",
        u"{\"a\":{\"b\":1,\"c\":2}}",
        u"{\"s\":\"x,y\",\"n\":\"a b\",\"t\":\"true\",\"d\":2.25}"));

TEST(CJsonWrite, BuiltRequestTreesRoundTrip)
{
    CJson root;
    root.AddChild(QStringLiteral("SoftID"), QStringLiteral("123"));
    root.AddChild(QStringLiteral("Name"), QStringLiteral("存档"));
    CJson* list = root.AddChild(QStringLiteral("Items"), QString());
    for (int i = 1; i <= 3; ++i) {
        // Array items are unnamed nodes; their ID and VER members make each of them an object.
        CJson* item = list->AddChild(QString(), QString());
        item->AddChild(QStringLiteral("ID"), QString::number(i));
        // Gives 1.1, 1.2 and 1.3, which are expected back as bare numbers, not as quoted strings.
        item->AddChild(QStringLiteral("VER"), QStringLiteral("1.%1").arg(i));
    }
    // Set once the items are in place, so the type in force when writing and dumping is array.
    list->type = QStringLiteral("array");
    const QString text = root.ToString();
    EXPECT_EQ(
        text,
        QStringLiteral("{\"SoftID\":123,\"Name\":\"存档\",\"Items\":[{\"ID\":1,\"VER\":1.1},{\"ID\":2,\"VER\":1.2},"
                       "{\"ID\":3,\"VER\":1.3}]}"));
    CJson back;
    back.Parse(text);
    // The dump includes types, so this also checks that a tree built by hand carries the same
    // types as one the parser makes.
    EXPECT_EQ(dumpTree(back), dumpTree(root));
}

} // namespace
