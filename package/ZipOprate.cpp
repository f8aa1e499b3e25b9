#include "package/ZipOprate.h"

#include "package/ByteSource.h"
#include "package/FileRoutines.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <QDateTime>
#include <QFile>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// ---- minizip I/O over a CByteSource (reading) -------------------------------------------------------------

// minizip's view of a source: a position and read-ahead blocks of its own.
struct SourceStream
{
    explicit SourceStream(CByteSource& base) : reader(base) {}
    CReadAheadSource reader;
    qint64 position = 0;
    bool failed = false;
};

voidpf ZCALLBACK sourceOpen(voidpf, const void* stream, int)
{
    return const_cast<void*>(stream);
}

uLong ZCALLBACK sourceRead(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* s = static_cast<SourceStream*>(stream);
    if (s->reader.ReadFromRecent(s->position, buf, static_cast<qint64>(size))) {
        s->position += static_cast<qint64>(size);
        return size;
    }
    qint64 done = 0;
    while (done < static_cast<qint64>(size)) {
        const qint64 n = s->reader.Read(s->position, static_cast<char*>(buf) + done, static_cast<qint64>(size) - done);
        if (n < 0) {
            s->failed = true;
        }
        if (n <= 0) {
            break;
        }
        done += n;
        s->position += n;
    }
    return static_cast<uLong>(done);
}

uLong ZCALLBACK sourceWrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK sourceTell(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<SourceStream*>(stream)->position);
}

long ZCALLBACK sourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* s = static_cast<SourceStream*>(stream);
    const qint64 size = s->reader.Size();
    if (offset > static_cast<ZPOS64_T>(LLONG_MAX)) {
        return -1;
    }
    qint64 base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = s->position;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = size;
        break;
    default:
        return -1;
    }
    const qint64 target = base + static_cast<qint64>(offset);
    if (target < 0 || target > size) {
        return -1;
    }
    s->position = target;
    return 0;
}

int ZCALLBACK sourceClose(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK sourceError(voidpf, voidpf stream)
{
    return static_cast<SourceStream*>(stream)->failed ? 1 : 0;
}

zlib_filefunc64_def sourceFunctions()
{
    zlib_filefunc64_def f{};
    f.zopen64_file = sourceOpen;
    f.zread_file = sourceRead;
    f.zwrite_file = sourceWrite;
    f.ztell64_file = sourceTell;
    f.zseek64_file = sourceSeek;
    f.zclose_file = sourceClose;
    f.zerror_file = sourceError;
    f.opaque = nullptr;
    return f;
}

// ---- minizip I/O into a growing buffer (writing) ----------------------------------------------------------

struct BufferStream
{
    QByteArray* data;
    qint64 position = 0;
    bool failed = false;
};

voidpf ZCALLBACK bufferOpen(voidpf, const void* stream, int)
{
    return const_cast<void*>(stream);
}

uLong ZCALLBACK bufferRead(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* s = static_cast<BufferStream*>(stream);
    const qint64 n = std::clamp<qint64>(s->data->size() - s->position, 0, static_cast<qint64>(size));
    std::memcpy(buf, s->data->constData() + s->position, static_cast<size_t>(n));
    s->position += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK bufferWrite(voidpf, voidpf stream, const void* buf, uLong size)
{
    auto* s = static_cast<BufferStream*>(stream);
    const qint64 end = s->position + static_cast<qint64>(size);
    if (end > s->data->size()) {
        // Grow geometrically; minizip writes in small pieces. The block left behind held archive bytes: it is
        // copied into the larger one and wiped rather than given back to the allocator as it is.
        if (end > s->data->capacity()) {
            QByteArray grown;
            grown.reserve(std::max<qint64>(end, s->data->capacity() * 2));
            grown.append(*s->data);
            explicit_bzero(s->data->data(), static_cast<size_t>(s->data->size()));
            s->data->swap(grown);
        }
        s->data->resize(end);
    }
    std::memcpy(s->data->data() + s->position, buf, size);
    s->position = end;
    return size;
}

ZPOS64_T ZCALLBACK bufferTell(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<BufferStream*>(stream)->position);
}

// Where a seek of minizip's lands in a stream at position whose data ends at end: -1 for an origin it does not know
// or a place before the start.
qint64 SeekTarget(qint64 position, qint64 end, ZPOS64_T offset, int origin)
{
    qint64 base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = end;
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1;
    }
    const qint64 target = base + static_cast<qint64>(offset);
    return target < 0 ? -1 : target;
}

long ZCALLBACK bufferSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* s = static_cast<BufferStream*>(stream);
    const qint64 target = SeekTarget(s->position, s->data->size(), offset, origin);
    if (target < 0 || target > s->data->size()) {
        return -1;
    }
    s->position = target;
    return 0;
}

int ZCALLBACK bufferClose(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK bufferError(voidpf, voidpf stream)
{
    return static_cast<BufferStream*>(stream)->failed ? 1 : 0;
}

zlib_filefunc64_def bufferFunctions()
{
    zlib_filefunc64_def f{};
    f.zopen64_file = bufferOpen;
    f.zread_file = bufferRead;
    f.zwrite_file = bufferWrite;
    f.ztell64_file = bufferTell;
    f.zseek64_file = bufferSeek;
    f.zclose_file = bufferClose;
    f.zerror_file = bufferError;
    f.opaque = nullptr;
    return f;
}

// ---- reading ----------------------------------------------------------------------------------------------

// Deflate cannot expand data more than about 1032 times; a larger claim is a forged size.
constexpr quint64 kMaxDeflateRatio = 1032;
constexpr quint64 kRatioSlack = 4096;
constexpr uInt kReadChunk = 1u << 30;

void markBroken(CJson* entry)
{
    entry->SetBytes(nullptr, 0);
    entry->byteCount = -1;
}

// Overwrites bytes that held contents with zeros (a store the compiler may not drop).
void wipe(unsigned char* bytes, qint64 length)
{
    if (bytes && length > 0) {
        explicit_bzero(bytes, static_cast<size_t>(length));
    }
}

// Hands the memory pages that lie wholly inside [bytes, bytes + length) back to the system (they read as zeros
// afterwards). Used on a block's piece that an entry could not fill, so that what a forged size had touched does
// not stay resident.
void releasePages(unsigned char* bytes, qint64 length)
{
    const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(bytes) + pageSize - 1) & ~(pageSize - 1);
    const auto end = (reinterpret_cast<uintptr_t>(bytes) + static_cast<uintptr_t>(length)) & ~(pageSize - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
}

// Extracts the current entry into `buffer` (uncompressedSize + 1 bytes; the last one is set to zero once the
// content is in). False when the entry cannot be extracted completely and correctly; whatever was written is then
// wiped. Only the bytes the entry truly yields are touched: a size that the data does not bear out costs no memory
// beyond those bytes (the rest of the buffer is never written).
bool extractInto(unzFile zip, const unz_file_info64& info, unsigned char* buffer)
{
    const auto size = static_cast<qint64>(info.uncompressed_size);
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        return false;
    }
    qint64 done = 0;
    bool ok = true;
    while (done < size) {
        const uInt want = static_cast<uInt>(std::min<qint64>(size - done, kReadChunk));
        const int n = unzReadCurrentFile(zip, buffer + done, want);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += n;
    }
    if (ok) {
        // The entry must end where its size says, and its CRC must match (checked by the close below).
        unsigned char extra = 0;
        if (unzReadCurrentFile(zip, &extra, 1) != 0) {
            ok = false;
        }
    }
    const int closed = unzCloseCurrentFile(zip);
    if (!ok || closed != UNZ_OK) {
        wipe(buffer, done);
        return false;
    }
    buffer[size] = 0;
    return true;
}

// Extracts the current entry through a small buffer without keeping it, to check it as extractInto does: the
// data must give exactly the entry's size and match its CRC. dataOffset gets where its data lies in the source.
bool checkEntry(unzFile zip, const unz_file_info64& info, std::vector<unsigned char>& scratch, qint64& dataOffset)
{
    const auto size = static_cast<qint64>(info.uncompressed_size);
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        return false;
    }
    dataOffset = static_cast<qint64>(unzGetCurrentFileZStreamPos64(zip));
    qint64 done = 0;
    bool ok = true;
    while (ok && done <= size) {
        // One byte more than the entry holds is asked for at its end: a longer stream is refused.
        const uInt want = static_cast<uInt>(std::min<qint64>(size - done + 1, static_cast<qint64>(scratch.size())));
        const int n = unzReadCurrentFile(zip, scratch.data(), want);
        if (n < 0 || (n == 0 && done < size)) {
            ok = false;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    ok = ok && done == size;
    wipe(scratch.data(), static_cast<qint64>(scratch.size()));
    return unzCloseCurrentFile(zip) == UNZ_OK && ok;
}

// The contents of a whole table in one mapping, handed out to the entry nodes in pieces. Transparent huge pages
// are asked for: a large table is then backed by a few hundred 2 MiB pages instead of some 50,000 4 KiB ones,
// which makes writing it the first time (each page is faulted in and cleared by the kernel) much cheaper. Each
// node wipes its own piece when it lets it go; the mapping is returned when the last piece is.
class CTableBlock : public CJsonByteBlock
{
public:
    // A zero-filled block of `size` bytes, or null when the mapping cannot be made.
    static CTableBlock* Create(quint64 size)
    {
        constexpr size_t kHuge = size_t{2} * 1024 * 1024;
        if (size == 0 || size > SIZE_MAX - kHuge) {
            return nullptr;
        }
        // Map one huge page more and trim the ends, so the block starts on a huge page boundary.
        const auto pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t length = (static_cast<size_t>(size) + pageSize - 1) / pageSize * pageSize;
        void* mapped = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return nullptr;
        }
        auto* raw = static_cast<unsigned char*>(mapped);
        const auto address = reinterpret_cast<uintptr_t>(raw);
        auto* start = reinterpret_cast<unsigned char*>((address + kHuge - 1) & ~uintptr_t{kHuge - 1});
        const auto head = static_cast<size_t>(start - raw);
        if (head > 0) {
            munmap(raw, head);
        }
        munmap(start + length, kHuge - head);
        madvise(start, length, MADV_HUGEPAGE); // advice only: the block works the same without it
        auto* block = new (std::nothrow) CTableBlock(start, length);
        if (!block) {
            munmap(start, length);
        }
        return block;
    }

    unsigned char* Data() const { return m_data; }

private:
    CTableBlock(unsigned char* data, size_t length) : m_data(data), m_length(length) {}
    ~CTableBlock() override { munmap(m_data, m_length); }

    unsigned char* m_data;
    size_t m_length;
};

// Tables smaller than this keep a buffer per entry: a mapping of their own would gain nothing.
constexpr quint64 kBlockMinimum = quint64{2} * 1024 * 1024;

// minizip takes the last end-record signature in the archive's tail without noticing when the record itself
// is cut short (it then reports an archive without entries), or when it is not the archive's own but one inside
// a stored entry (an archive cut before its own end record then reads as the archive it carries). The end record
// and its comment must end the archive; any other is not read at all.
bool endRecordIsWhole(CByteSource& source)
{
    constexpr qint64 kRecord = 22;
    const qint64 size = source.Size();
    if (size < kRecord) {
        return false;
    }
    const qint64 tailStart = std::max<qint64>(0, size - kRecord - 0xFFFF);
    std::vector<unsigned char> tail(static_cast<size_t>(size - tailStart));
    if (!source.ReadExact(tailStart, tail.data(), static_cast<qint64>(tail.size()))) {
        return false;
    }
    for (qint64 at = static_cast<qint64>(tail.size()) - 4; at >= 0; --at) {
        const unsigned char* p = tail.data() + at;
        if (p[0] != 0x50 || p[1] != 0x4B || p[2] != 0x05 || p[3] != 0x06) {
            continue;
        }
        if (at + kRecord > static_cast<qint64>(tail.size())) {
            return false;
        }
        const qint64 comment = p[20] | (p[21] << 8);
        return at + kRecord + comment == static_cast<qint64>(tail.size());
    }
    return false;
}

QString entryPath(const QByteArray& name, const unz_file_info64& info)
{
    // General purpose bit 11: the name is UTF-8. Otherwise UTF-8 when it reads as such, else the legacy code page.
    if (info.flag & 0x800) {
        return QString::fromUtf8(name);
    }
    return ToWide(name.constData(), name.size());
}

} // namespace

CZipOprate::~CZipOprate() = default;

void CZipOprate::SetTableLimit(qint64 bytes)
{
    m_tableLimit = std::clamp<qint64>(bytes, 0, kMaxTableBytes);
}

CJson* CZipOprate::ReadArchive(const QString& path, CArchiveReadStatus* status)
{
    CFileSource source(path);
    if (!source.IsOpen()) {
        if (status) {
            *status = CArchiveReadStatus{};
        }
        return new CJson();
    }
    return ReadArchive(source, status);
}

CJson* CZipOprate::ReadArchive(const void* data, qint64 size, CArchiveReadStatus* status)
{
    CMemorySource source(data, size);
    return ReadArchive(source, status);
}

CJson* CZipOprate::ReadArchive(const QByteArray& data, CArchiveReadStatus* status)
{
    return ReadArchive(data.constData(), data.size(), status);
}

namespace {

// An entry to extract: its node, where its central directory record is and what that record says.
struct ExtractJob
{
    CJson* entry;
    unz64_file_pos where;
    unz_file_info64 info;
    bool keep;              // the content goes into the table
    bool inPlace;           // not kept: its window is given out
    bool ownReader = false; // read here, not by minizip (a record with ZIP64 fields, below)
    qint64 localHeader = 0; // for the own reader: where the entry's local header lies in the source
};

voidpf wipingAlloc(voidpf, uInt items, uInt size);
void wipingFree(voidpf, voidpf address);

quint64 le(const unsigned char* p, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// What a central directory record says where ZIP64 fields may stand in for its 32-bit ones. minizip 1.1 takes the
// ZIP64 fields only where a long has 32 bits (it compares the 32-bit field with (unsigned long)-1): on 64-bit Linux
// it keeps 0xFFFFFFFF as the size or the offset of such a record. Entries whose record holds any of them are read
// here instead, from these fields.
struct CentralFields
{
    quint64 compressed = 0;
    quint64 uncompressed = 0;
    quint64 localHeader = 0; // as the record says (before the bytes in front of the archive are added)
    bool zip64 = false;      // a size or the offset was 0xFFFFFFFF: the ZIP64 field held it
};

// Walks the central directory as its end records place it and gives each record's fields, in archive order, up to
// the first record that cannot be read. byteBefore gets what minizip takes for bytes in front of the archive.
void readCentralFields(CByteSource& base, std::vector<CentralFields>& fields, qint64& byteBefore)
{
    fields.clear();
    byteBefore = 0;
    CReadAheadSource source(base);
    constexpr qint64 kEnd = 22;
    const qint64 size = source.Size();
    const qint64 tailStart = std::max<qint64>(0, size - kEnd - 0xFFFF);
    std::vector<unsigned char> tail(static_cast<size_t>(size - tailStart));
    if (size < kEnd || !source.ReadExact(tailStart, tail.data(), static_cast<qint64>(tail.size()))) {
        return;
    }
    qint64 at = static_cast<qint64>(tail.size()) - kEnd;
    while (at >= 0 && le(tail.data() + at, 4) != 0x06054B50u) {
        --at;
    }
    if (at < 0) {
        return;
    }
    const unsigned char* end = tail.data() + at;
    qint64 recordPosition = tailStart + at;
    quint64 count = le(end + 10, 2);
    quint64 cdSize = le(end + 12, 4);
    quint64 cdOffset = le(end + 16, 4);
    unsigned char locator[20];
    if (recordPosition >= 20 && source.ReadExact(recordPosition - 20, locator, 20) && le(locator, 4) == 0x07064B50u) {
        unsigned char record[56];
        const quint64 zip64At = le(locator + 8, 8);
        if (zip64At > static_cast<quint64>(size) - 56 || !source.ReadExact(static_cast<qint64>(zip64At), record, 56) ||
            le(record, 4) != 0x06064B50u) {
            return;
        }
        // minizip looks for the ZIP64 end record where the locator says, and counts from it.
        recordPosition = static_cast<qint64>(zip64At);
        count = le(record + 32, 8);
        cdSize = le(record + 40, 8);
        cdOffset = le(record + 48, 8);
    }
    if (cdOffset + cdSize > static_cast<quint64>(recordPosition)) {
        return;
    }
    byteBefore = recordPosition - static_cast<qint64>(cdOffset + cdSize);
    qint64 position = static_cast<qint64>(cdOffset) + byteBefore;
    std::vector<unsigned char> extra;
    for (quint64 i = 0; i < count; ++i) {
        unsigned char record[46];
        if (!source.ReadExact(position, record, 46) || le(record, 4) != 0x02014B50u) {
            return;
        }
        CentralFields f;
        f.compressed = le(record + 20, 4);
        f.uncompressed = le(record + 24, 4);
        f.localHeader = le(record + 42, 4);
        const qint64 nameLength = static_cast<qint64>(le(record + 28, 2));
        const qint64 extraLength = static_cast<qint64>(le(record + 30, 2));
        const qint64 commentLength = static_cast<qint64>(le(record + 32, 2));
        f.zip64 = f.compressed == 0xFFFFFFFFu || f.uncompressed == 0xFFFFFFFFu || f.localHeader == 0xFFFFFFFFu;
        if (f.zip64) {
            extra.resize(static_cast<size_t>(extraLength));
            if (!source.ReadExact(position + 46 + nameLength, extra.data(), extraLength)) {
                return;
            }
            bool found = false;
            for (qint64 e = 0; !found && e + 4 <= extraLength;) {
                const quint64 tag = le(extra.data() + e, 2);
                const qint64 length = static_cast<qint64>(le(extra.data() + e + 2, 2));
                if (e + 4 + length > extraLength) {
                    return;
                }
                if (tag == 1) {
                    // The fields present are those whose 32-bit form is 0xFFFFFFFF, in this order.
                    const unsigned char* q = extra.data() + e + 4;
                    qint64 left = length;
                    for (quint64* value : {&f.uncompressed, &f.compressed, &f.localHeader}) {
                        if (*value != 0xFFFFFFFFu) {
                            continue;
                        }
                        if (left < 8) {
                            return;
                        }
                        *value = le(q, 8);
                        q += 8;
                        left -= 8;
                    }
                    found = true;
                }
                e += 4 + length;
            }
            if (!found) {
                return;
            }
        }
        fields.push_back(f);
        position += 46 + nameLength + extraLength + commentLength;
    }
}

// Extracts an entry whose record has ZIP64 fields, as minizip would: its local header must match the record (its
// signature, method and no encryption), and its data must give exactly the entry's size, end where its compressed
// size says at the latest, and match its CRC. The content goes into out (size + 1 bytes, the last set to zero) or,
// when out is null, only through scratch to be checked. dataOffset gets where its data lies. Whatever was written
// is wiped on failure.
bool ownExtract(CByteSource& source,
                const ExtractJob& job,
                unsigned char* out,
                std::vector<unsigned char>& scratch,
                qint64& dataOffset)
{
    const auto size = static_cast<qint64>(job.info.uncompressed_size);
    const auto compressed = static_cast<qint64>(job.info.compressed_size);
    unsigned char local[30];
    if (job.localHeader < 0 || !source.ReadExact(job.localHeader, local, 30) || le(local, 4) != 0x04034B50u ||
        (le(local + 6, 2) & 1) != 0 || le(local + 8, 2) != job.info.compression_method) {
        return false;
    }
    dataOffset = job.localHeader + 30 + static_cast<qint64>(le(local + 26, 2)) + static_cast<qint64>(le(local + 28, 2));
    if (compressed < 0 || size < 0 || dataOffset > source.Size() || compressed > source.Size() - dataOffset) {
        return false;
    }
    const qint64 chunk = static_cast<qint64>(scratch.size());
    quint32 crc = 0;
    qint64 done = 0;
    bool ok = true;
    if (job.info.compression_method == 0) {
        ok = compressed == size;
        while (ok && done < size) {
            const qint64 n = std::min(size - done, chunk);
            unsigned char* to = out != nullptr ? out + done : scratch.data();
            ok = source.ReadExact(dataOffset + done, to, n);
            crc = ok ? static_cast<quint32>(crc32_z(crc, to, static_cast<size_t>(n))) : crc;
            done += ok ? n : 0;
        }
    } else {
        z_stream stream{};
        stream.zalloc = wipingAlloc;
        stream.zfree = wipingFree;
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            return false;
        }
        std::vector<unsigned char> input(64 * 1024);
        qint64 read = 0;
        int rc = Z_OK;
        while (ok && rc == Z_OK) {
            if (stream.avail_in == 0) {
                const qint64 n = std::min<qint64>(static_cast<qint64>(input.size()), compressed - read);
                if (n <= 0 || !source.ReadExact(dataOffset + read, input.data(), n)) {
                    ok = false;
                    break;
                }
                read += n;
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(n);
            }
            // One byte more than the entry holds may come out at its end: a longer stream is refused.
            unsigned char* to = out != nullptr && done < size ? out + done : scratch.data();
            const qint64 room = out != nullptr && done < size ? size - done : chunk;
            stream.next_out = to;
            stream.avail_out = static_cast<uInt>(std::min<qint64>(room, kReadChunk));
            rc = inflate(&stream, Z_NO_FLUSH);
            const qint64 produced = static_cast<qint64>(stream.total_out) - done;
            if (rc != Z_OK && rc != Z_STREAM_END) {
                ok = false;
            } else if (done + produced > size) {
                ok = false;
            } else {
                crc = static_cast<quint32>(crc32_z(crc, to, static_cast<size_t>(produced)));
                done += produced;
            }
        }
        ok = ok && rc == Z_STREAM_END;
        inflateEnd(&stream);
        explicit_bzero(input.data(), input.size());
    }
    explicit_bzero(scratch.data(), scratch.size());
    ok = ok && done == size && crc == static_cast<quint32>(job.info.crc);
    if (!ok) {
        if (out != nullptr) {
            explicit_bzero(out, static_cast<size_t>(done));
        }
        return false;
    }
    if (out != nullptr) {
        out[size] = 0;
    }
    return true;
}

} // namespace

CJson* CZipOprate::ReadArchive(CByteSource& source, CArchiveReadStatus* status)
{
    CArchiveReadStatus result;
    auto* root = new CJson();
    SourceStream stream(source);
    zlib_filefunc64_def functions = sourceFunctions();
    unzFile zip = endRecordIsWhole(source) ? unzOpen2_64(&stream, &functions) : nullptr;
    if (!zip) {
        if (status) {
            *status = result;
        }
        return root;
    }
    result.opened = true;

    // First the central directory: every record gets its node, in archive order, and the records whose sizes
    // are plausible and fit the table's limit become jobs. Then the jobs are extracted.
    unz_global_info64 global{};
    unzGetGlobalInfo64(zip, &global);
    const auto archiveSize = static_cast<quint64>(source.Size());
    quint64 compressedTotal = 0;
    quint64 tableTotal = 0;
    quint64 visited = 0;
    std::vector<ExtractJob> jobs;
    // Read once the first record needs them (a size of 0xFFFFFFFF) or the archive is large enough for an offset.
    std::vector<CentralFields> fields;
    qint64 byteBefore = 0;
    bool fieldsRead = false;

    int rc = global.number_entry > 0 ? unzGoToFirstFile(zip) : UNZ_END_OF_LIST_OF_FILE;
    while (rc == UNZ_OK) {
        // Names are read with the entry's information; only a name longer than the buffer is asked for again.
        unz_file_info64 info{};
        char shortName[512];
        if (unzGetCurrentFileInfo64(zip, &info, shortName, sizeof shortName, nullptr, 0, nullptr, 0) != UNZ_OK) {
            break;
        }
        QByteArray name;
        if (info.size_filename <= sizeof shortName) {
            name = QByteArray(shortName, static_cast<qsizetype>(info.size_filename));
        } else {
            name = QByteArray(static_cast<qsizetype>(info.size_filename), '\0');
            if (unzGetCurrentFileInfo64(
                    zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) != UNZ_OK) {
                break;
            }
        }
        ++visited;
        CJson* entry = root->AddChild(QStringLiteral("PATCH"), entryPath(name, info));
        ++result.entries;

        bool ownReader = false;
        qint64 localHeader = 0;
        bool fieldsKnown = true;
        if (info.compressed_size == 0xFFFFFFFFu || info.uncompressed_size == 0xFFFFFFFFu ||
            archiveSize >= 0xFFFFFFFFu) {
            if (!fieldsRead) {
                readCentralFields(source, fields, byteBefore);
                fieldsRead = true;
            }
            const quint64 index = visited - 1;
            fieldsKnown = index < fields.size();
            if (fieldsKnown && fields[static_cast<size_t>(index)].zip64) {
                const CentralFields& f = fields[static_cast<size_t>(index)];
                info.compressed_size = f.compressed;
                info.uncompressed_size = f.uncompressed;
                localHeader = byteBefore + static_cast<qint64>(std::min<quint64>(f.localHeader, LLONG_MAX / 2));
                ownReader = true;
            }
        }

        // Sizes must fit the archive before anything is allocated for them: no entry is larger than a save archive
        // (the largest thing an archive of the program holds, inside the package),
        // compressed data never adds up to more than the archive, stored data is as large as its content and
        // deflated data cannot expand beyond deflate's limit.
        compressedTotal += info.compressed_size;
        bool plausible = fieldsKnown && (info.flag & 1) == 0 &&
                         info.uncompressed_size <= static_cast<ZPOS64_T>(savelimit::kArchiveBytes) &&
                         info.compressed_size <= archiveSize && compressedTotal <= archiveSize;
        if (info.compression_method == 0) {
            plausible = plausible && info.compressed_size == info.uncompressed_size;
        } else if (info.compression_method == Z_DEFLATED) {
            plausible = plausible && info.uncompressed_size <= info.compressed_size * kMaxDeflateRatio + kRatioSlack;
        } else {
            plausible = false;
        }

        // The table as a whole stays within its limit: an entry that would pass it is not extracted.
        if (plausible && tableTotal + info.uncompressed_size > static_cast<quint64>(m_tableLimit)) {
            plausible = false;
            result.overTotal = true;
        }
        unz64_file_pos where{};
        if (plausible && unzGetFilePos64(zip, &where) == UNZ_OK) {
            tableTotal += info.uncompressed_size;
            const bool inPlace = m_inPlaceThreshold > 0 && info.compression_method == 0 &&
                                 info.uncompressed_size >= static_cast<quint64>(m_inPlaceThreshold);
            jobs.push_back(ExtractJob{
                entry, where, info, m_contents == TableContents::Keep && !inPlace, inPlace, ownReader, localHeader});
        } else {
            markBroken(entry);
            ++result.broken;
        }
        rc = unzGoToNextFile(zip);
    }
    // Records the central directory announced but that could not be walked get no node; count them.
    if (visited < global.number_entry) {
        result.unreadable = static_cast<int>(std::min<quint64>(global.number_entry - visited, INT_MAX));
    } else if (rc != UNZ_END_OF_LIST_OF_FILE) {
        result.unreadable = 1;
    }

    // The contents go into one block when the table is large (or, if that cannot be had, into a buffer each),
    // in archive order, each followed by its zero byte.
    // Entries whose content is not kept are checked first, through one small buffer.
    std::vector<unsigned char> scratch;
    for (const ExtractJob& job : jobs) {
        if (job.keep) {
            continue;
        }
        if (scratch.empty()) {
            scratch.resize(256 * 1024);
        }
        qint64 dataOffset = 0;
        const bool checked = job.ownReader ? ownExtract(source, job, nullptr, scratch, dataOffset)
                                           : unzGoToFilePos64(zip, &job.where) == UNZ_OK &&
                                                 checkEntry(zip, job.info, scratch, dataOffset);
        if (checked) {
            job.entry->SetBytes(nullptr, 0);
            job.entry->byteCount = static_cast<qint64>(job.info.uncompressed_size);
            const CArchiveEntryWindow window{job.entry,
                                             dataOffset,
                                             static_cast<qint64>(job.info.uncompressed_size),
                                             static_cast<int>(job.info.compression_method),
                                             static_cast<qint64>(job.info.compressed_size),
                                             static_cast<quint32>(job.info.crc)};
            if (job.inPlace && m_windows) {
                m_windows->push_back(window);
            }
            if (m_places) {
                m_places->push_back(window);
            }
        } else {
            markBroken(job.entry);
            ++result.broken;
        }
    }
    std::erase_if(jobs, [](const ExtractJob& job) { return !job.keep; });

    quint64 blockBytes = 0;
    for (const ExtractJob& job : jobs) {
        blockBytes += job.info.uncompressed_size + 1;
    }
    CTableBlock* block = blockBytes >= kBlockMinimum ? CTableBlock::Create(blockBytes) : nullptr;
    unsigned char* piece = block ? block->Data() : nullptr;
    // In the block, everything from the end of the last entry that was extracted whole up to the current piece
    // belongs to entries that failed: wiped, and handed back after each entry. (The first touch of a piece faults
    // in a whole huge page, which may reach back over such pieces; what a forged size made resident does not stay.)
    unsigned char* kept = piece;
    for (const ExtractJob& job : jobs) {
        const auto size = static_cast<qint64>(job.info.uncompressed_size);
        unsigned char* buffer = block ? piece : new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1];
        if (block) {
            piece += size + 1;
        }
        qint64 dataOffset = 0;
        if (job.ownReader && scratch.empty()) {
            scratch.resize(256 * 1024);
        }
        const bool extracted = buffer && (job.ownReader ? ownExtract(source, job, buffer, scratch, dataOffset)
                                                        : unzGoToFilePos64(zip, &job.where) == UNZ_OK &&
                                                              extractInto(zip, job.info, buffer));
        if (extracted) {
            job.entry->SetBytes(buffer, size, block);
            if (block) {
                releasePages(kept, buffer - kept);
                kept = piece;
            }
        } else {
            if (block) {
                releasePages(kept, piece - kept); // already wiped
            } else {
                delete[] buffer; // already wiped
            }
            markBroken(job.entry);
            ++result.broken;
        }
    }
    if (block) {
        block->Release(); // the nodes hold it from here
    }
    unzClose(zip);
    if (status) {
        *status = result;
    }
    return root;
}

namespace {

// ---- writing ----------------------------------------------------------------------------------------------

// zlib memory that is wiped when zlib gives it back (its window and buffers hold entry contents): each block
// carries its size in front.
voidpf wipingAlloc(voidpf, uInt items, uInt size)
{
    const size_t bytes = static_cast<size_t>(items) * size;
    auto* block = static_cast<unsigned char*>(std::malloc(bytes + sizeof(std::max_align_t)));
    if (!block) {
        return Z_NULL;
    }
    std::memcpy(block, &bytes, sizeof bytes);
    return block + sizeof(std::max_align_t);
}

void wipingFree(voidpf, voidpf address)
{
    if (!address) {
        return;
    }
    auto* block = static_cast<unsigned char*>(address) - sizeof(std::max_align_t);
    size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    explicit_bzero(block, bytes + sizeof(std::max_align_t));
    std::free(block);
}

// Tells whether an entry is worth deflating, from a fast deflate of its first bytes: data that is already
// compressed or random (most of a game's save by size) does not shrink, and deflating it would cost far more
// time than storing it saves in size. Such entries are stored.
class ShrinkProbe
{
public:
    static constexpr uInt kSample = 2048;

    ShrinkProbe()
    {
        m_stream.zalloc = wipingAlloc;
        m_stream.zfree = wipingFree;
        m_stream.opaque = Z_NULL;
        // A window and hash table sized for the sample: each reset clears the hash table, once per entry.
        m_ready = deflateInit2(&m_stream, Z_BEST_SPEED, Z_DEFLATED, -11, 4, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~ShrinkProbe()
    {
        if (m_ready) {
            deflateEnd(&m_stream);
        }
        explicit_bzero(m_out, sizeof m_out);
    }
    ShrinkProbe(const ShrinkProbe&) = delete;
    ShrinkProbe& operator=(const ShrinkProbe&) = delete;

    // True when the sample deflates to at most 31/32 of its size (or the probe could not run: deflate then).
    bool Shrinks(const unsigned char* bytes, qint64 length)
    {
        if (!m_ready || deflateReset(&m_stream) != Z_OK) {
            return true;
        }
        const uInt sample = static_cast<uInt>(std::min<qint64>(length, kSample));
        m_stream.next_in = const_cast<Bytef*>(bytes);
        m_stream.avail_in = sample;
        m_stream.next_out = m_out;
        m_stream.avail_out = sizeof m_out;
        if (deflate(&m_stream, Z_FINISH) != Z_STREAM_END) {
            return true;
        }
        return m_stream.total_out <= sample - sample / 32;
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
    unsigned char m_out[kSample + 256]; // deflate's bound for the sample with room to spare
};

int zlibLevel(ArchiveCompression compression)
{
    return compression == ArchiveCompression::Fast ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
}

// True for content that is itself a ZIP archive (a save archive inside the package): its entries are compressed
// already, and stored as it is it can be read in place.
bool IsZipArchive(const unsigned char* bytes, qint64 length)
{
    return length >= 4 && bytes[0] == 'P' && bytes[1] == 'K' && bytes[2] == 3 && bytes[3] == 4;
}

// Entries from this size on get ZIP64 sizes in their local header: 32 bits end at 0xFFFFFFFF, and a deflated entry
// may come out somewhat larger than its content (deflate's stored blocks add 5 bytes in 16 KiB). The offset of an
// entry that starts beyond 4 GiB goes into its central record's ZIP64 field whatever its size.
constexpr qint64 kZip64From = qint64{0xFFFFFFFF} - qint64{16} * 1024 * 1024;

// Adds one entry (a folder when the path ends with "/") to an open archive, stamped with `now`.
bool addEntry(zipFile zip,
              const QString& path,
              const unsigned char* bytes,
              qint64 length,
              ShrinkProbe& probe,
              ArchiveCompression compression,
              const QDateTime& now)
{
    const QDate date = now.date();
    const QTime time = now.time();
    const QByteArray name = path.toUtf8();
    const bool folder = path.endsWith(u'/');
    zip_fileinfo zi{};
    zi.tmz_date.tm_sec = static_cast<uInt>(time.second());
    zi.tmz_date.tm_min = static_cast<uInt>(time.minute());
    zi.tmz_date.tm_hour = static_cast<uInt>(time.hour());
    zi.tmz_date.tm_mday = static_cast<uInt>(date.day());
    zi.tmz_date.tm_mon = static_cast<uInt>(date.month() - 1);
    zi.tmz_date.tm_year = static_cast<uInt>(date.year());
    // Unix host with Unix modes, so unzip extracts readable files; folders get the MS-DOS folder bit too.
    zi.external_fa = folder ? ((040755u << 16) | 0x10u) : (0100644u << 16);
    const bool deflated = length > 0 && !IsZipArchive(bytes, length) && probe.Shrinks(bytes, length);
    if (zipOpenNewFileInZip4_64(zip,
                                name.constData(),
                                &zi,
                                nullptr,
                                0,
                                nullptr,
                                0,
                                nullptr,
                                deflated ? Z_DEFLATED : 0,
                                zlibLevel(compression),
                                0,
                                -MAX_WBITS,
                                DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY,
                                nullptr,
                                0,
                                0x031E,
                                0x800,
                                length >= kZip64From ? 1 : 0) != ZIP_OK) {
        return false;
    }
    qint64 done = 0;
    bool ok = true;
    while (ok && done < length) {
        const auto n = static_cast<unsigned>(std::min<qint64>(length - done, kReadChunk));
        ok = zipWriteInFileInZip(zip, bytes + done, n) == ZIP_OK;
        done += n;
    }
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

// Adds every child with bytes to an open archive. Returns false on the first failure.
bool writeEntries(zipFile zip, CJson* table, ArchiveCompression compression, quint64& written)
{
    written = 0;
    const QDateTime now = QDateTime::currentDateTime();
    ShrinkProbe probe;
    const int count = table ? table->GetChildCount() : 0;
    for (int i = 0; i < count; ++i) {
        CJson* child = table->GetChild(i);
        if (!child || !child->bytes || child->byteCount < 0) {
            continue;
        }
        if (!addEntry(zip, child->value, child->bytes, child->byteCount, probe, compression, now)) {
            return false;
        }
        ++written;
    }
    return true;
}

void put16(unsigned char* p, quint64 value)
{
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}

void put32(unsigned char* p, quint64 value)
{
    put16(p, value);
    put16(p + 2, value >> 16);
}

void put64(unsigned char* p, quint64 value)
{
    put32(p, value);
    put32(p + 4, value >> 32);
}

quint64 get32(const unsigned char* p)
{
    return static_cast<quint64>(p[0]) | static_cast<quint64>(p[1]) << 8 | static_cast<quint64>(p[2]) << 16 |
           static_cast<quint64>(p[3]) << 24;
}

constexpr qint64 kEndRecord = 22;
constexpr qint64 kZip64End = 56;
constexpr qint64 kZip64Locator = 20;

// minizip counts entries in the classic end record only, 16 bits wide: an archive of more than 65,535 entries
// would say it holds the count modulo 65,536. Given the archive's last bytes (its end record, which minizip writes
// without a comment, and the 20 bytes before it) and the number of entries, gives in `tail` what replaces the end
// record: a ZIP64 end record and its locator, then the end record deferring to them. Empty when nothing needs
// replacing (few enough entries, or minizip wrote the ZIP64 records itself, as it does past 4 GiB).
QByteArray zip64EndFor(const unsigned char* last, qint64 endPosition, quint64 entries)
{
    const unsigned char* end = last + kZip64Locator;
    if (entries <= 0xFFFF || get32(end) != 0x06054B50u || get32(last) == 0x07064B50u) {
        return {};
    }
    QByteArray tail(kZip64End + kZip64Locator + kEndRecord, '\0');
    auto* z = reinterpret_cast<unsigned char*>(tail.data());
    const quint64 cdSize = get32(end + 12);
    const quint64 cdOffset = get32(end + 16);
    put32(z, 0x06064B50u);
    put64(z + 4, kZip64End - 12);
    put16(z + 12, 45);
    put16(z + 14, 45);
    put64(z + 24, entries);
    put64(z + 32, entries);
    put64(z + 40, cdSize);
    put64(z + 48, cdOffset);
    unsigned char* locator = z + kZip64End;
    put32(locator, 0x07064B50u);
    put64(locator + 8, static_cast<quint64>(endPosition));
    put32(locator + 16, 1);
    unsigned char* record = locator + kZip64Locator;
    std::memcpy(record, end, kEndRecord);
    put16(record + 8, 0xFFFF);
    put16(record + 10, 0xFFFF);
    return tail;
}

// What the archive of a table takes at most when every entry is stored: contents, and per entry its name in
// the local and the central header with both headers' fixed parts and room for extra fields.
qint64 storedArchiveSize(CJson* table)
{
    qint64 size = 22; // end of central directory
    const int count = table ? table->GetChildCount() : 0;
    for (int i = 0; i < count; ++i) {
        const CJson* child = table->GetChild(i);
        if (child && child->bytes && child->byteCount >= 0) {
            size += child->byteCount + 2 * (child->value.size() * 3 + 64);
        }
    }
    return size;
}

void adviseHugePages(char* data, qsizetype length)
{
    constexpr quintptr kHuge = quintptr{2} * 1024 * 1024;
    if (!data || length < qsizetype{4} * static_cast<qsizetype>(kHuge)) {
        return;
    }
    const quintptr begin = (reinterpret_cast<quintptr>(data) + kHuge - 1) & ~(kHuge - 1);
    const quintptr end = (reinterpret_cast<quintptr>(data) + static_cast<quintptr>(length)) & ~(kHuge - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

} // namespace

bool CZipOprate::WriteArchive(const QString& path, CJson* table, ArchiveCompression compression)
{
    const QByteArray localPath = QFile::encodeName(path);
    if (localPath.isEmpty()) {
        return false;
    }
    zipFile zip = zipOpen64(localPath.constData(), APPEND_STATUS_CREATE);
    if (!zip) {
        return false;
    }
    quint64 entries = 0;
    bool written = writeEntries(zip, table, compression, entries);
    const bool closed = zipClose(zip, nullptr) == ZIP_OK;
    if (written && closed && entries > 0xFFFF) {
        QFile file(path);
        unsigned char last[kZip64Locator + kEndRecord] = {};
        const qint64 endPosition = file.size() - kEndRecord;
        written = file.open(QIODevice::ReadWrite) && endPosition >= kZip64Locator &&
                  file.seek(endPosition - kZip64Locator) &&
                  file.read(reinterpret_cast<char*>(last), sizeof last) == static_cast<qint64>(sizeof last);
        const QByteArray tail = written ? zip64EndFor(last, endPosition, entries) : QByteArray();
        written = written && (tail.isEmpty() || (file.seek(endPosition) && file.write(tail) == tail.size()));
    }
    if (!written || !closed) {
        QFile::remove(path);
        return false;
    }
    return true;
}

bool CZipOprate::WriteArchive(CJson* table, QByteArray& archive, ArchiveCompression compression)
{
    if (!archive.isEmpty()) {
        explicit_bzero(archive.data(), static_cast<size_t>(archive.size()));
    }
    archive.clear();
    // Room for the whole archive at once: the buffer is not moved (and copied) as it grows. A large one is
    // asked for in huge pages where the system has them (advice only), as it is written through once.
    archive.reserve(storedArchiveSize(table));
    adviseHugePages(archive.data(), archive.capacity());
    BufferStream stream{&archive};
    zlib_filefunc64_def functions = bufferFunctions();
    zipFile zip = zipOpen2_64(&stream, APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zip) {
        return false;
    }
    quint64 entries = 0;
    const bool written = writeEntries(zip, table, compression, entries);
    const bool closed = zipClose(zip, nullptr) == ZIP_OK;
    const qint64 endPosition = archive.size() - kEndRecord;
    if (written && closed && !stream.failed && entries > 0xFFFF && endPosition >= kZip64Locator) {
        const QByteArray tail =
            zip64EndFor(reinterpret_cast<const unsigned char*>(archive.constData()) + endPosition - kZip64Locator,
                        endPosition,
                        entries);
        if (!tail.isEmpty()) {
            archive.resize(endPosition);
            archive.append(tail);
        }
    }
    if (!written || !closed || stream.failed) {
        if (!archive.isEmpty()) {
            explicit_bzero(archive.data(), static_cast<size_t>(archive.size()));
        }
        archive.clear();
        return false;
    }
    return true;
}

namespace {

// ---- minizip I/O over a file descriptor (writing) ----------------------------------------------------------

struct DescriptorStream
{
    int fd = -1;
    CArchiveOutput* output = nullptr; // used instead of fd when set
    qint64 position = 0;
    qint64 end = 0;
    bool failed = false;
};

voidpf ZCALLBACK descriptorOpen(voidpf, const void* stream, int)
{
    return const_cast<void*>(stream);
}

uLong ZCALLBACK descriptorRead(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* s = static_cast<DescriptorStream*>(stream);
    if (s->output != nullptr) {
        if (!s->output->ReadAt(s->position, static_cast<unsigned char*>(buf), static_cast<qint64>(size))) {
            s->failed = true;
            return 0;
        }
        s->position += static_cast<qint64>(size);
        return size;
    }
    const ssize_t n = pread(s->fd, buf, size, s->position);
    if (n < 0) {
        s->failed = true;
        return 0;
    }
    s->position += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK descriptorWrite(voidpf, voidpf stream, const void* buf, uLong size)
{
    auto* s = static_cast<DescriptorStream*>(stream);
    if (s->output != nullptr) {
        // A failed output fails the archive (the writer asks after each entry), but minizip is told every write
        // went through: its own paths for a failed write leak what it allocated for the entry.
        if (!s->failed &&
            (s->position > s->end ||
             !s->output->WriteAt(s->position, static_cast<const unsigned char*>(buf), static_cast<qint64>(size)))) {
            s->failed = true;
        }
        s->position += static_cast<qint64>(size);
        s->end = std::max(s->end, s->position);
        return size;
    }
    uLong done = 0;
    while (done < size) {
        const ssize_t n = pwrite(s->fd, static_cast<const char*>(buf) + done, size - done, s->position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            s->failed = true;
            break;
        }
        done += static_cast<uLong>(n);
        s->position += n;
    }
    s->end = std::max(s->end, s->position);
    return done;
}

ZPOS64_T ZCALLBACK descriptorTell(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<DescriptorStream*>(stream)->position);
}

long ZCALLBACK descriptorSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* s = static_cast<DescriptorStream*>(stream);
    const qint64 target = SeekTarget(s->position, s->end, offset, origin);
    if (target < 0) {
        return -1;
    }
    s->position = target;
    return 0;
}

int ZCALLBACK descriptorClose(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK descriptorError(voidpf, voidpf stream)
{
    return static_cast<DescriptorStream*>(stream)->failed ? 1 : 0;
}

} // namespace

struct CArchiveWriter::Impl
{
    ArchiveCompression compression;
    DescriptorStream stream;
    zlib_filefunc64_def functions{};
    zipFile zip = nullptr;
    ShrinkProbe probe;
    QDateTime now = QDateTime::currentDateTime();
    quint64 entries = 0;
    bool ok = true;
};

CArchiveWriter::CArchiveWriter(ArchiveCompression compression) : m_impl(new Impl)
{
    m_impl->compression = compression;
    m_impl->functions.zopen64_file = descriptorOpen;
    m_impl->functions.zread_file = descriptorRead;
    m_impl->functions.zwrite_file = descriptorWrite;
    m_impl->functions.ztell64_file = descriptorTell;
    m_impl->functions.zseek64_file = descriptorSeek;
    m_impl->functions.zclose_file = descriptorClose;
    m_impl->functions.zerror_file = descriptorError;
}

CArchiveWriter::~CArchiveWriter()
{
    if (m_impl->zip) {
        zipClose(m_impl->zip, nullptr);
    }
    if (m_fd >= 0) {
        // The file has no name; emptied first, its pages go at once.
        [[maybe_unused]] const int cut = ftruncate(m_fd, 0);
        close(m_fd);
    }
    delete m_impl;
}

bool CArchiveWriter::Open(const QString& folder)
{
    // An empty folder (what the system gives for a temporary folder that does not exist) would mean the root.
    if (m_fd >= 0 || folder.isEmpty()) {
        return false;
    }
    QByteArray name = QFile::encodeName(folder) + "/.corvane-archive-XXXXXX";
    m_fd = mkostemp(name.data(), O_CLOEXEC);
    if (m_fd < 0) {
        return false;
    }
    unlink(name.constData());
    m_impl->stream.fd = m_fd;
    m_impl->zip = zipOpen2_64(&m_impl->stream, APPEND_STATUS_CREATE, nullptr, &m_impl->functions);
    m_impl->ok = m_impl->zip != nullptr;
    return m_impl->ok;
}

bool CArchiveWriter::Open(CArchiveOutput& output)
{
    if (m_fd >= 0 || m_impl->zip != nullptr || m_impl->stream.output != nullptr) {
        return false;
    }
    m_impl->stream.output = &output;
    m_impl->zip = zipOpen2_64(&m_impl->stream, APPEND_STATUS_CREATE, nullptr, &m_impl->functions);
    m_impl->ok = m_impl->zip != nullptr;
    return m_impl->ok;
}

bool CArchiveWriter::Add(const QString& path, const unsigned char* bytes, qint64 length)
{
    if (!m_impl->ok || !m_impl->zip || length < 0 || (!bytes && length > 0)) {
        return m_impl->ok = false;
    }
    static const unsigned char kNothing = 0;
    m_impl->ok =
        addEntry(
            m_impl->zip, path, bytes ? bytes : &kNothing, length, m_impl->probe, m_impl->compression, m_impl->now) &&
        !m_impl->stream.failed;
    m_impl->entries += m_impl->ok ? 1 : 0;
    return m_impl->ok;
}

bool CArchiveWriter::Finish()
{
    if (!m_impl->zip) {
        return false;
    }
    const bool closed = zipClose(m_impl->zip, nullptr) == ZIP_OK;
    m_impl->zip = nullptr;
    m_impl->ok = m_impl->ok && closed && !m_impl->stream.failed;
    const qint64 endPosition = m_impl->stream.end - kEndRecord;
    if (m_impl->ok && m_impl->entries > 0xFFFF && endPosition >= kZip64Locator) {
        unsigned char last[kZip64Locator + kEndRecord] = {};
        CArchiveOutput* output = m_impl->stream.output;
        m_impl->ok = output != nullptr ? output->ReadAt(endPosition - kZip64Locator, last, sizeof last)
                                       : pread(m_fd, last, sizeof last, endPosition - kZip64Locator) ==
                                             static_cast<ssize_t>(sizeof last);
        const QByteArray tail = m_impl->ok ? zip64EndFor(last, endPosition, m_impl->entries) : QByteArray();
        if (m_impl->ok && !tail.isEmpty()) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(tail.constData());
            m_impl->ok = output != nullptr
                             ? output->WriteAt(endPosition, bytes, tail.size())
                             : pwrite(m_fd, bytes, static_cast<size_t>(tail.size()), endPosition) == tail.size();
            m_impl->stream.end = endPosition + tail.size();
        }
    }
    m_size = m_impl->ok ? m_impl->stream.end : 0;
    return m_impl->ok;
}

bool ReadArchiveDirectory(CByteSource& source, QStringList& paths)
{
    paths.clear();
    SourceStream stream(source);
    zlib_filefunc64_def functions = sourceFunctions();
    unzFile zip = endRecordIsWhole(source) ? unzOpen2_64(&stream, &functions) : nullptr;
    if (!zip) {
        return false;
    }
    unz_global_info64 global{};
    bool ok = unzGetGlobalInfo64(zip, &global) == UNZ_OK;
    quint64 visited = 0;
    int rc = ok && global.number_entry > 0 ? unzGoToFirstFile(zip) : UNZ_END_OF_LIST_OF_FILE;
    while (ok && rc == UNZ_OK) {
        unz_file_info64 info{};
        char name[1024];
        ok = unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK &&
             info.size_filename <= sizeof name;
        if (ok) {
            paths.append(entryPath(QByteArray(name, static_cast<qsizetype>(info.size_filename)), info));
            ++visited;
            rc = unzGoToNextFile(zip);
        }
    }
    ok = ok && rc == UNZ_END_OF_LIST_OF_FILE && visited == global.number_entry && !stream.failed;
    unzClose(zip);
    if (!ok) {
        paths.clear();
    }
    return ok;
}

bool ReadEntryContent(CByteSource& source, const CArchiveEntryWindow& window, unsigned char* out, qint64 want)
{
    want = std::clamp<qint64>(want, 0, window.size);
    if (window.method == 0) {
        if (window.compressedSize != window.size || !source.ReadExact(window.offset, out, want)) {
            return false;
        }
        if (want < window.size) {
            return true;
        }
        return static_cast<quint32>(crc32_z(0, out, static_cast<size_t>(want))) == window.crc;
    }
    if (window.method != Z_DEFLATED) {
        return false;
    }
    z_stream stream{};
    stream.zalloc = wipingAlloc;
    stream.zfree = wipingFree;
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return false;
    }
    std::vector<unsigned char> input(64 * 1024);
    qint64 read = 0;
    qint64 done = 0;
    int rc = Z_OK;
    while (done < want && rc == Z_OK) {
        if (stream.avail_in == 0) {
            const qint64 n = std::min<qint64>(static_cast<qint64>(input.size()), window.compressedSize - read);
            if (n <= 0 || !source.ReadExact(window.offset + read, input.data(), n)) {
                break;
            }
            read += n;
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(n);
        }
        stream.next_out = out + done;
        stream.avail_out = static_cast<uInt>(std::min<qint64>(want - done, kReadChunk));
        rc = inflate(&stream, Z_NO_FLUSH);
        done = static_cast<qint64>(stream.total_out);
    }
    inflateEnd(&stream);
    wipe(input.data(), static_cast<qint64>(input.size()));
    if (done != want) {
        return false;
    }
    return want < window.size || static_cast<quint32>(crc32_z(0, out, static_cast<size_t>(want))) == window.crc;
}

struct CEntryReader::Impl
{
    CByteSource& source;
    CArchiveEntryWindow window;
    z_stream stream{};
    bool inflating = false;
    std::vector<unsigned char> input;
    qint64 read = 0; // of the compressed data
    qint64 done = 0; // of the content
    quint32 crc = 0;
    bool failed = false;

    Impl(CByteSource& s, const CArchiveEntryWindow& w) : source(s), window(w) {}
};

CEntryReader::CEntryReader(CByteSource& source, const CArchiveEntryWindow& window) : m_impl(new Impl(source, window))
{
    if (window.method == 0) {
        m_impl->failed = window.compressedSize != window.size;
    } else if (window.method == Z_DEFLATED) {
        m_impl->stream.zalloc = wipingAlloc;
        m_impl->stream.zfree = wipingFree;
        m_impl->inflating = inflateInit2(&m_impl->stream, -MAX_WBITS) == Z_OK;
        m_impl->failed = !m_impl->inflating;
        m_impl->input.resize(64 * 1024);
    } else {
        m_impl->failed = true;
    }
}

CEntryReader::~CEntryReader()
{
    if (m_impl->inflating) {
        inflateEnd(&m_impl->stream);
    }
    if (!m_impl->input.empty()) {
        explicit_bzero(m_impl->input.data(), m_impl->input.size());
    }
    delete m_impl;
}

bool CEntryReader::Read(unsigned char* out, qint64 count)
{
    Impl& r = *m_impl;
    if (r.failed || count < 0 || count > r.window.size - r.done || (out == nullptr && count > 0)) {
        r.failed = true;
        return false;
    }
    if (r.window.method == 0) {
        r.failed = !r.source.ReadExact(r.window.offset + r.done, out, count);
    } else {
        qint64 got = 0;
        int rc = Z_OK;
        while (!r.failed && got < count) {
            if (r.stream.avail_in == 0) {
                const qint64 n =
                    std::min<qint64>(static_cast<qint64>(r.input.size()), r.window.compressedSize - r.read);
                if (n <= 0 || !r.source.ReadExact(r.window.offset + r.read, r.input.data(), n)) {
                    r.failed = true;
                    break;
                }
                r.read += n;
                r.stream.next_in = r.input.data();
                r.stream.avail_in = static_cast<uInt>(n);
            }
            r.stream.next_out = out + got;
            r.stream.avail_out = static_cast<uInt>(std::min<qint64>(count - got, kReadChunk));
            const uLong before = r.stream.total_out;
            rc = inflate(&r.stream, Z_NO_FLUSH);
            got += static_cast<qint64>(r.stream.total_out - before);
            if (rc != Z_OK && !(rc == Z_STREAM_END && got == count)) {
                r.failed = true;
            }
        }
    }
    if (r.failed) {
        return false;
    }
    r.crc = static_cast<quint32>(crc32_z(r.crc, out, static_cast<size_t>(count)));
    r.done += count;
    return true;
}

bool CEntryReader::Complete() const
{
    return !m_impl->failed && m_impl->done == m_impl->window.size && m_impl->crc == m_impl->window.crc;
}

bool IsListedEntry(const CJson* entry)
{
    return entry && !entry->bytes && entry->byteCount >= 0;
}

bool IsBrokenEntry(const CJson* entry)
{
    return entry && !entry->bytes && entry->byteCount < 0;
}

int CountBrokenEntries(const CJson* table)
{
    if (!table) {
        return 0;
    }
    auto* t = const_cast<CJson*>(table);
    int broken = 0;
    const int count = t->GetChildCount();
    for (int i = 0; i < count; ++i) {
        broken += IsBrokenEntry(t->GetChild(i)) ? 1 : 0;
    }
    return broken;
}

bool IsSafeEntryPath(const QString& path)
{
    if (path.isEmpty() || path.contains(QChar(0))) {
        return false;
    }
    if (path.startsWith(u'/') || path.startsWith(u'\\')) {
        return false;
    }
    if (path.size() >= 2 && path.at(1) == u':' && path.at(0).isLetter()) {
        return false;
    }
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = start;
        while (end < path.size() && path.at(end) != u'/' && path.at(end) != u'\\') {
            ++end;
        }
        if (QStringView(path).mid(start, end - start) == u"..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}
