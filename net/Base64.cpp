#include "net/Base64.h"

#include "package/TextCodec.h"

#include <QByteArray>

#include <climits>
#include <cstring>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of one Base64 character; everything outside the alphabet (padding included) is 0. A table, so decoding
// does not test every character against the ranges of the alphabet.
struct SextetTable
{
    unsigned char values[256] = {};
    constexpr SextetTable()
    {
        for (unsigned i = 0; i < 64; ++i) {
            values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        }
    }
};
constexpr SextetTable kSextets;

unsigned sextet(char c)
{
    return kSextets.values[static_cast<unsigned char>(c)];
}

// Overwrites a buffer that held decoded or encoded content before it is released.
void wipe(void* data, size_t size)
{
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

} // namespace

CBase64::~CBase64() = default;

qsizetype CBase64::EncodedCapacity(int count, int lineWidth)
{
    const qsizetype n = count > 0 ? count : 0;
    const qsizetype groups = (n + 2) / 3;
    // A line break may follow every complete group only when the line width is at most 7.
    const qsizetype breaks = lineWidth < 8 ? n / 3 : n / 3 / 2 + 1;
    return groups * 4 + breaks * 2 + 1;
}

qsizetype CBase64::DecodedCapacity(int count)
{
    const qsizetype n = count > 0 ? count : 0;
    return (n + 3) / 4 * 3 + 1;
}

int CBase64::EncodeBytes(const unsigned char* bytes, int count, char* out, int lineWidth)
{
    int written = 0;
    int onLine = 0;
    int i = 0;
    for (; count - i >= 3; i += 3) {
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | unsigned(bytes[i + 2]);
        out[written++] = kAlphabet[(v >> 18) & 63];
        out[written++] = kAlphabet[(v >> 12) & 63];
        out[written++] = kAlphabet[(v >> 6) & 63];
        out[written++] = kAlphabet[v & 63];
        onLine += 4;
        if (onLine > lineWidth - 4) {
            out[written++] = '\r';
            out[written++] = '\n';
            onLine = 0;
        }
    }
    const int left = count - i;
    if (left == 1) {
        const unsigned v = unsigned(bytes[i]) << 16;
        out[written++] = kAlphabet[(v >> 18) & 63];
        out[written++] = kAlphabet[(v >> 12) & 63];
        out[written++] = '=';
        out[written++] = '=';
    } else if (left == 2) {
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
        out[written++] = kAlphabet[(v >> 18) & 63];
        out[written++] = kAlphabet[(v >> 12) & 63];
        out[written++] = kAlphabet[(v >> 6) & 63];
        out[written++] = '=';
    }
    out[written] = 0;
    return written;
}

int CBase64::DecodeBytes(const char* chars, int count, unsigned char* out)
{
    int written = 0;
    int p = 0;
    while (p < count) {
        if (chars[p] == '\r' || chars[p] == '\n') {
            ++p;
            continue;
        }
        // A group cut short by the end of the input reads as padded.
        char c[4] = {'=', '=', '=', '='};
        if (count - p >= 4) {
            std::memcpy(c, chars + p, 4);
        } else {
            std::memcpy(c, chars + p, static_cast<size_t>(count - p));
        }
        p += 4;
        const unsigned v = (sextet(c[0]) << 18) | (sextet(c[1]) << 12) | (sextet(c[2]) << 6) | sextet(c[3]);
        out[written++] = static_cast<unsigned char>(v >> 16);
        if (c[2] == '=') {
            continue;
        }
        out[written++] = static_cast<unsigned char>(v >> 8);
        if (c[3] == '=') {
            continue;
        }
        out[written++] = static_cast<unsigned char>(v);
    }
    out[written] = 0;
    return written;
}

QString CBase64::EncodeText(const QString& text)
{
    QByteArray bytes = ToAnsi(text);
    const int count = static_cast<int>(bytes.size());
    const int width = count > INT_MAX / 2 ? INT_MAX : 2 * count;
    std::vector<char> out(static_cast<size_t>(EncodedCapacity(count, width)));
    const int written =
        EncodeBytes(reinterpret_cast<const unsigned char*>(bytes.constData()), count, out.data(), width);
    const QString result = QString::fromLatin1(out.data(), written);
    wipe(bytes.data(), static_cast<size_t>(bytes.size()));
    wipe(out.data(), out.size());
    return result;
}

QString CBase64::DecodeText(const QString& text)
{
    QByteArray chars = ToAnsi(text);
    const int count = static_cast<int>(chars.size());
    std::vector<unsigned char> out(static_cast<size_t>(DecodedCapacity(count)), 0);
    DecodeBytes(chars.constData(), count, out.data());
    // Read up to the first zero byte, as a zero-terminated string.
    const QString result = ToWide(reinterpret_cast<const char*>(out.data()));
    wipe(out.data(), out.size());
    wipe(chars.data(), static_cast<size_t>(chars.size()));
    return result;
}
