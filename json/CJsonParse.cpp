// The masking parser.
//
// The parser works on whole substrings. Before a member list is split at commas, every "," and ":" inside a
// nested object or array is hidden behind a mask text, so only the commas of the current level remain. Each
// member is then parsed on its own, and each level removes the masks of the level below before masking again.
//
// Every text the parser works on is a view: into the text being parsed, or into the parser's text store, where a
// toggled text is written once. A frame's texts live until the frame takes its next member, so the store is reused
// like a stack, and one parse allocates for its nodes and little else.
//
// The descent runs on an explicit work list instead of the call stack: a frame is one member list being split,
// and parsing a member may push the frame of that member's own list. Frames are processed last-in first-out,
// so nodes are filled in the same order as a recursive descent would fill them.
#include "json/CJsonSeparators.h"

#include "json/CJson.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

// The one place that touches the private parts of CJson for the parser.
class CJsonParser
{
public:
    static void append(CJson* parent, CJson* child)
    {
        if (parent->children.empty()) {
            parent->children.reserve(4); // most lists are short: one allocation instead of three
        }
        parent->children.push_back(child);
    }
    // Destroys the last child of parent (with its subtree).
    static void dropLast(CJson* parent)
    {
        CJson* child = parent->children.back();
        parent->children.pop_back();
        delete child;
    }
    static void setError(CJson* node, CJson::ParseError error) { node->parseError = error; }
};

namespace {

using corvane::json::indexOfNameMark;
using corvane::json::kNameMark;

// White space as the C library classifies it for wide characters in a UTF-8 locale, fixed here so the parse
// does not depend on the process locale.
bool isWhite(char16_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200A);
    }
}

QStringView trimmed(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhite(text[begin].unicode())) {
        ++begin;
    }
    while (end > begin && isWhite(text[end - 1].unicode())) {
        --end;
    }
    return text.sliced(begin, end - begin);
}

// Removes every double quote at the end, then every one at the start.
QStringView quoteTrimmed(QStringView text)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == u'"') {
        --end;
    }
    qsizetype begin = 0;
    while (begin < end && text[begin] == u'"') {
        ++begin;
    }
    return text.sliced(begin, end - begin);
}

// The text without its first and last code unit (both must exist).
QStringView inner(QStringView text)
{
    return text.sliced(1, text.size() - 2);
}

// Whether the text holds two name marks; *first becomes where the first one lies (or -1).
bool holdsTwoNameMarks(QStringView text, qsizetype* first)
{
    *first = indexOfNameMark(text);
    return *first >= 0 && indexOfNameMark(text, *first + kNameMark.size()) >= 0;
}

// How deeply matched bracket pairs nest: the largest number of pairs that enclose one position. Pairs are matched
// per kind, the way the masking finds bracketed segments; an opening bracket that never closes does not count.
int bracketNesting(QStringView text, std::vector<qsizetype>& curly, std::vector<qsizetype>& square)
{
    // A first pass pairs the brackets of each kind with a stack; what is left on a stack at the end are the
    // openings that never close. A pair counts from its opening bracket up to its closing one, so the count only
    // rises at an opening: the deepest point is the largest count just after a paired opening.
    curly.clear();
    square.clear();
    corvane::json::forEachOf(text, u"{}[]", [&](qsizetype i, char16_t c) {
        if (c == u'{' || c == u'[') {
            (c == u'{' ? curly : square).push_back(i);
        } else {
            std::vector<qsizetype>& open = c == u'}' ? curly : square;
            if (!open.empty()) {
                open.pop_back();
            }
        }
        return true;
    });
    // The second pass: open counts each kind's unclosed brackets so far, unpaired[k] walks the ones never closed.
    struct Kind
    {
        const std::vector<qsizetype>& unpaired;
        std::size_t nextUnpaired;
        qsizetype open;
    };
    Kind kinds[2] = {{curly, 0, 0}, {square, 0, 0}};
    int depth = 0;
    int deepest = 0;
    corvane::json::forEachOf(text, u"{}[]", [&](qsizetype i, char16_t c) {
        Kind& kind = kinds[c == u'{' || c == u'}' ? 0 : 1];
        if (c == u'{' || c == u'[') {
            ++kind.open;
            if (kind.nextUnpaired < kind.unpaired.size() && kind.unpaired[kind.nextUnpaired] == i) {
                ++kind.nextUnpaired; // never closes: not counted
            } else {
                deepest = std::max(deepest, ++depth);
            }
        } else if (kind.open > 0) {
            --kind.open;
            --depth;
        }
        return true;
    });
    return deepest;
}

// Text written by the parser (toggled texts), in blocks that never move, handed out and taken back like a stack.
class TextStore
{
public:
    struct Mark
    {
        std::size_t block = 0;
        qsizetype used = 0;
    };

    Mark mark() const { return {m_block, m_used}; }
    void release(Mark mark)
    {
        m_block = mark.block;
        m_used = mark.used;
    }

    // Releases everything and gives the blocks back when they hold more than keep code units.
    void reset(qsizetype keep)
    {
        release({});
        qsizetype held = 0;
        for (const Block& block : m_blocks) {
            held += block.size;
        }
        if (held > keep) {
            m_blocks.clear();
        }
    }

    // The concatenation of the pieces, stored until the store is released to a mark taken before.
    QStringView join(const std::vector<QStringView>& pieces)
    {
        qsizetype size = 0;
        for (QStringView piece : pieces) {
            size += piece.size();
        }
        char16_t* out = take(size);
        char16_t* end = out;
        for (QStringView piece : pieces) {
            end = std::copy(piece.utf16(), piece.utf16() + piece.size(), end);
        }
        return QStringView(out, size);
    }

private:
    struct Block
    {
        std::unique_ptr<char16_t[]> data;
        qsizetype size;
    };

    char16_t* take(qsizetype size)
    {
        while (m_block < m_blocks.size() && m_blocks[m_block].size - m_used < size) {
            ++m_block; // a later block may have room; the rest of this one stays unused until released
            m_used = 0;
        }
        if (m_block == m_blocks.size()) {
            const qsizetype blockSize = std::max(m_blocks.empty() ? qsizetype{4096} : 2 * m_blocks.back().size, size);
            // Not initialised: every code unit is written before it is read.
            m_blocks.push_back(
                {std::unique_ptr<char16_t[]>(new char16_t[static_cast<std::size_t>(blockSize)]), blockSize});
            m_used = 0;
        }
        char16_t* out = m_blocks[m_block].data.get() + m_used;
        m_used += size;
        return out;
    }

    std::vector<Block> m_blocks;
    std::size_t m_block = 0;
    qsizetype m_used = 0;
};

// One member list being split: its text after masking, the position of the remainder, where the member
// being parsed started, and where the last name mark lies (the remainder from pos holds one when
// lastMark >= pos; kUnknown until it is needed). Texts stored for its members lie after storeTop.
//
// What a frame does from here on depends on nothing but its remainder: the same remainder is split into
// the same members, which are parsed the same way. The frames on the stack are the chain that leads to the
// member being parsed, each at the remainder it had when it took its member; a new list equal to one of
// those remainders would therefore lead to the same new list again, without end.
constexpr qsizetype kUnknown = -2;

struct Frame
{
    CJson* node;
    QStringView text;
    qsizetype pos;
    qsizetype memberStart;
    qsizetype lastMark;
    bool started;
    int depth;
    TextStore::Mark storeTop;
};

// The working memory of a parse, kept from one parse to the next on the same thread so that a parse allocates
// for its nodes and nothing else.
struct Scratch
{
    std::vector<Frame> frames;
    std::vector<QStringView> pieces;
    std::vector<qsizetype> curly;
    std::vector<qsizetype> square;
    TextStore store;
    bool busy = false;
};

bool isDigitOrDot(QChar c)
{
    return (c >= u'0' && c <= u'9') || c == u'.';
}

// Deepest descent of member lists; the bracket nesting limit normally ends a parse long before.
constexpr int kMaxDescent = 4 * CJson::MaxParseDepth;

// Working memory kept between parses is given back beyond this many code units of stored text.
constexpr qsizetype kKeptStore = qsizetype{1} << 20;

class Parser
{
public:
    explicit Parser(Scratch& scratch)
        : m_scratch(scratch), m_frames(scratch.frames), m_pieces(scratch.pieces), m_store(scratch.store)
    {
        m_scratch.busy = true;
    }
    ~Parser()
    {
        m_frames.clear();
        m_store.reset(kKeptStore);
        m_scratch.busy = false;
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void parse(CJson* node, const QString& text)
    {
        if (acceptNesting(text) && parseNode(node, text, 0)) {
            drain();
        }
    }

    void parseMembers(CJson* node, const QString& text)
    {
        if (acceptNesting(text) && pushMembers(node, text, 0)) {
            drain();
        }
    }

    CJson::ParseError error() const { return m_error; }

private:
    // Each level of the descent works over the text of that level, so a deeply nested text is refused before
    // anything is parsed.
    bool acceptNesting(QStringView text)
    {
        return bracketNesting(text, m_scratch.curly, m_scratch.square) <= CJson::MaxParseDepth ||
               fail(CJson::ParseError::TooDeep);
    }

    bool fail(CJson::ParseError error)
    {
        m_error = error;
        m_frames.clear();
        return false;
    }

    // Fills node from one member text. Returns false when the parse has to end.
    bool parseNode(CJson* node, QStringView text, int depth)
    {
        QStringView t = trimmed(text);
        if (t.startsWith(u'{') || t.startsWith(u'[')) {
            t = t.sliced(1);
            t.chop(t.isEmpty() ? 0 : 1);
        }
        qsizetype split = -1; // where the first name mark lies, once holdsTwoNameMarks() has looked
        if ((t.startsWith(u'{') && t.endsWith(u'}')) || holdsTwoNameMarks(t, &split)) {
            return pushMembers(node, trimmed(t), depth);
        }
        if (split >= 0) {
            ++split;
        } else {
            split = t.indexOf(u':');
        }
        QStringView valueText = t;
        if (split >= 0) {
            node->name = quoteTrimmed(trimmed(t.first(split))).toString();
            valueText = quoteTrimmed(trimmed(t.sliced(split + 1)));
        }

        // Container step: a value that still holds its brackets is split into children (and not kept as the value).
        const QStringView v = corvane::json::classifyValue(valueText, &node->type);
        QStringView members;
        if (v.startsWith(u'[') && v.endsWith(u']')) {
            members = trimmed(inner(v));
            if (!members.startsWith(u'{') && !members.endsWith(u'}')) {
                if (!toggle(members, &members)) {
                    node->value = v.toString(); // a parse that stops here keeps the value
                    return false;
                }
            }
        } else if (v.startsWith(u'{') && v.endsWith(u'}')) {
            members = node->name.isEmpty() ? v : trimmed(inner(v));
        } else {
            node->value = v.toString();
            return true;
        }
        node->value.clear();
        if (!toggle(members, &members)) {
            return false;
        }
        return pushMembers(node, members, depth);
    }

    bool pushMembers(CJson* node, QStringView text, int depth)
    {
        if (depth >= kMaxDescent) {
            return fail(CJson::ParseError::TooDeep);
        }
        Frame frame{node, QStringView(), 0, 0, -1, false, depth + 1, {}};
        if (!toggle(text, &frame.text)) {
            return false;
        }
        frame.lastMark = kUnknown;
        frame.storeTop = m_store.mark();
        for (const Frame& outer : m_frames) {
            if (outer.text.sliced(outer.memberStart) == frame.text) {
                // The member that outer is parsing would never end: it is not kept.
                CJsonParser::dropLast(outer.node);
                return fail(CJson::ParseError::NoSeparator);
            }
        }
        m_frames.push_back(frame);
        return true;
    }

    // *out becomes the toggled text: text itself when it stays as it is, else the text written to the store.
    bool toggle(QStringView text, QStringView* out)
    {
        bool unclosed = false;
        corvane::json::toggleSeparatorMasks(text, m_pieces, &unclosed);
        if (m_pieces.size() == 1 && m_pieces.front().data() == text.data() && m_pieces.front().size() == text.size()) {
            *out = text;
        } else {
            *out = m_store.join(m_pieces);
        }
        return !unclosed || fail(CJson::ParseError::UnclosedBrace);
    }

    // Position of the comma that ends the member starting at f.pos, or -1 when none does.
    // Sets *emptyMember when the remainder starts with a comma.
    static qsizetype findSeparator(Frame& f, bool* emptyMember)
    {
        const QStringView t = f.text;
        for (qsizetype e = t.indexOf(u',', f.pos); e >= 0; e = t.indexOf(u',', e + 1)) {
            if (e == f.pos) {
                *emptyMember = true;
                return -1;
            }
            const QChar before = t[e - 1];
            if (before == u'}' || before == u']' || before == u'"') {
                return e;
            }
            // Walk left over a number; a colon directly after a closing quote (the name mark) makes the comma
            // a separator. The first character of the remainder is never read as a walk step.
            for (qsizetype i = e - 1; i > f.pos;) {
                const QChar c = t[i];
                --i;
                if (isDigitOrDot(c)) {
                    continue;
                }
                if (c == u':') {
                    if (t[i] == u'"') {
                        return e;
                    }
                    continue;
                }
                break;
            }
            if (f.lastMark == kUnknown) {
                f.lastMark = corvane::json::lastIndexOfNameMark(t);
            }
            if (f.lastMark < f.pos) {
                return e; // the remainder holds no name mark
            }
        }
        return -1;
    }

    // Splits off the next member of the top frame and parses it into a new child.
    bool step()
    {
        Frame& f = m_frames.back();
        f.started = true;
        bool emptyMember = false;
        qsizetype e = findSeparator(f, &emptyMember);
        if (emptyMember) {
            return fail(CJson::ParseError::EmptyMember);
        }
        if (e < 0) {
            e = f.text.size();
        }
        m_store.release(f.storeTop); // the texts of the member before are no longer used
        QStringView member = f.text.sliced(f.pos, e - f.pos);
        f.memberStart = f.pos;
        f.pos = e + 1;
        CJson* node = f.node;
        const int depth = f.depth; // f may dangle once a frame is pushed below

        if (indexOfNameMark(member) < 0) {
            if (!toggle(member, &member)) {
                return false;
            }
        }
        auto* child = new CJson;
        child->parent = node;
        CJsonParser::append(node, child);
        return parseNode(child, member, depth);
    }

    void drain()
    {
        while (!m_frames.empty()) {
            const Frame& f = m_frames.back();
            if (f.started && f.pos >= f.text.size()) {
                m_frames.pop_back();
                continue;
            }
            if (!step()) {
                return;
            }
        }
    }

    Scratch& m_scratch;
    std::vector<Frame>& m_frames;
    std::vector<QStringView>& m_pieces;
    TextStore& m_store;
    CJson::ParseError m_error = CJson::ParseError::None;
};

// The thread's working memory, or a new one when it is taken (no parse runs inside another today).
template <typename Run>
CJson::ParseError withParser(Run run)
{
    thread_local Scratch kept;
    if (kept.busy) {
        Scratch own;
        Parser parser(own);
        run(parser);
        return parser.error();
    }
    Parser parser(kept);
    run(parser);
    return parser.error();
}

} // namespace

void CJson::Parse(const QString& text)
{
    parseError = withParser([&](Parser& parser) { parser.parse(this, text); });
}

void CJson::ParseMembers(CJson* node, const QString& text)
{
    const CJson::ParseError error = withParser([&](Parser& parser) { parser.parseMembers(node, text); });
    CJsonParser::setError(node, error);
}

QString CJson::ToggleSeparatorMasks(const QString& text)
{
    return corvane::json::toggleSeparatorMasks(text, nullptr);
}
