#include "json/CJsonSeparators.h"

#include <vector>

namespace corvane::json {

namespace {

// For every opening bracket of one kind, the position just after the closing bracket where the count of that
// kind returns to zero, or -1 when it never does. Brackets of the other kind are not looked at. A stack pass over
// the whole text gives the same pairs as counting forward from each opening bracket, in linear time.
std::vector<qsizetype> segmentEnds(const QString& text, QChar open, QChar close)
{
    std::vector<qsizetype> ends(static_cast<size_t>(text.size()), -1);
    std::vector<qsizetype> openings;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == open) {
            openings.push_back(i);
        } else if (text[i] == close && !openings.empty()) {
            ends[static_cast<size_t>(openings.back())] = i + 1;
            openings.pop_back();
        }
    }
    return ends;
}

void appendMasked(QString& out, QStringView segment)
{
    for (QChar c : segment) {
        if (c == u',') {
            out.append(kCommaMask);
        } else if (c == u':') {
            out.append(kColonMask);
        } else {
            out.append(c);
        }
    }
}

} // namespace

QString toggleSeparatorMasks(const QString& text, bool* unclosedBrace)
{
    if (unclosedBrace != nullptr) {
        *unclosedBrace = false;
    }
    if (text.contains(kCommaMask) || text.contains(kColonMask)) {
        QString result = text;
        result.replace(kCommaMask.toString(), QStringLiteral(","));
        result.replace(kColonMask.toString(), QStringLiteral(":"));
        return result;
    }

    const qsizetype size = text.size();
    std::vector<qsizetype> squareEnds;
    std::vector<qsizetype> curlyEnds;
    QString result;
    result.reserve(size);
    qsizetype start = 0; // the remainder is text[start, size)
    // First "[" and first "{" at or after start; they stay valid while start does not pass them.
    qsizetype square = text.indexOf(u'[');
    qsizetype curly = text.indexOf(u'{');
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
        std::vector<qsizetype>& ends = chooseCurly ? curlyEnds : squareEnds;
        if (ends.empty()) {
            ends = chooseCurly ? segmentEnds(text, u'{', u'}') : segmentEnds(text, u'[', u']');
        }
        const qsizetype end = ends[static_cast<size_t>(at)];
        result.append(QStringView(text).sliced(start, at - start));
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
        appendMasked(result, QStringView(text).sliced(at, end - at));
        start = end;
    }
    result.append(QStringView(text).sliced(start));
    return result;
}

} // namespace corvane::json
