#pragma once

// Internal to corvane_json: the fixed texts of the compact format and the separator masking shared by the
// parser and the writer.
#include <QString>
#include <QStringView>

#include <cstddef>
#include <vector>

namespace corvane::json {

// Ends the name of a member: a closing quote directly followed by a colon.
inline constexpr QStringView kNameMark = u"\":";
// Stand-ins for "," and ":" inside a nested object or array while a member list is split.
inline constexpr QStringView kCommaMask = u"t%2Cm%2Cp";
inline constexpr QStringView kColonMask = u"t%3Am%3Ap";

// Removes the masks from a text that holds any; otherwise masks every "," and ":" inside the bracketed
// segments that start at the chosen opening brackets. When an opening "{" has no closing "}", masking stops
// there and the rest of the text is appended as it is; *unclosedBrace (when given) then becomes true.
QString toggleSeparatorMasks(const QString& text, bool* unclosedBrace);

// The same result as pieces whose concatenation is the toggled text: views into text and into the fixed mask and
// separator texts, in order (pieces is emptied first). A text that stays as it is gives the one piece text.
void toggleSeparatorMasks(QStringView text, std::vector<QStringView>& pieces, bool* unclosedBrace);

// The first name mark at or after from, or -1 (the same as text.indexOf(kNameMark, from)). It looks for the
// colons with the string library's character search, which is much faster than a search for the pair.
inline qsizetype indexOfNameMark(QStringView text, qsizetype from = 0)
{
    for (qsizetype colon = text.indexOf(u':', from + 1); colon > 0; colon = text.indexOf(u':', colon + 1)) {
        if (text[colon - 1] == kNameMark[0]) {
            return colon - 1;
        }
    }
    return -1;
}

// The last name mark, or -1 (the same as text.lastIndexOf(kNameMark)).
inline qsizetype lastIndexOfNameMark(QStringView text)
{
    for (qsizetype colon = text.lastIndexOf(u':'); colon > 0; colon = text.lastIndexOf(u':', colon - 1)) {
        if (text[colon - 1] == kNameMark[0]) {
            return colon - 1;
        }
    }
    return -1;
}

// What CJson::SetValue() makes of a text: sets *type and returns the part of text that is stored as the value.
QStringView classifyValue(QStringView text, QString* type);

// Calls visit(position, character) for every occurrence of one of the characters in text, in order. The text is
// searched with QStringView::indexOf, one search per occurrence and character, so the cost lies in the string
// library's search and not in a loop over every character.
template <std::size_t N, typename Visit>
void forEachOf(QStringView text, const char16_t (&characters)[N], Visit visit)
{
    constexpr std::size_t kCount = N - 1; // without the terminating zero
    qsizetype next[kCount];
    for (std::size_t k = 0; k < kCount; ++k) {
        next[k] = text.indexOf(QChar(characters[k]));
    }
    for (;;) {
        std::size_t first = kCount;
        for (std::size_t k = 0; k < kCount; ++k) {
            if (next[k] >= 0 && (first == kCount || next[k] < next[first])) {
                first = k;
            }
        }
        if (first == kCount) {
            return;
        }
        const qsizetype at = next[first];
        next[first] = text.indexOf(QChar(characters[first]), at + 1);
        if (!visit(at, characters[first])) {
            return;
        }
    }
}

} // namespace corvane::json
