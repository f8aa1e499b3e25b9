#include "json/CJsonSeparators.h"

#include <numeric>
#include <vector>

namespace corvane::json {

namespace {

// Both masks start with these two characters and have the same length.
constexpr QStringView kMaskStart = u"t%";
static_assert(kCommaMask.size() == kColonMask.size());

// The next place at or after from where a mask could start (an occurrence of kMaskStart), or -1. It looks for the
// mask's rarer second character with the string library's character search.
qsizetype nextMaskStart(QStringView text, qsizetype from)
{
    for (qsizetype at = text.indexOf(kMaskStart[1], from + 1); at >= 0; at = text.indexOf(kMaskStart[1], at + 1)) {
        if (text[at - 1] == kMaskStart[0]) {
            return at - 1;
        }
    }
    return -1;
}

bool holdsMask(QStringView text)
{
    for (qsizetype at = nextMaskStart(text, 0); at >= 0; at = nextMaskStart(text, at + 1)) {
        const QStringView rest = text.sliced(at);
        if (rest.startsWith(kCommaMask) || rest.startsWith(kColonMask)) {
            return true;
        }
    }
    return false;
}

// Where the bracketed segment that starts at an opening bracket ends: just after the closing bracket of the same
// kind at which the count of that kind returns to zero, or -1 when it never does. Brackets of the other kind are
// not looked at.
qsizetype scanSegmentEnd(QStringView text, qsizetype at)
{
    const char16_t brackets[3] = {text[at].unicode(), text[at] == u'{' ? u'}' : u']', 0};
    qsizetype count = 0;
    qsizetype end = -1;
    forEachOf(text.sliced(at), brackets, [&](qsizetype i, char16_t c) {
        if (c == brackets[0]) {
            ++count;
        } else if (--count == 0) {
            end = at + i + 1;
            return false;
        }
        return true;
    });
    return end;
}

// The same for every opening "[" at once (a stack pass gives the same pairs as counting forward from each).
std::vector<qsizetype> squareSegmentEnds(QStringView text)
{
    std::vector<qsizetype> ends(static_cast<size_t>(text.size()), -1);
    std::vector<qsizetype> openings;
    forEachOf(text, u"[]", [&](qsizetype i, char16_t c) {
        if (c == u'[') {
            openings.push_back(i);
        } else if (!openings.empty()) {
            ends[static_cast<size_t>(openings.back())] = i + 1;
            openings.pop_back();
        }
        return true;
    });
    return ends;
}

void appendPiece(std::vector<QStringView>& pieces, QStringView piece)
{
    if (!piece.isEmpty()) {
        pieces.push_back(piece);
    }
}

void appendMasked(std::vector<QStringView>& pieces, QStringView segment)
{
    qsizetype run = 0;
    forEachOf(segment, u",:", [&](qsizetype i, char16_t c) {
        appendPiece(pieces, segment.sliced(run, i - run));
        pieces.push_back(c == u',' ? kCommaMask : kColonMask);
        run = i + 1;
        return true;
    });
    appendPiece(pieces, segment.sliced(run));
}

// Replaces every comma mask by "," and every colon mask by ":" in one pass. The two masks cannot overlap each
// other or themselves, so this is the same as replacing all comma masks first and then all colon masks.
void unmasked(QStringView view, std::vector<QStringView>& pieces)
{
    static constexpr QStringView kComma = u",";
    static constexpr QStringView kColon = u":";
    qsizetype run = 0;
    qsizetype at = nextMaskStart(view, 0);
    while (at >= 0) {
        const QStringView rest = view.sliced(at);
        QStringView replacement;
        if (rest.startsWith(kCommaMask)) {
            replacement = kComma;
        } else if (rest.startsWith(kColonMask)) {
            replacement = kColon;
        }
        if (replacement.isNull()) {
            at = nextMaskStart(view, at + 1);
            continue;
        }
        appendPiece(pieces, view.sliced(run, at - run));
        pieces.push_back(replacement);
        run = at + kCommaMask.size();
        at = nextMaskStart(view, run);
    }
    appendPiece(pieces, view.sliced(run));
}

} // namespace

QString toggleSeparatorMasks(const QString& text, bool* unclosedBrace)
{
    std::vector<QStringView> pieces;
    toggleSeparatorMasks(text, pieces, unclosedBrace);
    if (pieces.size() == 1 && pieces.front().data() == text.data() && pieces.front().size() == text.size()) {
        return text; // nothing to mask: the text itself (shared, not copied)
    }
    QString result;
    result.reserve(std::accumulate(pieces.begin(), pieces.end(), qsizetype{0}, [](qsizetype sum, QStringView piece) {
        return sum + piece.size();
    }));
    for (QStringView piece : pieces) {
        result.append(piece);
    }
    return result;
}

void toggleSeparatorMasks(QStringView text, std::vector<QStringView>& pieces, bool* unclosedBrace)
{
    pieces.clear();
    if (unclosedBrace != nullptr) {
        *unclosedBrace = false;
    }
    if (holdsMask(text)) {
        unmasked(text, pieces);
        return;
    }

    qsizetype square = text.indexOf(u'[');
    qsizetype curly = text.indexOf(u'{');
    if (square < 0 && curly < 0) {
        pieces.push_back(text);
        return;
    }

    const qsizetype size = text.size();
    // Matched segments are disjoint, so scanning forward for each costs linear time in all. Only an unclosed "["
    // is scanned to the end and then passed over; after the first one, all "[" are paired in one pass.
    std::vector<qsizetype> squareEnds;
    qsizetype start = 0; // the remainder is text[start, size)
    // square and curly: the first "[" and first "{" at or after start; they stay valid while start does not pass them.
    while (start < size) {
        if (square >= 0 && square < start) {
            square = text.indexOf(u'[', start);
        }
        if (curly >= 0 && curly < start) {
            curly = text.indexOf(u'{', start);
        }
        // A "[" at the very start of the remainder is passed over in favour of the first "{".
        const bool chooseCurly = (curly >= 0 && (square < 0 || curly < square)) || square < 0 || square == start;
        const qsizetype at = chooseCurly ? curly : square;
        if (at < 0) {
            break;
        }
        qsizetype end = -1;
        if (chooseCurly || squareEnds.empty()) {
            end = scanSegmentEnd(text, at);
            if (end < 0 && !chooseCurly) {
                squareEnds = squareSegmentEnds(text);
            }
        } else {
            end = squareEnds[static_cast<size_t>(at)];
        }
        appendPiece(pieces, text.sliced(start, at - start));
        if (end < 0) {
            if (chooseCurly) {
                // No closing brace: the segment would be empty at the same place again and again.
                if (unclosedBrace != nullptr) {
                    *unclosedBrace = true;
                }
                start = at;
                break;
            }
            // An unclosed "[" yields an empty segment; the remainder now starts at it, so it is passed over.
            start = at;
            continue;
        }
        appendMasked(pieces, text.sliced(at, end - at));
        start = end;
    }
    appendPiece(pieces, text.sliced(start));
}

} // namespace corvane::json
