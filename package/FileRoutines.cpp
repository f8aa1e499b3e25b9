/*
 * Finds where the running program lies, moves whole files between disk and memory, and searches a
 * buffer for a byte string. ReadWholeFile and FreeFileBuffer form a pair: the first hands out a
 * buffer the caller owns, the second zeroes and releases it, and the length returned by the one is
 * what the other needs. FindMarker works on any buffer with a known length; with SSE2 it filters
 * positions by vector and finishes the rest byte by byte, with the same result either way.
 */
#include "package/FileRoutines.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

QString ExePath()
{
    const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return path;
}

QString ExeDirectory()
{
    const QString path = ExePath();
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0) {
        return QString();
    }
    // The slash is kept so that a file name can be appended directly: "/opt/app/run" gives
    // "/opt/app/".
    return path.left(slash + 1);
}

qint64 ReadWholeFile(const QString& path, unsigned char*& buffer)
{
    buffer = nullptr;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const qint64 size = file.size();
    if (size < 0) {
        return -1;
    }
    // An allocation that is too large gives null rather than an exception, so it ends as the same
    // -1 as a read error. The extra byte also makes an empty file a valid, non-null buffer with
    // length 0.
    auto* data = new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1];
    if (!data) {
        return -1;
    }
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(reinterpret_cast<char*>(data) + done, size - done);
        if (n <= 0) {
            break;
        }
        done += n;
    }
    // A file that turns out shorter than the size taken above is refused whole; what was read is
    // wiped before the buffer goes.
    if (done != size) {
        FreeFileBuffer(data, size);
        return -1;
    }
    data[size] = 0;
    buffer = data;
    return size;
}

void FreeFileBuffer(unsigned char*& buffer, qint64 length)
{
    if (!buffer) {
        return;
    }
    if (length > 0) {
        // volatile writes so the fill is not dropped as a dead store before delete[]
        volatile unsigned char* p = buffer;
        for (qint64 i = 0; i < length; ++i) {
            p[i] = 0;
        }
    }
    delete[] buffer;
    buffer = nullptr;
}

bool WriteWholeFile(const QString& path, const void* data, qint64 length)
{
    if (length < 0 || (length > 0 && !data)) {
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    qint64 done = 0;
    const char* bytes = static_cast<const char*>(data);
    while (done < length) {
        const qint64 n = file.write(bytes + done, length - done);
        if (n <= 0) {
            break;
        }
        done += n;
    }
    // write may only have filled QFile's buffer, so a full disk can first show up at this flush.
    const bool ok = done == length && file.flush();
    file.close();
    // The error is looked at after close so that a failure of the close itself counts too. Since
    // opening truncated the file, removing it here loses an earlier file of that name as well.
    if (!ok || file.error() != QFileDevice::NoError) {
        file.remove();
        return false;
    }
    return true;
}

qint64 FindMarker(qint64 start, const unsigned char* buffer, qint64 length, const char* marker)
{
    if (!buffer || !marker || start < 0 || start >= length) {
        return -1;
    }
    const auto markerLength = static_cast<qint64>(std::strlen(marker));
    // An empty marker matches where the search starts; returning here also keeps text[markerLength
    // - 1] below from reading before the marker.
    if (markerLength == 0) {
        return start;
    }
    const auto* text = reinterpret_cast<const unsigned char*>(marker);
    const unsigned char first = text[0];
    const unsigned char last = text[markerLength - 1];
    // Candidates are the positions [start, end]: a match lies wholly inside the buffer.
    const qint64 end = length - markerLength;
    qint64 at = start;
#if defined(__SSE2__)
    // Sixteen positions per vector, 64 per round: a position is a candidate when its byte is the marker's first
    // byte and the byte markerLength - 1 further on is its last; only candidates are compared in full. Random data
    // (deflated contents) gives one candidate in 65,536 positions.
    const __m128i firsts = _mm_set1_epi8(static_cast<char>(first));
    const __m128i lasts = _mm_set1_epi8(static_cast<char>(last));
    auto candidates = [&](qint64 from) {
        const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + from));
        // The last byte loaded is from + markerLength + 14, which lies in the buffer as long as
        // from + 15 <= end; both vector loops keep to that.
        const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + from + markerLength - 1));
        return _mm_and_si128(_mm_cmpeq_epi8(heads, firsts), _mm_cmpeq_epi8(tails, lasts));
    };
    auto check = [&](qint64 from, unsigned mask) -> qint64 {
        // Bit i stands for position from + i. Taking the lowest set bit and then clearing it goes
        // through the candidates in ascending order, so the first match is the one returned.
        for (; mask != 0; mask &= mask - 1) {
            const qint64 candidate = from + __builtin_ctz(mask);
            if (std::memcmp(buffer + candidate, text, static_cast<size_t>(markerLength)) == 0) {
                return candidate;
            }
        }
        return -1;
    };
    // For a buffer of 100 bytes and a marker of 4, end is 96: from start 0 this loop covers
    // positions 0 to 63, the next one 64 to 95, and the last one tests 96.
    for (; at + 63 <= end; at += 64) {
        const __m128i a = candidates(at);
        const __m128i b = candidates(at + 16);
        const __m128i c = candidates(at + 32);
        const __m128i d = candidates(at + 48);
        // One test of the four results joined together lets a round without candidates pass
        // without looking at each part.
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
            continue;
        }
        const __m128i parts[] = {a, b, c, d};
        for (int i = 0; i < 4; ++i) {
            const qint64 hit = check(at + 16 * i, static_cast<unsigned>(_mm_movemask_epi8(parts[i])));
            if (hit >= 0) {
                return hit;
            }
        }
    }
    for (; at + 15 <= end; at += 16) {
        const qint64 hit = check(at, static_cast<unsigned>(_mm_movemask_epi8(candidates(at))));
        if (hit >= 0) {
            return hit;
        }
    }
#endif
    // Takes the positions too few for a vector, or all of them without SSE2. When the marker is
    // longer than the buffer, end is negative and none of the loops runs.
    for (; at <= end; ++at) {
        if (buffer[at] == first && std::memcmp(buffer + at, text, static_cast<size_t>(markerLength)) == 0) {
            return at;
        }
    }
    return -1;
}
