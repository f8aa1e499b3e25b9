#include "package/ZipOprate.h"

#include "package/ByteSource.h"
#include "package/FileRoutines.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <QDateTime>
#include <QFile>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

long ZCALLBACK bufferSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* s = static_cast<BufferStream*>(stream);
    qint64 base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
        base = s->position;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        base = s->data->size();
    } else if (origin != ZLIB_FILEFUNC_SEEK_SET) {
        return -1;
    }
    const qint64 target = base + static_cast<qint64>(offset);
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
// is cut short (it then reports an archive without entries). Such an archive is not read at all.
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
        return at + kRecord + comment <= static_cast<qint64>(tail.size());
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
};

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

        // Sizes must fit the archive before anything is allocated for them: no entry is larger than INT_MAX,
        // compressed data never adds up to more than the archive, stored data is as large as its content and
        // deflated data cannot expand beyond deflate's limit.
        compressedTotal += info.compressed_size;
        bool plausible = (info.flag & 1) == 0 && info.uncompressed_size < static_cast<ZPOS64_T>(INT_MAX) &&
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
            jobs.push_back(ExtractJob{entry, where, info});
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
    quint64 blockBytes = 0;
    for (const ExtractJob& job : jobs) {
        blockBytes += job.info.uncompressed_size + 1;
    }
    CTableBlock* block = blockBytes >= kBlockMinimum ? CTableBlock::Create(blockBytes) : nullptr;
    unsigned char* piece = block ? block->Data() : nullptr;
    for (const ExtractJob& job : jobs) {
        const auto size = static_cast<qint64>(job.info.uncompressed_size);
        unsigned char* buffer = block ? piece : new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1];
        if (block) {
            piece += size + 1;
        }
        if (buffer && unzGoToFilePos64(zip, &job.where) == UNZ_OK && extractInto(zip, job.info, buffer)) {
            job.entry->SetBytes(buffer, static_cast<int>(size), block);
        } else {
            if (block) {
                releasePages(buffer, size + 1); // already wiped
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

// Adds every child with bytes to an open archive. Returns false on the first failure.
bool writeEntries(zipFile zip, CJson* table, ArchiveCompression compression)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate date = now.date();
    const QTime time = now.time();
    ShrinkProbe probe;
    const int count = table ? table->GetChildCount() : 0;
    for (int i = 0; i < count; ++i) {
        CJson* child = table->GetChild(i);
        if (!child || !child->bytes || child->byteCount < 0) {
            continue;
        }
        const QByteArray name = child->value.toUtf8();
        const bool folder = child->value.endsWith(u'/');
        zip_fileinfo zi{};
        zi.tmz_date.tm_sec = static_cast<uInt>(time.second());
        zi.tmz_date.tm_min = static_cast<uInt>(time.minute());
        zi.tmz_date.tm_hour = static_cast<uInt>(time.hour());
        zi.tmz_date.tm_mday = static_cast<uInt>(date.day());
        zi.tmz_date.tm_mon = static_cast<uInt>(date.month() - 1);
        zi.tmz_date.tm_year = static_cast<uInt>(date.year());
        // Unix host with Unix modes, so unzip extracts readable files; folders get the MS-DOS folder bit too.
        zi.external_fa = folder ? ((040755u << 16) | 0x10u) : (0100644u << 16);
        const bool deflated = child->byteCount > 0 && probe.Shrinks(child->bytes, child->byteCount);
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
                                    0) != ZIP_OK) {
            return false;
        }
        qint64 done = 0;
        bool ok = true;
        while (ok && done < child->byteCount) {
            const auto n = static_cast<unsigned>(std::min<qint64>(child->byteCount - done, kReadChunk));
            ok = zipWriteInFileInZip(zip, child->bytes + done, n) == ZIP_OK;
            done += n;
        }
        if (zipCloseFileInZip(zip) != ZIP_OK || !ok) {
            return false;
        }
    }
    return true;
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
    const bool written = writeEntries(zip, table, compression);
    const bool closed = zipClose(zip, nullptr) == ZIP_OK;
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
    const bool written = writeEntries(zip, table, compression);
    const bool closed = zipClose(zip, nullptr) == ZIP_OK;
    if (!written || !closed || stream.failed) {
        if (!archive.isEmpty()) {
            explicit_bzero(archive.data(), static_cast<size_t>(archive.size()));
        }
        archive.clear();
        return false;
    }
    return true;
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
