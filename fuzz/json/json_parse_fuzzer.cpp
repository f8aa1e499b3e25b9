// Fuzzes CJson::Parse and CJson::ToString.
//
// 1. The input, read as UTF-8, is parsed and the tree written back. Whatever the text, the parse must end,
//    the tree must be well linked (every child's parent is its node), and parsing the same text again must
//    give the same tree.
// 2. The same bytes drive the building of a tree in the compact form the program exchanges: objects of two
//    or more members holding non-numeric strings, plain integers, plain decimals, booleans, nested objects,
//    arrays of scalars and arrays of objects. Every scalar must get the type tag the model expects for it
//    (booleans are the texts whose lower-cased copy is "true" or "false", in any spelling of upper and lower
//    case; a long s (U+017F) in place of "s" leaves a string). Writing such a tree and parsing the text must
//    give the same tree back without a parse error, and so (the writer reads only the fields compared) writing
//    that again the same text.
#include "json/CJson.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void checkLinks(const CJson& root)
{
    thread_local std::vector<const CJson*> stack; // kept between inputs: no allocation once it has grown
    stack.assign(1, &root);
    while (!stack.empty()) {
        const CJson* node = stack.back();
        stack.pop_back();
        for (int i = 0; i < node->GetChildCount(); ++i) {
            const CJson* child = node->GetChild(i);
            check(child != nullptr && child->parent == node);
            stack.push_back(child);
        }
    }
}

bool sameTree(const CJson& a, const CJson& b)
{
    thread_local std::vector<std::pair<const CJson*, const CJson*>> stack;
    stack.assign(1, {&a, &b});
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        if (x->type != y->type || x->name != y->name || x->value != y->value ||
            x->GetChildCount() != y->GetChildCount()) {
            return false;
        }
        for (int i = 0; i < x->GetChildCount(); ++i) {
            stack.emplace_back(x->GetChild(i), y->GetChild(i));
        }
    }
    return true;
}

// Reads choices from the fuzz input; zeros once it is used up.
class Source
{
public:
    Source(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    unsigned next(unsigned bound)
    {
        unsigned byte = m_pos < m_size ? m_data[m_pos] : 0;
        ++m_pos;
        return bound == 0 ? 0 : byte % bound;
    }

    // Takes one unit of the node budget; false once it is spent.
    bool spend() { return m_budget > 0 && m_budget-- > 0; }

private:
    int m_budget = 24;
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The model's boolean rule: a lower-cased copy of the text is "true" or "false".
bool readsAsBool(const QString& text)
{
    const QString lower = text.toLower();
    return lower == u"true" || lower == u"false";
}

// Whether the letters hold neither "t" nor "f" in either case: a text made of them cannot read as a boolean.
template <std::size_t N>
constexpr bool spellsNoBool(const char16_t (&letters)[N])
{
    for (char16_t c : letters) {
        if (c == u't' || c == u'T' || c == u'f' || c == u'F') {
            return false;
        }
    }
    return true;
}

QString word(Source& in, bool allowCjk)
{
    static constexpr char16_t letters[] = u"abcxyzABCXYZ";
    static constexpr char16_t cjk[] = u"存档游戏名称";
    // Strings that read as another type ("true", "false") stay out of the string values: the letters cannot spell
    // them (and the CJK characters have no case).
    static_assert(spellsNoBool(letters) && spellsNoBool(cjk));
    QString text;
    const unsigned length = 1 + in.next(6);
    text.reserve(length + 1);
    for (unsigned i = 0; i < length; ++i) {
        const unsigned pick = in.next(allowCjk ? 18 : 12);
        text.append(QChar(pick < 12 ? letters[pick] : cjk[pick - 12]));
    }
    return text;
}

// "true" or "false" with each letter in upper or lower case, and sometimes a long s in place of "s".
QString boolSpelling(Source& in)
{
    QString text = in.next(2) ? QStringLiteral("true") : QStringLiteral("false");
    for (QChar& c : text) {
        const unsigned pick = in.next(5);
        if (pick == 4 && c == u's') {
            c = QChar(0x017F);
        } else if (pick >= 2) {
            c = c.toUpper();
        }
    }
    return text;
}

QString integer(Source& in)
{
    QString text;
    text.reserve(11);
    text.append(QChar(u'1' + in.next(9)));
    const unsigned more = in.next(10);
    for (unsigned i = 0; i < more; ++i) {
        text.append(QChar(u'0' + in.next(10)));
    }
    return text;
}

struct Scalar
{
    QString text;
    const char16_t* type; // the type tag the text must get
};

Scalar scalar(Source& in)
{
    switch (in.next(5)) {
    case 0:
        return {integer(in), u"long"};
    case 1: {
        QString text = integer(in);
        text.truncate(5); // in place: room for the "." stays
        text.insert(static_cast<qsizetype>(in.next(static_cast<unsigned>(text.size()) + 1)), u'.');
        return {text, u"double"};
    }
    case 2: {
        QString text = boolSpelling(in);
        return {text, readsAsBool(text) ? u"bool" : u"string"};
    }
    default:
        return {word(in, true), u"string"};
    }
}

void addScalar(CJson* node, const QString& name, Source& in)
{
    const Scalar value = scalar(in);
    check(node->AddChild(name, value.text)->type == value.type);
}

void fillObject(CJson* node, Source& in, int depth);

void addMember(CJson* node, Source& in, int depth)
{
    const QString name = word(in, true);
    // Containers only while the tree is small, so one run stays cheap.
    const unsigned kind = depth < 4 && in.spend() ? in.next(6) : 0;
    if (kind <= 2) {
        addScalar(node, name, in);
    } else if (kind == 3) {
        fillObject(node->AddChild(name, QString()), in, depth + 1);
    } else if (kind == 4) {
        CJson* array = node->AddChild(name, QString());
        const unsigned count = 1 + in.next(4);
        for (unsigned i = 0; i < count; ++i) {
            addScalar(array, QString(), in);
        }
    } else {
        CJson* array = node->AddChild(name, QString());
        const unsigned count = 1 + in.next(3);
        for (unsigned i = 0; i < count; ++i) {
            fillObject(array->AddChild(QString(), QString()), in, depth + 1);
        }
        array->type = QStringLiteral("array");
    }
}

void fillObject(CJson* node, Source& in, int depth)
{
    const unsigned count = 2 + in.next(4);
    for (unsigned i = 0; i < count; ++i) {
        addMember(node, in, depth);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    {
        CJson first;
        first.Parse(text);
        checkLinks(first);
        const QString written = first.ToString();
        CJson again;
        again.Parse(text);
        // The writer reads nothing but what sameTree() compares, so equal trees are written the same.
        check(sameTree(first, again) && again.GetParseError() == first.GetParseError());
        CJson reread;
        reread.Parse(written);
        checkLinks(reread);
        (void)reread.ToString();
    }
    {
        Source in(data, size);
        CJson built;
        fillObject(&built, in, 0);
        const QString written = built.ToString();
        CJson parsed;
        parsed.Parse(written);
        check(parsed.GetParseError() == CJson::ParseError::None);
        // Equal trees are written the same: parsed would be written as written.
        check(sameTree(built, parsed));
    }
    return 0;
}
