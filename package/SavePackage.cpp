#include "package/SavePackage.h"

#include "package/ByteSource.h"
#include "package/FileRoutines.h"
#include "package/TextCodec.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

const char kPackageStartMarker[] = "<zip>";
const char kPackageEndMarker[] = "<endzip>";

CPackageHolder::~CPackageHolder()
{
    delete m_pPackage;
    delete m_pConfig;
}

namespace {

constexpr qint64 kScanChunk = 1 << 20;
constexpr qint64 kEndRecordSize = 22;
constexpr qint64 kMaxCommentSize = 0xFFFF;
constexpr qint64 kZip64LocatorSize = 20;
constexpr qint64 kZip64EndRecordSize = 56;

quint16 le16(const unsigned char* p)
{
    return static_cast<quint16>(p[0] | (p[1] << 8));
}

quint32 le32(const unsigned char* p)
{
    return static_cast<quint32>(p[0]) | (static_cast<quint32>(p[1]) << 8) | (static_cast<quint32>(p[2]) << 16) |
           (static_cast<quint32>(p[3]) << 24);
}

quint64 le64(const unsigned char* p)
{
    return static_cast<quint64>(le32(p)) | (static_cast<quint64>(le32(p + 4)) << 32);
}

// Reads the source in chunks and calls `hit(position)` for every occurrence of `marker` at or after `from`,
// until `hit` returns true. Returns that position, or -1.
template <typename Hit>
qint64 scanFor(CByteSource& source, qint64 from, const char* marker, Hit hit)
{
    const qint64 markerLength = static_cast<qint64>(std::strlen(marker));
    const qint64 size = source.Size();
    const qint64 chunkSize = std::min<qint64>(kScanChunk, std::max<qint64>(size, 0));
    std::vector<unsigned char> chunk(static_cast<size_t>(chunkSize + markerLength));
    qint64 position = std::max<qint64>(from, 0);
    while (position + markerLength <= size) {
        const qint64 want = std::min<qint64>(chunkSize + markerLength - 1, size - position);
        if (!source.ReadExact(position, chunk.data(), want)) {
            return -1;
        }
        qint64 at = 0;
        while ((at = FindMarker(at, chunk.data(), want, marker)) >= 0) {
            if (hit(position + at)) {
                return position + at;
            }
            ++at;
        }
        position += std::max<qint64>(want - markerLength + 1, 1);
    }
    return -1;
}

qint64 findFirst(CByteSource& source, qint64 from, const char* marker)
{
    return scanFor(source, from, marker, [](qint64) { return true; });
}

bool hasBytesAt(CByteSource& source, qint64 position, const char* text)
{
    const qint64 length = static_cast<qint64>(std::strlen(text));
    if (position < 0 || position + length > source.Size()) {
        return false;
    }
    std::vector<char> bytes(static_cast<size_t>(length));
    return source.ReadExact(position, bytes.data(), length) && std::memcmp(bytes.data(), text, bytes.size()) == 0;
}

// Given the position of an end marker, finds the ZIP end record that finishes right before it and works out
// where that archive begins. True when the archive begins right after a start marker.
bool archiveEndsAt(CByteSource& source, qint64 endMarker, qint64& begin)
{
    const qint64 windowStart = std::max<qint64>(0, endMarker - kEndRecordSize - kMaxCommentSize);
    const qint64 windowLength = endMarker - windowStart;
    if (windowLength < kEndRecordSize) {
        return false;
    }
    std::vector<unsigned char> tail(static_cast<size_t>(windowLength));
    if (!source.ReadExact(windowStart, tail.data(), windowLength)) {
        return false;
    }
    // The end record's comment length must reach exactly to the marker.
    for (qint64 at = windowLength - kEndRecordSize; at >= 0; --at) {
        const unsigned char* record = tail.data() + at;
        if (le32(record) != 0x06054b50u) {
            continue;
        }
        if (at + kEndRecordSize + le16(record + 20) != windowLength) {
            continue;
        }
        const qint64 recordPosition = windowStart + at;
        if (le16(record + 4) != 0 || le16(record + 6) != 0) {
            return false; // split archives are not packages
        }
        const quint32 cdSize = le32(record + 12);
        const quint32 cdOffset = le32(record + 16);
        qint64 start = -1;
        // Zip64: a locator right before the record gives the zip64 end record's offset within the archive.
        unsigned char locator[kZip64LocatorSize];
        const qint64 locatorPosition = recordPosition - kZip64LocatorSize;
        const bool zip64 = locatorPosition >= 0 && source.ReadExact(locatorPosition, locator, kZip64LocatorSize) &&
                           le32(locator) == 0x07064b50u;
        if (zip64) {
            const quint64 zip64Offset = le64(locator + 8);
            const qint64 zip64Position = locatorPosition - kZip64EndRecordSize;
            if (zip64Position < 0 || !hasBytesAt(source, zip64Position, "PK\x06\x06") ||
                zip64Offset > static_cast<quint64>(zip64Position)) {
                return false;
            }
            start = zip64Position - static_cast<qint64>(zip64Offset);
        } else if (cdSize == 0xFFFFFFFFu || cdOffset == 0xFFFFFFFFu || le16(record + 10) == 0xFFFF) {
            return false; // the record defers to a zip64 record that is not there
        } else {
            const qint64 span = static_cast<qint64>(cdSize) + static_cast<qint64>(cdOffset);
            if (span > recordPosition) {
                return false;
            }
            start = recordPosition - span;
        }
        const qint64 markerLength = static_cast<qint64>(std::strlen(kPackageStartMarker));
        if (!hasBytesAt(source, start - markerLength, kPackageStartMarker)) {
            return false;
        }
        begin = start;
        return true;
    }
    return false;
}

} // namespace

bool FindPackageArchive(CByteSource& copy, qint64& begin, qint64& end)
{
    begin = end = -1;
    qint64 found = -1;
    const qint64 endMarker =
        scanFor(copy, 0, kPackageEndMarker, [&](qint64 position) { return archiveEndsAt(copy, position, found); });
    if (endMarker < 0) {
        return false;
    }
    begin = found;
    end = endMarker;
    return true;
}

bool LocateSavePackage(CByteSource& copy, qint64& begin, qint64& end)
{
    if (FindPackageArchive(copy, begin, end)) {
        return true;
    }
    // No archive fits its markers: take the bytes after the second start marker up to the next end marker.
    const qint64 first = findFirst(copy, 0, kPackageStartMarker);
    const qint64 second = first >= 0 ? findFirst(copy, first + 1, kPackageStartMarker) : -1;
    if (second < 1) {
        return false;
    }
    const qint64 start = second + static_cast<qint64>(std::strlen(kPackageStartMarker));
    const qint64 stop = findFirst(copy, second + 1, kPackageEndMarker);
    if (stop < start) {
        return false;
    }
    begin = start;
    end = stop;
    return true;
}

CJson* LoadSavePackage(CByteSource& copy)
{
    if (copy.Size() < 1) {
        return nullptr;
    }
    qint64 begin = 0;
    qint64 end = 0;
    if (!LocateSavePackage(copy, begin, end)) {
        return nullptr;
    }
    CWindowSource package(copy, begin, end - begin);
    CZipOprate zip;
    return zip.ReadArchive(package);
}

CJson* LoadSavePackage(const QString& path)
{
    // Only the parts of the file the archive needs are read; the executable is never held whole in memory.
    CFileSource copy(path);
    if (!copy.IsOpen()) {
        return nullptr;
    }
    return LoadSavePackage(copy);
}

namespace {

// Set once at start-up, before any other thread runs; read-only afterwards.
QString g_packageSource;

} // namespace

void SetPackageSource(const QString& copyPath)
{
    g_packageSource = copyPath;
}

QString PackageSource()
{
    // The kernel's link to the running image stays readable even when the file has been moved or replaced.
    return g_packageSource.isEmpty() ? QStringLiteral("/proc/self/exe") : g_packageSource;
}

QString PackageSourceName()
{
    const QString path =
        g_packageSource.isEmpty() ? QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath() : g_packageSource;
    return QFileInfo(path).completeBaseName();
}

CJson* LoadSavePackage()
{
    return LoadSavePackage(PackageSource());
}

CJson* ParseAreaMsg(const char* bytes, qsizetype length)
{
    // The text ends at the first zero byte (ReadArchive puts one after every entry).
    const void* zero = bytes && length > 0 ? std::memchr(bytes, 0, static_cast<size_t>(length)) : nullptr;
    if (zero) {
        length = static_cast<const char*>(zero) - bytes;
    }
    QString text = ToWide(bytes, length);
    if (text.startsWith(QChar(0xFEFF))) {
        text.remove(0, 1);
    }
    auto* config = new CJson();
    config->Parse(text);
    return config;
}

bool LoadConfiguration(CPackageHolder* host, CJson* packageTable)
{
    if (!host) {
        return false;
    }
    if (host->m_pPackage != packageTable) {
        delete host->m_pPackage;
        host->m_packageCopy.reset();
        host->m_inPlace.clear();
    }
    host->m_pPackage = packageTable;
    delete host->m_pConfig;
    host->m_pConfig = nullptr;
    if (!packageTable) {
        return false;
    }
    CJson* entry = packageTable->FindNode(QString(), QStringLiteral("AreaMsg"), false);
    if (!entry || entry == packageTable || IsBrokenEntry(entry) || !entry->bytes) {
        return false;
    }
    host->m_pConfig = ParseAreaMsg(reinterpret_cast<const char*>(entry->bytes), entry->byteCount);
    return true;
}

namespace {

// Package entries at least this large that are stored as they are stay in the copy until they are read.
constexpr qint64 kInPlaceBytes = qint64{1} << 20;

// Reads an entry left in the copy into a buffer of its own (with the zero byte after it, as ReadArchive gives).
bool ReadIntoTable(CPackageHolder* host, const CArchiveEntryWindow& window)
{
    auto* entry = const_cast<CJson*>(window.entry);
    auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(window.size) + 1];
    if (!buffer) {
        return false;
    }
    if (!host->m_packageCopy->ReadExact(window.offset, buffer, window.size)) {
        explicit_bzero(buffer, static_cast<size_t>(window.size));
        delete[] buffer;
        return false;
    }
    buffer[window.size] = 0;
    entry->SetBytes(buffer, window.size);
    return true;
}

} // namespace

bool LoadConfiguration(CPackageHolder* host, const QString& path)
{
    if (!host) {
        return false;
    }
    auto copy = std::make_shared<CFileSource>(path);
    qint64 begin = 0;
    qint64 end = 0;
    if (!copy->IsOpen() || copy->Size() < 1 || !LocateSavePackage(*copy, begin, end)) {
        return LoadConfiguration(host, nullptr);
    }
    CWindowSource package(*copy, begin, end - begin);
    CZipOprate zip;
    std::vector<CArchiveEntryWindow> inPlace;
    zip.SetInPlace(kInPlaceBytes, &inPlace);
    const bool loaded = LoadConfiguration(host, zip.ReadArchive(package));
    host->m_packageCopy = copy;
    // Only the save archive stays in the copy; anything else the package holds is read now, as it always was.
    const CJson* zipName = host->m_pConfig ? host->m_pConfig->FindChild(QStringLiteral("ZIP")) : nullptr;
    for (CArchiveEntryWindow& window : inPlace) {
        window.offset += begin;
        if (zipName && window.entry->GetValue() == zipName->GetValue()) {
            host->m_inPlace.push_back(window);
        } else if (!ReadIntoTable(host, window)) {
            auto* entry = const_cast<CJson*>(window.entry);
            entry->SetBytes(nullptr, 0);
            entry->byteCount = -1; // unreadable now: as damaged
        }
    }
    return loaded;
}

std::shared_ptr<CByteSource> PackageEntrySource(const CPackageHolder* host, const CJson* entry)
{
    if (!host || !entry) {
        return nullptr;
    }
    if (entry->bytes) {
        return std::make_shared<CMemorySource>(entry->bytes, entry->byteCount);
    }
    for (const CArchiveEntryWindow& window : host->m_inPlace) {
        if (window.entry == entry) {
            return std::make_shared<CSharedWindowSource>(host->m_packageCopy, window.offset, window.size);
        }
    }
    return nullptr;
}

bool LoadConfiguration(CPackageHolder* host)
{
    if (!host) {
        return false;
    }
    return LoadConfiguration(host, PackageSource());
}
