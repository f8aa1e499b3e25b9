#include "package/SavePath.h"

#include <QList>
#include <QStringView>

namespace {

bool IsControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// The index of the first UTF-16 unit of text that is a control character or a surrogate without its partner; -1.
qsizetype FirstUnencodable(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (IsControl(ch.unicode())) {
            return i;
        }
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (ch.isSurrogate()) {
            return i;
        }
    }
    return -1;
}

} // namespace

QString SavePathProblem(const QString& path)
{
    if (path.isEmpty()) {
        return QStringLiteral("an empty path");
    }
    const qsizetype bad = FirstUnencodable(path);
    if (bad >= 0) {
        const char16_t unit = path.at(bad).unicode();
        const QString code = QString::number(unit, 16).toUpper().rightJustified(4, u'0');
        return QChar(unit).isSurrogate()
                   ? QStringLiteral("a lone UTF-16 surrogate (U+%1), which has no UTF-8 form").arg(code)
                   : QStringLiteral("a control character (U+%1)").arg(code);
    }
    if (path.startsWith(u'/')) {
        return QStringLiteral("an absolute path (it begins with \"/\")");
    }
    if (path.contains(u'\\')) {
        return QStringLiteral("a backslash, which is no folder separator on the device");
    }
    if (path.size() >= 2 && path.at(1) == u':' && path.at(0).isLetter() && path.at(0).unicode() < 0x80) {
        return QStringLiteral("a drive letter");
    }
    // A folder entry ends in "/": its last segment is the empty one after that slash.
    const QStringView body = path.endsWith(u'/') ? QStringView(path).chopped(1) : QStringView(path);
    for (const QStringView segment : body.split(u'/')) {
        if (segment.isEmpty()) {
            return QStringLiteral("an empty segment (\"//\")");
        }
        if (segment == u"." || segment == u"..") {
            return QStringLiteral("a \"%1\" segment").arg(segment.toString());
        }
    }
    return QString();
}

bool IsSafeSavePath(const QString& path)
{
    return SavePathProblem(path).isEmpty();
}

QString QuotedSavePath(const QString& path)
{
    QString quoted = QStringLiteral("\"");
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar ch = path.at(i);
        const char16_t unit = ch.unicode();
        if (ch.isHighSurrogate() && i + 1 < path.size() && path.at(i + 1).isLowSurrogate()) {
            quoted += ch;
            quoted += path.at(++i);
        } else if (unit == u'\t') {
            quoted += QStringLiteral("\\t");
        } else if (unit == u'\n') {
            quoted += QStringLiteral("\\n");
        } else if (unit == u'\r') {
            quoted += QStringLiteral("\\r");
        } else if (unit == u'"' || unit == u'\\') {
            quoted += u'\\';
            quoted += ch;
        } else if (unit < 0x80 && IsControl(unit)) {
            quoted += QStringLiteral("\\x%1").arg(static_cast<unsigned>(unit), 2, 16, QLatin1Char('0'));
        } else if (IsControl(unit) || ch.isSurrogate()) {
            quoted += QStringLiteral("\\u%1").arg(static_cast<unsigned>(unit), 4, 16, QLatin1Char('0'));
        } else {
            quoted += ch;
        }
    }
    return quoted + u'"';
}
