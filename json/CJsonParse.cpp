// The masking parser.
//
// The parser works on whole substrings. Before a member list is split at commas, every "," and ":" inside a
// nested object or array is hidden behind a mask text, so only the commas of the current level remain. Each
// member is then parsed on its own, and each level removes the masks of the level below before masking again.
//
// The descent is written once for two kinds of text. A parse works on ranges (RangeTexts): a derived text is a
// range of the parsed text (or of a text made by removing the masks the parsed text holds) plus the segments it
// shows masked, so nothing is copied, a toggle costs no more than the segments it chooses, and a level only
// searches the parts between its segments; each separator is then handled about once per parse instead of about
// twice per enclosing level. A parse that would cut a mask, which the ranges cannot follow, is done again on views
// (ViewTexts): into the text being parsed, or into the parser's text store, where a toggled text is written once.
// A frame's texts live until the frame takes its next member, so the store (and the list of segments) is reused
// like a stack, and one parse allocates for its nodes and little else.
//
// The descent runs on an explicit work list instead of the call stack: a frame is one member list being split,
// and parsing a member may push the frame of that member's own list. Frames are processed last-in first-out,
// so nodes are filled in the same order as a recursive descent would fill them.
#include "json/CJsonSeparators.h"

#include "json/CJson.h"

#include <algorithm>
#include <cstdint>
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
    if (c > 0x20 && c < 0x1680) {
        return false; // most characters, told apart at once
    }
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

// How deeply matched bracket pairs nest: the largest number of pairs that enclose one position. Pairs are matched
// per kind, the way the masking finds bracketed segments; an opening bracket that never closes does not count.
// When partner is given, it becomes for each opening bracket the position of its closing one, or -1 (entries at
// other positions are left as they are).
int bracketNesting(QStringView text,
                   std::vector<qsizetype>& curly,
                   std::vector<qsizetype>& square,
                   std::vector<std::int32_t>* partner)
{
    // A first pass pairs the brackets of each kind with a stack; what is left on a stack at the end are the
    // openings that never close. A pair counts from its opening bracket up to its closing one, so the count only
    // rises at an opening: the deepest point is the largest count just after a paired opening.
    curly.clear();
    square.clear();
    if (partner != nullptr) {
        partner->resize(static_cast<std::size_t>(text.size()));
    }
    corvane::json::forEachOf(text, u"{}[]", [&](qsizetype i, char16_t c) {
        if (c == u'{' || c == u'[') {
            (c == u'{' ? curly : square).push_back(i);
            if (partner != nullptr) {
                (*partner)[static_cast<std::size_t>(i)] = -1;
            }
        } else {
            std::vector<qsizetype>& open = c == u'}' ? curly : square;
            if (!open.empty()) {
                if (partner != nullptr) {
                    (*partner)[static_cast<std::size_t>(open.back())] = static_cast<std::int32_t>(i);
                }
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

// Deepest descent of member lists; the bracket nesting limit normally ends a parse long before.
constexpr int kMaxDescent = 4 * CJson::MaxParseDepth;

// Working memory kept between parses is given back beyond this many code units of stored or parsed text.
constexpr qsizetype kKeptStore = qsizetype{1} << 20;

// The longest text parsed with ranges (see parseWith()).
constexpr qsizetype kMaxRangeText = qsizetype{1} << 28;

bool isDigitOrDot(QChar c)
{
    return (c >= u'0' && c <= u'9') || c == u'.';
}

// Where the last name mark lies is looked up only when a comma needs it.
constexpr qsizetype kUnknown = -2;

// One member list being split: its text after masking, the position of the remainder, where the member
// being parsed started, and where the last name mark lies (the remainder from pos holds one when
// lastMark >= pos; kUnknown until it is needed). Texts made for its members lie after top.
//
// What a frame does from here on depends on nothing but its remainder: the same remainder is split into
// the same members, which are parsed the same way. The frames on the stack are the chain that leads to the
// member being parsed, each at the remainder it had when it took its member; a new list equal to one of
// those remainders would therefore lead to the same new list again, without end.
template <typename Text, typename Mark>
struct Frame
{
    CJson* node;
    Text text;
    qsizetype pos;
    qsizetype memberStart;
    qsizetype lastMark;
    bool started;
    int depth;
    Mark top;
};

// Texts as views: into the text being parsed, or into the store, where a toggled text is written once. Positions
// count from the start of each view. This handles every text, whatever masks it holds.
class ViewTexts
{
public:
    using Text = QStringView;
    using Mark = TextStore::Mark;

    ViewTexts(TextStore& store, std::vector<QStringView>& pieces) : m_store(store), m_pieces(pieces) {}

    static Text whole(const QString& text) { return text; }
    static qsizetype begin(Text) { return 0; }
    static qsizetype end(Text t) { return t.size(); }
    static bool isEmpty(Text t) { return t.isEmpty(); }
    static QChar at(Text t, qsizetype i) { return t[i]; }
    static bool startsWith(Text t, char16_t c) { return t.startsWith(QChar(c)); }
    static bool endsWith(Text t, char16_t c) { return t.endsWith(QChar(c)); }
    static Text slice(Text t, qsizetype from, qsizetype to) { return t.sliced(from, to - from); }
    static Text trimmed(Text t) { return ::trimmed(t); }
    static Text quoteTrimmed(Text t) { return ::quoteTrimmed(t); }
    static qsizetype indexOf(Text t, char16_t c, qsizetype from) { return t.indexOf(QChar(c), from); }
    static qsizetype indexOfNameMark(Text t, qsizetype from) { return corvane::json::indexOfNameMark(t, from); }
    static qsizetype lastIndexOfNameMark(Text t) { return corvane::json::lastIndexOfNameMark(t); }
    static bool chopLast(Text& t)
    {
        t.chop(1);
        return true;
    }
    static Text classify(Text t, QString* type) { return corvane::json::classifyValue(t, type); }
    static QString toString(Text t) { return t.toString(); }
    static bool same(Text a, Text b) { return a == b; }

    // *out becomes the toggled text: t itself when it stays as it is, else the text written to the store. False
    // when the masking met an unclosed "{".
    bool toggle(Text t, Text* out)
    {
        bool unclosed = false;
        corvane::json::toggleSeparatorMasks(t, m_pieces, &unclosed);
        if (m_pieces.size() == 1 && m_pieces.front().data() == t.data() && m_pieces.front().size() == t.size()) {
            *out = t;
        } else {
            *out = m_store.join(m_pieces);
        }
        return !unclosed;
    }

    Mark mark() const { return m_store.mark(); }
    void release(Mark mark) { m_store.release(mark); }

private:
    TextStore& m_store;
    std::vector<QStringView>& m_pieces;
};

// A bracketed segment masked in a text the parser derived: the positions of its brackets in the base text, and
// how many separators the segments of the same masking hold before it and up to its end.
struct Segment
{
    qsizetype open;
    qsizetype close;
    qsizetype before;
    qsizetype after;
};

// A text derived from a base text, held as the range [b, e) of the bases and the segments [sb, se) of the segment
// list whose "," and ":" it shows masked: every segment listed overlaps the range with its inside. A range lies in
// one base, and one with a segment holds no mask of its base. null marks the null text (the value of a lone quote).
struct Range
{
    qsizetype b = 0;
    qsizetype e = 0;
    std::uint32_t sb = 0;
    std::uint32_t se = 0;
    bool null = false;
};

// The working memory of the ranges.
struct RangeScratch
{
    std::vector<std::int32_t> partner; // for each opening bracket, its closing bracket of the same kind, or -1
    std::vector<qsizetype> separators; // positions of every "," and ":", in order
    std::vector<qsizetype> masks;      // where the masks of the parsed text start, in order
    std::vector<char16_t> bases;       // the parsed text and the bases made after it, once one is made
    std::vector<Segment> segments;
    std::vector<char16_t> left;
    std::vector<char16_t> right;
    std::vector<QStringView> pieces;
    std::vector<qsizetype> openings[2];
};

// Texts as ranges of a base text. In a range that holds no mask of its base, every mask that a text derived from it
// shows was written by the masking: a mask starts with the only "t" it holds, so a mask found in a derived text
// cannot overlap a written one without being it, nor lie wholly in the base's own characters. Each written mask
// stays whole (a text is only ever cut next to a character of the base: a name mark's colon, a level's comma, a
// bracket, a quote or white space; see chopLast()), and removing the masks gives back exactly the range they were
// written over. Such a text is thus the range plus the segments masked in it, and toggling it needs no copy: a text
// that shows masks becomes its range, any other text is masked by looking up the partner of each bracket chosen
// (the pairs of each kind were found once for the whole base). The characters of a text at its ends and wherever
// the parser looks (next to a level's own separators) are the base's own, and a level's separators are found by
// searching the parts between its segments.
//
// The parsed text is the first base. A range that holds masks of the parsed text (only ranges that are not masked
// do) is toggled by removing them, which makes a text without any mask: it becomes a base of its own, and
// everything derived from it stays in it. That happens only near the top of a parse, as every list below is the
// masked or unmasked form of a text without masks.
class RangeTexts
{
public:
    using Text = Range;
    using Mark = std::size_t;

    // The bracket pairs of input are already in scratch.partner (see bracketNesting()).
    RangeTexts(QStringView input, RangeScratch& scratch)
        : m_in(input), m_s(input.utf16()), m_scratch(scratch), m_partner(scratch.partner),
          m_separators(scratch.separators), m_masks(scratch.masks), m_segments(scratch.segments), m_left(scratch.left),
          m_right(scratch.right)
    {
        m_segments.clear();
        m_separators.clear();
        m_scratch.bases.clear();
        indexSeparators(0);
        m_masks.clear();
        for (qsizetype at = input.indexOf(u'%', 1); at > 0; at = input.indexOf(u'%', at + 1)) {
            const QStringView rest = input.sliced(at - 1);
            if (rest.startsWith(corvane::json::kCommaMask) || rest.startsWith(corvane::json::kColonMask)) {
                m_masks.push_back(at - 1);
            }
        }
    }
    Text whole(const QString&) const { return Range{0, m_in.size()}; }
    static qsizetype begin(Text t) { return t.b; }
    static qsizetype end(Text t) { return t.e; }
    static bool isEmpty(Text t) { return t.b == t.e; }
    // Only read where the text holds a character of the base.
    QChar at(Text t, qsizetype i) const { return QChar(units(t)[i]); }
    // A masked separator is neither a bracket, a quote nor white space, and nor is either end of a mask, so the
    // ends of a text can be tested on the base.
    bool startsWith(Text t, char16_t c) const { return t.b < t.e && units(t)[t.b] == c; }
    bool endsWith(Text t, char16_t c) const { return t.b < t.e && units(t)[t.e - 1] == c; }

    Text slice(Text t, qsizetype from, qsizetype to) const
    {
        Range r{from, to, t.sb, t.sb, false};
        if (t.sb == t.se || from >= to) {
            return r;
        }
        const Segment* first = m_segments.data() + t.sb;
        const Segment* last = m_segments.data() + t.se;
        const Segment* sb = firstClosingAfter(first, last, from);
        const Segment* se = firstReachingTo(sb, last, to);
        r.sb = static_cast<std::uint32_t>(sb - m_segments.data());
        r.se = static_cast<std::uint32_t>(se - m_segments.data());
        return r;
    }

    Text trimmed(Text t) const
    {
        const char16_t* s = units(t);
        qsizetype b = t.b;
        qsizetype e = t.e;
        while (b < e && isWhite(s[b])) {
            ++b;
        }
        while (e > b && isWhite(s[e - 1])) {
            --e;
        }
        return b == t.b && e == t.e ? t : slice(t, b, e);
    }

    Text quoteTrimmed(Text t) const
    {
        const char16_t* s = units(t);
        qsizetype e = t.e;
        while (e > t.b && s[e - 1] == u'"') {
            --e;
        }
        qsizetype b = t.b;
        while (b < e && s[b] == u'"') {
            ++b;
        }
        return b == t.b && e == t.e ? t : slice(t, b, e);
    }

    // The first c at or after from that the text shows as it is (c is "," or ":").
    qsizetype indexOf(Text t, char16_t c, qsizetype from) const
    {
        qsizetype pos = std::max(from, t.b);
        if (t.sb == t.se) {
            return pos < t.e ? find(t, c, pos, t.e) : -1;
        }
        const Segment* segment = m_segments.data() + t.sb;
        const Segment* last = m_segments.data() + t.se;
        segment = firstClosingAfter(segment, last, pos);
        while (pos < t.e) {
            if (segment != last && segment->open < pos) {
                pos = segment->close; // pos lies inside: go on after it
                ++segment;
                continue;
            }
            const qsizetype gapEnd = segment != last ? std::min(segment->open, t.e) : t.e;
            const qsizetype found = find(t, c, pos, gapEnd);
            if (found >= 0 || gapEnd == t.e) {
                return found;
            }
            pos = segment->close;
            ++segment;
        }
        return -1;
    }

    qsizetype indexOfNameMark(Text t, qsizetype from) const
    {
        const char16_t* s = units(t);
        for (qsizetype colon = indexOf(t, u':', from + 1); colon >= 0; colon = indexOf(t, u':', colon + 1)) {
            if (colon > t.b && s[colon - 1] == u'"') {
                return colon - 1;
            }
        }
        return -1;
    }

    qsizetype lastIndexOfNameMark(Text t) const
    {
        qsizetype lastMark = -1;
        for (qsizetype mark = indexOfNameMark(t, t.b); mark >= 0; mark = indexOfNameMark(t, mark + 1)) {
            lastMark = mark;
        }
        return lastMark;
    }

    // Removes the last code unit; false when that is a part of a mask (the text would then no longer unmask to
    // its range, and the parse is done again on views).
    bool chopLast(Text& t) const
    {
        if (isMasked(t, t.e - 1)) {
            return false;
        }
        t = slice(t, t.b, t.e - 1);
        return true;
    }

    // What classifyValue() gives for the text. A text that shows no mask written by the masking is the base's own
    // and is classified where it lies; any other is written out when it is short enough to read as anything but a
    // string, a list or an array (eleven code units).
    Text classify(Text t, QString* type)
    {
        if (maskCount(t) == 0) {
            const QStringView text = view(t);
            const QStringView value = corvane::json::classifyValue(text, type);
            if (value.isNull()) {
                return Range{t.b, t.b, t.sb, t.sb, true};
            }
            const qsizetype b = t.b + (value.utf16() - text.utf16());
            return b == t.b && value.size() == t.e - t.b ? t : slice(t, b, b + value.size());
        }
        *type = QStringLiteral("string");
        if (startsWith(t, u'{') && endsWith(t, u'}')) {
            *type = QStringLiteral("list");
        }
        if (startsWith(t, u'[') && endsWith(t, u']')) {
            *type = QStringLiteral("array");
            return t;
        }
        if (startsWith(t, u'"') && endsWith(t, u'"')) {
            *type = QStringLiteral("string");
            return slice(t, t.b + 1, t.e - 1); // a text showing a mask is longer than one code unit
        }
        if (size(t) <= 11) {
            write(t, m_left);
            (void)corvane::json::classifyValue(QStringView(m_left.data(), static_cast<qsizetype>(m_left.size())), type);
        }
        return t;
    }

    QString toString(Text t) const
    {
        if (t.null) {
            return QString();
        }
        if (maskCount(t) == 0) {
            return view(t).toString();
        }
        QString out;
        out.reserve(size(t));
        forEachPiece(t, [&out](QStringView piece) { out.append(piece); });
        return out;
    }

    bool same(Text a, Text b)
    {
        if (size(a) != size(b)) {
            return false;
        }
        if (maskCount(a) == 0 && maskCount(b) == 0) {
            return view(a) == view(b);
        }
        write(a, m_left);
        write(b, m_right);
        return m_left == m_right;
    }

    bool toggle(Text t, Text* out)
    {
        if (maskCount(t) > 0) {
            *out = Range{t.b, t.e, 0, 0, false}; // the masks removed
            return true;
        }
        if (holdsBaseMask(t)) {
            *out = unmasked(t);
            return true;
        }
        return mask(t, out);
    }

    Mark mark() const { return m_segments.size(); }
    void release(Mark mark) { m_segments.resize(mark); }

private:
    // The code units of the bases: positions count over all of them, the parsed text first.
    const char16_t* units(Text) const { return m_s; }
    QStringView view(Text t) const { return QStringView(m_s + t.b, t.e - t.b); }
    qsizetype unitCount() const
    {
        return m_scratch.bases.empty() ? m_in.size() : static_cast<qsizetype>(m_scratch.bases.size());
    }

    // Lists the separators of the base that starts at from (the last one).
    void indexSeparators(qsizetype from)
    {
        corvane::json::forEachOf(QStringView(m_s + from, unitCount() - from), u",:", [&](qsizetype i, char16_t) {
            m_separators.push_back(from + i);
            return true;
        });
    }

    // The text of a range that holds masks of the parsed text (only such a range holds masks), with them removed,
    // as a new base after the last one (which holds none).
    Text unmasked(Text t)
    {
        corvane::json::toggleSeparatorMasks(m_in.sliced(t.b, t.e - t.b), m_scratch.pieces, nullptr);
        std::vector<char16_t>& all = m_scratch.bases;
        if (all.empty()) {
            all.assign(m_in.utf16(), m_in.utf16() + m_in.size());
        }
        const qsizetype from = static_cast<qsizetype>(all.size());
        for (QStringView piece : m_scratch.pieces) {
            all.insert(all.end(), piece.utf16(), piece.utf16() + piece.size());
        }
        m_s = all.data();
        const qsizetype to = static_cast<qsizetype>(all.size());
        indexSeparators(from);
        m_partner.resize(all.size());
        std::vector<qsizetype>& curly = m_scratch.openings[0];
        std::vector<qsizetype>& square = m_scratch.openings[1];
        curly.clear();
        square.clear();
        corvane::json::forEachOf(QStringView(m_s + from, to - from), u"{}[]", [&](qsizetype i, char16_t c) {
            if (c == u'{' || c == u'[') {
                (c == u'{' ? curly : square).push_back(from + i);
                m_partner[static_cast<std::size_t>(from + i)] = -1;
            } else {
                std::vector<qsizetype>& open = c == u'}' ? curly : square;
                if (!open.empty()) {
                    m_partner[static_cast<std::size_t>(open.back())] = static_cast<std::int32_t>(from + i);
                    open.pop_back();
                }
            }
            return true;
        });
        return Range{from, to, 0, 0, false};
    }

    // Whether the range (which shows no mask written by the masking) holds a mask of its base.
    bool holdsBaseMask(Text t) const
    {
        if (m_masks.empty()) {
            return false;
        }
        const auto first = std::lower_bound(m_masks.begin(), m_masks.end(), t.b);
        return first != m_masks.end() && *first + corvane::json::kCommaMask.size() <= t.e;
    }

    // The first of the segments [first, last) that closes after pos (segments are ordered and disjoint).
    static const Segment* firstClosingAfter(const Segment* first, const Segment* last, qsizetype pos)
    {
        if (last - first > 8) {
            return std::partition_point(first, last, [pos](const Segment& s) { return s.close <= pos; });
        }
        while (first != last && first->close <= pos) {
            ++first;
        }
        return first;
    }

    // The first of the segments [first, last) whose inside does not start before to.
    static const Segment* firstReachingTo(const Segment* first, const Segment* last, qsizetype to)
    {
        if (last - first > 8) {
            return std::partition_point(first, last, [to](const Segment& s) { return s.open + 1 < to; });
        }
        while (first != last && first->open + 1 < to) {
            ++first;
        }
        return first;
    }

    // The first c in [from, to), or -1.
    qsizetype find(Text, char16_t c, qsizetype from, qsizetype to) const
    {
        const qsizetype at = QStringView(m_s + from, to - from).indexOf(QChar(c));
        return at < 0 ? -1 : from + at;
    }

    // How many "," and ":" lie in [from, to) of the base of t.
    qsizetype separatorsIn(Text, qsizetype from, qsizetype to) const
    {
        if (from >= to) {
            return 0;
        }
        const auto first = std::lower_bound(m_separators.begin(), m_separators.end(), from);
        return std::lower_bound(first, m_separators.end(), to) - first;
    }

    // How many masks written by the masking the text shows.
    qsizetype maskCount(Text t) const
    {
        if (t.sb == t.se) {
            return 0;
        }
        const Segment& first = m_segments[t.sb];
        const Segment& last = m_segments[t.se - 1];
        qsizetype count = last.after - first.before;
        count -= separatorsIn(t, first.open + 1, t.b); // inside the first segment, before the range
        count -= separatorsIn(t, t.e, last.close);     // inside the last one, after it
        return count;
    }

    qsizetype size(Text t) const { return t.e - t.b + maskCount(t) * (corvane::json::kCommaMask.size() - 1); }

    bool isMasked(Text t, qsizetype at) const
    {
        const char16_t c = units(t)[at];
        if (c != u',' && c != u':') {
            return false;
        }
        const Segment* first = m_segments.data() + t.sb;
        const Segment* last = m_segments.data() + t.se;
        const Segment* segment = firstClosingAfter(first, last, at);
        return segment != last && segment->open < at;
    }

    // Calls visit with the pieces whose concatenation is the text.
    template <typename Visit>
    void forEachPiece(Text t, Visit visit) const
    {
        qsizetype run = t.b;
        for (std::uint32_t k = t.sb; k < t.se; ++k) {
            const Segment& s = m_segments[k];
            const qsizetype to = std::min(s.close, t.e);
            for (auto it = std::lower_bound(m_separators.begin(), m_separators.end(), std::max(s.open + 1, t.b));
                 it != m_separators.end() && *it < to;
                 ++it) {
                visit(QStringView(m_s + run, *it - run));
                visit(m_s[*it] == u',' ? corvane::json::kCommaMask : corvane::json::kColonMask);
                run = *it + 1;
            }
        }
        visit(QStringView(m_s + run, t.e - run));
    }

    void write(Text t, std::vector<char16_t>& out) const
    {
        out.clear();
        forEachPiece(t,
                     [&out](QStringView piece) { out.insert(out.end(), piece.utf16(), piece.utf16() + piece.size()); });
    }

    // Masks the text (which shows no mask and holds none): *out becomes its range with its segments. False when a
    // chosen "{" is not closed in the range.
    bool mask(Text t, Text* out)
    {
        const qsizetype b = t.b;
        const qsizetype e = t.e;
        const std::uint32_t sb = static_cast<std::uint32_t>(m_segments.size());
        qsizetype curly = find(t, u'{', b, e); // the first "{" at or after start, or -1
        qsizetype masked = 0;
        qsizetype start = b;
        bool closed = true;
        while (start < e) {
            if (curly >= 0 && curly < start) {
                curly = find(t, u'{', start, e);
            }
            // The first "[" at or after start matters only when it comes before the first "{": it is looked for
            // only there, so a level does not search the text beyond its next "{". A "[" at the very start of the
            // remainder is passed over in favour of the first "{".
            const qsizetype square = find(t, u'[', start, curly >= 0 ? curly : e);
            const bool chooseCurly = square < 0 || square == start;
            const qsizetype at = chooseCurly ? curly : square;
            if (at < 0) {
                break;
            }
            const qsizetype close = m_partner[static_cast<std::size_t>(at)];
            if (close < 0 || close >= e) {
                if (chooseCurly) {
                    closed = false;
                    break;
                }
                start = at; // an unclosed "[" masks nothing; the remainder now starts at it
                continue;
            }
            const qsizetype inside = separatorsIn(t, at + 1, close);
            if (inside > 0) {
                m_segments.push_back({at, close, masked, masked + inside});
                masked += inside;
            }
            start = close + 1;
        }
        *out = Range{b, e, sb, static_cast<std::uint32_t>(m_segments.size()), false};
        return closed;
    }

    QStringView m_in;
    const char16_t* m_s; // the code units of the bases
    RangeScratch& m_scratch;
    std::vector<std::int32_t>& m_partner;
    std::vector<qsizetype>& m_separators;
    std::vector<qsizetype>& m_masks;
    std::vector<Segment>& m_segments;
    std::vector<char16_t>& m_left;
    std::vector<char16_t>& m_right;
};

// The descent, the same for both kinds of text.
template <typename Texts>
class Parser
{
public:
    using Text = typename Texts::Text;
    using Frame = ::Frame<Text, typename Texts::Mark>;

    Parser(Texts& texts, std::vector<Frame>& frames) : m_texts(texts), m_frames(frames) {}
    ~Parser() { m_frames.clear(); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void parse(CJson* node, const QString& text)
    {
        if (parseNode(node, m_texts.whole(text), 0)) {
            drain();
        }
    }

    void parseMembers(CJson* node, const QString& text)
    {
        if (pushMembers(node, m_texts.whole(text), 0)) {
            drain();
        }
    }

    CJson::ParseError error() const { return m_error; }
    // Whether the parse stopped because the texts could not follow it (see RangeTexts::chopLast).
    bool abandoned() const { return m_abandoned; }

private:
    bool fail(CJson::ParseError error)
    {
        m_error = error;
        m_frames.clear();
        return false;
    }

    bool abandon()
    {
        m_abandoned = true;
        m_frames.clear();
        return false;
    }

    bool toggle(Text text, Text* out) { return m_texts.toggle(text, out) || fail(CJson::ParseError::UnclosedBrace); }

    bool holdsTwoNameMarks(Text t, qsizetype* first) const
    {
        *first = m_texts.indexOfNameMark(t, Texts::begin(t));
        return *first >= 0 && m_texts.indexOfNameMark(t, *first + kNameMark.size()) >= 0;
    }

    Text inner(Text t) const { return m_texts.slice(t, Texts::begin(t) + 1, Texts::end(t) - 1); }

    // Fills node from one member text. Returns false when the parse has to end.
    bool parseNode(CJson* node, Text text, int depth)
    {
        Texts& x = m_texts;
        Text t = x.trimmed(text);
        if (x.startsWith(t, u'{') || x.startsWith(t, u'[')) {
            t = x.slice(t, Texts::begin(t) + 1, Texts::end(t));
            if (!Texts::isEmpty(t) && !x.chopLast(t)) {
                return abandon();
            }
        }
        qsizetype split = -1; // where the first name mark lies, once holdsTwoNameMarks() has looked
        if ((x.startsWith(t, u'{') && x.endsWith(t, u'}')) || holdsTwoNameMarks(t, &split)) {
            return pushMembers(node, x.trimmed(t), depth);
        }
        if (split >= 0) {
            ++split;
        } else {
            split = x.indexOf(t, u':', Texts::begin(t));
        }
        Text valueText = t;
        if (split >= 0) {
            node->name = x.toString(x.quoteTrimmed(x.trimmed(x.slice(t, Texts::begin(t), split))));
            valueText = x.quoteTrimmed(x.trimmed(x.slice(t, split + 1, Texts::end(t))));
        }

        // Container step: a value that still holds its brackets is split into children (and not kept as the value).
        const Text v = x.classify(valueText, &node->type);
        Text members;
        if (x.startsWith(v, u'[') && x.endsWith(v, u']')) {
            members = x.trimmed(inner(v));
            if (!x.startsWith(members, u'{') && !x.endsWith(members, u'}')) {
                if (!toggle(members, &members)) {
                    node->value = x.toString(v); // a parse that stops here keeps the value
                    return false;
                }
            }
        } else if (x.startsWith(v, u'{') && x.endsWith(v, u'}')) {
            members = node->name.isEmpty() ? v : x.trimmed(inner(v));
        } else {
            node->value = x.toString(v);
            return true;
        }
        node->value.clear();
        if (!toggle(members, &members)) {
            return false;
        }
        return pushMembers(node, members, depth);
    }

    bool pushMembers(CJson* node, Text text, int depth)
    {
        if (depth >= kMaxDescent) {
            return fail(CJson::ParseError::TooDeep);
        }
        Frame frame{node, Text(), 0, 0, -1, false, depth + 1, {}};
        if (!toggle(text, &frame.text)) {
            return false;
        }
        frame.pos = Texts::begin(frame.text);
        frame.memberStart = frame.pos;
        frame.lastMark = kUnknown;
        frame.top = m_texts.mark();
        for (const Frame& outer : m_frames) {
            if (m_texts.same(m_texts.slice(outer.text, outer.memberStart, Texts::end(outer.text)), frame.text)) {
                // The member that outer is parsing would never end: it is not kept.
                CJsonParser::dropLast(outer.node);
                return fail(CJson::ParseError::NoSeparator);
            }
        }
        m_frames.push_back(frame);
        return true;
    }

    // Position of the comma that ends the member starting at f.pos, or -1 when none does.
    // Sets *emptyMember when the remainder starts with a comma.
    qsizetype findSeparator(Frame& f, bool* emptyMember) const
    {
        const Texts& x = m_texts;
        const Text t = f.text;
        for (qsizetype e = x.indexOf(t, u',', f.pos); e >= 0; e = x.indexOf(t, u',', e + 1)) {
            if (e == f.pos) {
                *emptyMember = true;
                return -1;
            }
            const QChar before = x.at(t, e - 1);
            if (before == u'}' || before == u']' || before == u'"') {
                return e;
            }
            // Walk left over a number; a colon directly after a closing quote (the name mark) makes the comma
            // a separator. The first character of the remainder is never read as a walk step.
            for (qsizetype i = e - 1; i > f.pos;) {
                const QChar c = x.at(t, i);
                --i;
                if (isDigitOrDot(c)) {
                    continue;
                }
                if (c == u':') {
                    if (x.at(t, i) == u'"') {
                        return e;
                    }
                    continue;
                }
                break;
            }
            if (f.lastMark == kUnknown) {
                f.lastMark = x.lastIndexOfNameMark(t);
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
            e = Texts::end(f.text);
        }
        m_texts.release(f.top); // the texts of the member before are no longer used
        Text member = m_texts.slice(f.text, f.pos, e);
        f.memberStart = f.pos;
        f.pos = e + 1;
        CJson* node = f.node;
        const int depth = f.depth; // f may dangle once a frame is pushed below

        if (m_texts.indexOfNameMark(member, Texts::begin(member)) < 0) {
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
            if (f.started && f.pos >= Texts::end(f.text)) {
                m_frames.pop_back();
                continue;
            }
            if (!step()) {
                return;
            }
        }
    }

    Texts& m_texts;
    std::vector<Frame>& m_frames;
    CJson::ParseError m_error = CJson::ParseError::None;
    bool m_abandoned = false;
};

// The working memory of a parse, kept from one parse to the next on the same thread so that a parse allocates
// for its nodes and little else.
struct Scratch
{
    std::vector<Frame<QStringView, TextStore::Mark>> viewFrames;
    std::vector<Frame<Range, std::size_t>> rangeFrames;
    std::vector<QStringView> pieces;
    std::vector<qsizetype> curly;
    std::vector<qsizetype> square;
    TextStore store;
    RangeScratch ranges;
    bool busy = false;
};

// Runs a parse of text (run(parser) with either kind of parser) that fills root. Each level of the descent works
// over the text of that level, so a deeply nested text is refused before anything is parsed.
template <typename Run>
CJson::ParseError parseWith(Scratch& scratch, CJson* root, const QString& text, Run run)
{
    // Positions of the ranges are kept in 32 bits. Besides the parsed text, the bases hold the texts that removing
    // its masks makes: one at most, for the root's own list (every list below it is the masked or unmasked form of a
    // text without masks), shorter than the parsed text. This limit keeps every position far below 2^31.
    const bool ranges = !text.isEmpty() && text.size() < kMaxRangeText;
    if (bracketNesting(text, scratch.curly, scratch.square, ranges ? &scratch.ranges.partner : nullptr) >
        CJson::MaxParseDepth) {
        return CJson::ParseError::TooDeep;
    }
    CJson::ParseError error = CJson::ParseError::None;
    if (ranges) {
        bool abandoned = false;
        // What the parse may change on root, to start again on views if the ranges cannot follow it.
        const QString name = root->name;
        const QString type = root->type;
        const QString value = root->value;
        const int children = root->GetChildCount();
        {
            RangeTexts texts(text, scratch.ranges);
            Parser<RangeTexts> parser(texts, scratch.rangeFrames);
            run(parser);
            abandoned = parser.abandoned();
            error = parser.error();
        }
        if (text.size() > kKeptStore) {
            scratch.ranges = RangeScratch(); // the working memory of a large text is given back
        }
        if (!abandoned) {
            return error;
        }
        while (root->GetChildCount() > children) {
            CJsonParser::dropLast(root);
        }
        root->name = name;
        root->type = type;
        root->value = value;
    }
    ViewTexts texts(scratch.store, scratch.pieces);
    {
        Parser<ViewTexts> parser(texts, scratch.viewFrames);
        run(parser);
        error = parser.error();
    }
    scratch.store.reset(kKeptStore);
    return error;
}

// The thread's working memory, or a new one when it is taken (no parse runs inside another today).
template <typename Run>
CJson::ParseError withParser(CJson* root, const QString& text, Run run)
{
    thread_local Scratch kept;
    if (kept.busy) {
        Scratch own;
        own.busy = true;
        return parseWith(own, root, text, run);
    }
    kept.busy = true;
    const CJson::ParseError error = parseWith(kept, root, text, run);
    kept.busy = false;
    return error;
}

} // namespace

void CJson::Parse(const QString& text)
{
    parseError = withParser(this, text, [&](auto& parser) { parser.parse(this, text); });
}

void CJson::ParseMembers(CJson* node, const QString& text)
{
    const CJson::ParseError error = withParser(node, text, [&](auto& parser) { parser.parseMembers(node, text); });
    CJsonParser::setError(node, error);
}

QString CJson::ToggleSeparatorMasks(const QString& text)
{
    return corvane::json::toggleSeparatorMasks(text, nullptr);
}
