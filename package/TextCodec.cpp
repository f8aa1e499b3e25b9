#include "package/TextCodec.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_codePageLock;
// Empty means no override is set.
QByteArray g_codePageOverride; // guarded by g_codePageLock

// The name spelled "UTF-8" or "UTF8" in any case (compared without making an uppercase copy).
bool isUtf8Name(const QByteArray& name)
{
    return name.compare("UTF-8", Qt::CaseInsensitive) == 0 || name.compare("UTF8", Qt::CaseInsensitive) == 0;
}

// A conversion descriptor for the pair in its initial state. Descriptors are opened once per thread and pair and
// kept for the next conversion (opening one looks up and loads the conversion tables every time).
iconv_t openConverter(const char* to, const char* from)
{
    struct Converter
    {
        std::string to;
        std::string from;
        iconv_t cd;
    };
    struct Converters
    {
        std::vector<Converter> open;
        ~Converters()
        {
            for (const Converter& converter : open) {
                iconv_close(converter.cd);
            }
        }
    };
    thread_local Converters converters;
    for (const Converter& converter : converters.open) {
        if (converter.to == to && converter.from == from) {
            iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
            return converter.cd;
        }
    }
    iconv_t cd = iconv_open(to, from);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        converters.open.push_back({to, from, cd});
    }
    return cd;
}

// Runs iconv over the whole input. On a sequence the target cannot take or the source cannot read, appends
// `replacement` and skips `skip(input)` bytes of input. Returns false only when iconv cannot open the pair.
template <typename Skip>
bool convertAll(const char* to,
                const char* from,
                const char* input,
                size_t inputLength,
                QByteArray& output,
                const QByteArray& replacement,
                Skip skip)
{
    iconv_t cd = openConverter(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    output.clear();
    output.reserve(static_cast<qsizetype>(inputLength * 2 + 8));
    char chunk[4096];
    char* in = const_cast<char*>(input);
    size_t inLeft = inputLength;
    while (inLeft > 0) {
        char* out = chunk;
        size_t outLeft = sizeof(chunk);
        const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        const int error = errno;
        output.append(chunk, static_cast<qsizetype>(out - chunk));
        if (rc != static_cast<size_t>(-1)) {
            continue;
        }
        if (error == E2BIG) {
            continue;
        }
        // EILSEQ (unreadable or unmappable) and EINVAL (cut off at the end): replace and move on.
        output.append(replacement);
        const size_t n = std::min(inLeft, std::max<size_t>(1, skip(in, inLeft)));
        in += n;
        inLeft -= n;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    char* out = chunk;
    size_t outLeft = sizeof(chunk);
    iconv(cd, nullptr, nullptr, &out, &outLeft);
    output.append(chunk, static_cast<qsizetype>(out - chunk));
    return true;
}

// Length of the UTF-8 sequence starting at `p` (the input of ToAnsi is always valid UTF-8).
size_t utf8SequenceLength(const char* p, size_t left)
{
    // The lead byte alone gives the length: 0xE2 yields 3, so an unmappable euro sign is skipped
    // whole and becomes one "?" instead of three.
    const auto c = static_cast<unsigned char>(*p);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, left);
}

} // namespace

bool SetAnsiCodePage(const QByteArray& charset)
{
    if (!charset.isEmpty()) {
        iconv_t cd = iconv_open("UTF-8", charset.constData());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            return false;
        }
        iconv_close(cd);
    }
    std::lock_guard<std::mutex> lock(g_codePageLock);
    g_codePageOverride = charset;
    return true;
}

QByteArray AnsiCodePage()
{
    {
        std::lock_guard<std::mutex> lock(g_codePageLock);
        if (!g_codePageOverride.isEmpty()) {
            return g_codePageOverride;
        }
    }
    const char* codeset = nl_langinfo(CODESET);
    // The answer for the locale's charset last seen on this thread, kept so that a conversion does not build
    // the name again.
    thread_local QByteArray lastCodeset;
    thread_local QByteArray lastName;
    if (codeset && !lastName.isEmpty() && lastCodeset == codeset) {
        return lastName;
    }
    QByteArray name = codeset ? QByteArray(codeset) : QByteArray();
    lastCodeset = name;
    // The C locale reports plain ASCII; treat it as UTF-8, as a Linux desktop is.
    if (name.isEmpty() || name == "ANSI_X3.4-1968" || name.toUpper() == "ASCII" || name.toUpper() == "US-ASCII") {
        name = QByteArrayLiteral("UTF-8");
    }
    lastName = codeset ? name : QByteArray();
    return name;
}

QByteArray LegacyCodePage()
{
    // With code page "UTF-8" this gives GB18030; with an override such as "CP936" it gives "CP936"
    // unchanged.
    const QByteArray ansi = AnsiCodePage();
    return isUtf8Name(ansi) ? QByteArrayLiteral("GB18030") : ansi;
}

QByteArray ToAnsi(const QString& text)
{
    return ToAnsi(QStringView(text));
}

QByteArray ToAnsi(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    const QByteArray charset = AnsiCodePage();
    if (isUtf8Name(charset)) {
        return utf8;
    }
    QByteArray out;
    if (!convertAll(charset.constData(),
                    "UTF-8",
                    utf8.constData(),
                    static_cast<size_t>(utf8.size()),
                    out,
                    QByteArrayLiteral("?"),
                    utf8SequenceLength)) {
        return utf8;
    }
    return out;
}

bool IsUtf8(const char* bytes)
{
    return IsUtf8(bytes, bytes ? static_cast<qsizetype>(std::strlen(bytes)) : 0);
}

bool IsUtf8(const char* bytes, qsizetype length)
{
    if (!bytes) {
        return true;
    }
    // Walked with a pointer moved by constants, ASCII eight bytes at a time: in an instrumented build every
    // comparison and pointer step costs checks.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = p + (length > 0 ? length : 0);
    auto isContinuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
    while (p < end) {
        if (end - p >= 8) {
            quint64 word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c <= 0xBF) {
            return false;
        } else if (c <= 0xDF) {
            if (end - p <= 1) {
                return true;
            }
            if (!isContinuation(p[1])) {
                return false;
            }
            p += 2;
        } else if (c <= 0xEF) {
            if (end - p <= 2) {
                return true;
            }
            if (!isContinuation(p[1]) || !isContinuation(p[2])) {
                return false;
            }
            p += 3;
        } else {
            return false;
        }
    }
    return true;
}

QString ToWide(const char* bytes)
{
    return ToWide(bytes, bytes ? static_cast<qsizetype>(std::strlen(bytes)) : 0);
}

QString ToWide(const char* bytes, qsizetype length)
{
    if (!bytes || length <= 0) {
        return QString();
    }
    if (IsUtf8(bytes, length)) {
        return QString::fromUtf8(bytes, length);
    }
    const QByteArray charset = LegacyCodePage();
    QByteArray utf8;
    if (!convertAll("UTF-8",
                    charset.constData(),
                    bytes,
                    static_cast<size_t>(length),
                    utf8,
                    QByteArrayLiteral("\xEF\xBF\xBD"),
                    [](const char*, size_t) { return size_t(1); })) {
        return QString::fromUtf8(bytes, length);
    }
    return QString::fromUtf8(utf8);
}
