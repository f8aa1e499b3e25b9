#include "net/Base64.h"

#include "package/TextCodec.h"

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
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

// The whole groups of the text are encoded and decoded two characters at a time, through tables indexed by a
// character pair, and read and written as 32-bit words (little-endian, so a text's first character is the low byte):
// every lookup and every access costs checks in an instrumented build, so the fewer the better.
//
// Decoding: entry (first | second << 8) holds the two sextets, first << 6 | second, and marks the characters the
// group rules treat apart: a first that is a line break (CR, LF), and either being the padding "=".
constexpr quint16 kFirstIsBreak = 1 << 12;
constexpr quint16 kFirstIsPad = 1 << 13;
constexpr quint16 kSecondIsPad = 1 << 14;
struct PairTable
{
    quint16 entries[256 * 256];
    PairTable()
    {
        for (unsigned second = 0; second < 256; ++second) {
            for (unsigned first = 0; first < 256; ++first) {
                unsigned entry = kSextets.values[first] << 6 | kSextets.values[second];
                if (first == '\r' || first == '\n') {
                    entry |= kFirstIsBreak;
                }
                if (first == '=') {
                    entry |= kFirstIsPad;
                }
                if (second == '=') {
                    entry |= kSecondIsPad;
                }
                entries[first | second << 8] = static_cast<quint16>(entry);
            }
        }
    }
};

const PairTable& pairTable()
{
    static const PairTable table;
    return table;
}

// Encoding: entry v (12 bits) holds the two characters of v >> 6 and v & 63, the first in the low byte.
struct CharPairTable
{
    quint16 entries[4096] = {};
    constexpr CharPairTable()
    {
        for (unsigned v = 0; v < 4096; ++v) {
            entries[v] = static_cast<quint16>(static_cast<unsigned char>(kAlphabet[v >> 6]) |
                                              static_cast<unsigned char>(kAlphabet[v & 63]) << 8);
        }
    }
};
constexpr CharPairTable kCharPairs;

// Decodes one group of four characters to `out`; returns the number of bytes written (1 to 3).
int decodeGroup(const char* c, unsigned char* out)
{
    const unsigned v = (sextet(c[0]) << 18) | (sextet(c[1]) << 12) | (sextet(c[2]) << 6) | sextet(c[3]);
    out[0] = static_cast<unsigned char>(v >> 16);
    if (c[2] == '=') {
        return 1;
    }
    out[1] = static_cast<unsigned char>(v >> 8);
    if (c[3] == '=') {
        return 2;
    }
    out[2] = static_cast<unsigned char>(v);
    return 3;
}

// Overwrites a buffer that held decoded or encoded content before it is released.
void wipe(void* data, size_t size)
{
    explicit_bzero(data, size);
}

// Decoded texts up to this size are decoded into a buffer on the stack.
constexpr qsizetype kStackDecodeBytes = 8192;

} // namespace

CBase64::~CBase64() = default;

qsizetype CBase64::EncodedCapacity(int count, int lineWidth)
{
    const qsizetype n = count > 0 ? count : 0;
    // Seven bytes at width 8 give 3 groups and 2 breaks, so 12 + 4 + 1 = 17; the encoder then uses
    // 15 of them: 12 characters, one CR LF and the zero byte.
    const qsizetype groups = (n + 2) / 3;
    // A line break may follow every complete group only when the line width is at most 7.
    const qsizetype breaks = lineWidth < 8 ? n / 3 : n / 3 / 2 + 1;
    return groups * 4 + breaks * 2 + 1;
}

qsizetype CBase64::DecodedCapacity(int count)
{
    const qsizetype n = count > 0 ? count : 0;
    // Rounds up because a cut-short group still yields a byte: 5 characters count as 2 groups, so
    // 2 * 3 + 1 = 7. Skipped line breaks only lower the need.
    return (n + 3) / 4 * 3 + 1;
}

// Both directions walk the text with pointers moved by constants: in an instrumented build such a step costs
// the fewest checks.
int CBase64::EncodeBytes(const unsigned char* bytes, int count, char* out, int lineWidth)
{
    const unsigned char* in = bytes;
    const unsigned char* const end = bytes + (count > 0 ? count : 0);
    char* o = out;
    // A line holds 4 characters per group; the break comes after the first group that takes it beyond
    // lineWidth - 4, so after every groupsPerLine groups.
    const int limit = lineWidth - 4;
    const int groupsPerLine = limit < 4 ? 1 : limit / 4 + 1;
    while (end - in >= 3) {
        const int groups = static_cast<int>(std::min<qsizetype>(groupsPerLine, (end - in) / 3));
        for (int g = 0; g < groups; ++g) {
            // Read as a word when a fourth byte is at hand (it is not used).
            const quint32 word = end - in >= 4 ? qFromBigEndian<quint32>(in) >> 8
                                               : (unsigned(in[0]) << 16) | (unsigned(in[1]) << 8) | in[2];
            const quint32 chars = kCharPairs.entries[word >> 12] | quint32(kCharPairs.entries[word & 4095]) << 16;
            qToLittleEndian<quint32>(chars, o);
            o += 4;
            in += 3;
        }
        if (groups == groupsPerLine) {
            o[0] = '\r';
            o[1] = '\n';
            o += 2;
        }
    }
    if (end - in == 1) {
        const unsigned v = unsigned(in[0]) << 16;
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
        o += 4;
    } else if (end - in == 2) {
        const unsigned v = (unsigned(in[0]) << 16) | (unsigned(in[1]) << 8);
        o[0] = kAlphabet[(v >> 18) & 63];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = '=';
        o += 4;
    }
    *o = 0;
    return static_cast<int>(o - out);
}

int CBase64::DecodeBytes(const char* chars, int count, unsigned char* out)
{
    const PairTable& pairs = pairTable();
    const char* in = chars;
    const char* const end = chars + (count > 0 ? count : 0);
    unsigned char* o = out;
    // Groups with all four characters at hand. Most neither begin with a line break nor hold padding in their
    // last two positions: those give three bytes, written as a word whose fourth byte the next group or the
    // terminating zero overwrites (it lies within DecodedCapacity, as the group leaves three bytes of it unused).
    while (end - in >= 4) {
        const quint32 group = qFromLittleEndian<quint32>(in);
        const unsigned front = pairs.entries[group & 0xFFFF];
        const unsigned back = pairs.entries[group >> 16];
        if (((front & kFirstIsBreak) | (back & (kFirstIsPad | kSecondIsPad))) == 0) {
            const quint32 v = (front & 4095) << 12 | (back & 4095);
            qToBigEndian<quint32>(v << 8, o);
            o += 3;
            in += 4;
        } else if (front & kFirstIsBreak) {
            ++in;
        } else {
            o += decodeGroup(in, o);
            in += 4;
        }
    }
    // The last characters: a group cut short by the end of the input reads as padded.
    while (in < end) {
        if (*in == '\r' || *in == '\n') {
            ++in;
            continue;
        }
        char c[4] = {'=', '=', '=', '='};
        std::memcpy(c, in, static_cast<size_t>(end - in));
        in = end;
        o += decodeGroup(c, o);
    }
    *o = 0;
    return static_cast<int>(o - out);
}

QString CBase64::EncodeText(const QString& text)
{
    QByteArray bytes = ToAnsi(text);
    const int count = static_cast<int>(bytes.size());
    // The bound keeps 2 * count from overflowing an int. At this width only a text of exactly
    // three bytes gets a line break: its 4 characters exceed 6 - 4, while six bytes give 8, which
    // does not exceed 12 - 4.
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
    return DecodeText(QStringView(text));
}

QString CBase64::DecodeText(QStringView text)
{
    QByteArray chars = ToAnsi(text);
    const int count = static_cast<int>(chars.size());
    const qsizetype capacity = DecodedCapacity(count);
    unsigned char onStack[kStackDecodeBytes];
    std::vector<unsigned char> onHeap;
    unsigned char* out = onStack;
    if (capacity > kStackDecodeBytes) {
        onHeap.resize(static_cast<size_t>(capacity));
        out = onHeap.data();
    }
    const int written = DecodeBytes(chars.constData(), count, out);
    // Read up to the first zero byte, as a zero-terminated string.
    const QString result = ToWide(reinterpret_cast<const char*>(out));
    wipe(out, static_cast<size_t>(written) + 1); // the bytes written, the terminating zero included
    wipe(chars.data(), static_cast<size_t>(chars.size()));
    return result;
}
