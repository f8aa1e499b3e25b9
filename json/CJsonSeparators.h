#pragma once

// Internal to corvane_json: the fixed texts of the compact format and the separator masking shared by the
// parser and the writer.
#include <QString>
#include <QStringView>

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

} // namespace corvane::json
