#pragma once

#include "package/SaveLimits.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

class CJson;
class CByteSource;

// What ReadArchive met, for callers that must not go on with an incomplete table.
struct CArchiveReadStatus
{
    bool opened = false;    // the bytes are a ZIP archive minizip could open
    int entries = 0;        // entry nodes added
    int broken = 0;         // entry nodes marked broken (see IsBrokenEntry)
    int unreadable = 0;     // central directory records that could not be read at all (no node for them)
    bool overTotal = false; // the entries' sizes add up to more than the table's limit (those beyond are broken)

    bool Complete() const { return opened && broken == 0 && unreadable == 0 && !overTotal; }
};

// Reads and writes whole ZIP archives as file tables: a root CJson with one child per entry, in archive
// order, each named "PATCH" with the entry's path as value and its content in `bytes` (plus one zero byte
// after the content, not counted in `byteCount`). Folder entries end with "/" and have byteCount 0.
//
// An entry that cannot be extracted (bad data, CRC mismatch, encryption, an unknown method, sizes that do not
// fit the archive) still gets its node, but marked broken: no buffer and byteCount -1. IsBrokenEntry() tells
// such nodes apart; installers must refuse a table that holds one. WriteArchive skips them (no bytes).
//
// Memory is bounded whatever the archive claims: each entry by the archive's own size (deflate's ratio) and the
// whole table by kMaxTableBytes. Entries whose sizes would take the table beyond it are not extracted but marked
// broken, and the status says overTotal. The central directory is read first; a table of 2 MiB or more then
// gets its contents in one block that its nodes share (CJsonByteBlock), with huge pages where the system has
// them, so that loading a large package is not slowed down by faulting in its memory page by page.
// How hard WriteArchive works at shrinking entries: Default gives the smaller archive, Fast (zlib's fastest
// level) the quicker one. Either way an entry whose first bytes do not shrink under a quick deflate (compressed
// or random data) is stored as it is.
enum class ArchiveCompression
{
    Default,
    Fast,
};

// What ReadArchive keeps of an entry's content.
enum class TableContents
{
    Keep,     // the content, in memory
    ListOnly, // nothing: each entry is extracted through a small buffer and checked (size, CRC), and its node has
              // no buffer and byteCount the entry's size (IsListedEntry)
};

// Where the content of a stored entry lies in the source it was read from, for entries left in place.
struct CArchiveEntryWindow
{
    const CJson* entry = nullptr;
    qint64 offset = 0; // of the entry's data in the source
    qint64 size = 0;   // of its content
    int method = 0;    // 0 stored, 8 deflated
    qint64 compressedSize = 0;
    quint32 crc = 0;
};

// Reads the first `want` bytes (at most the entry's size) of a checked entry's content from the source its window
// was taken from; the whole content is checked against the entry's CRC again. False when the bytes cannot be had.
bool ReadEntryContent(CByteSource& source, const CArchiveEntryWindow& window, unsigned char* out, qint64 want);

class CZipOprate
{
public:
    // The most a table's entry contents may add up to: what a save may hold (SaveLimits.h), far above any game save
    // (a few MiB) yet well below what a small forged archive could otherwise ask for.
    static constexpr qint64 kMaxTableBytes = savelimit::kSaveBytes;

    virtual ~CZipOprate();

    // For tests: a lower limit than kMaxTableBytes (values above it are cut to it).
    void SetTableLimit(qint64 bytes);
    // What the next reads keep of each entry (Keep by default).
    void SetContents(TableContents contents) { m_contents = contents; }
    // Stored entries of at least `threshold` bytes are checked as ListOnly ones are, and left in the source: their
    // windows are added to *windows. A threshold of 0 (the default) keeps every entry as SetContents says.
    void SetInPlace(qint64 threshold, std::vector<CArchiveEntryWindow>* windows)
    {
        m_inPlaceThreshold = windows ? threshold : 0;
        m_windows = windows;
    }
    // Every entry whose content is checked but not kept gets its window in *places (for ReadEntryContent).
    void SetPlaces(std::vector<CArchiveEntryWindow>* places) { m_places = places; }

    // A new table (never null) with every entry of the ZIP file at `path`; no entries when it cannot be read
    // as an archive. The caller owns the result.
    CJson* ReadArchive(const QString& path, CArchiveReadStatus* status = nullptr);
    // The same over bytes in memory.
    CJson* ReadArchive(const void* data, qint64 size, CArchiveReadStatus* status = nullptr);
    CJson* ReadArchive(const QByteArray& data, CArchiveReadStatus* status = nullptr);
    CJson* ReadArchive(CByteSource& source, CArchiveReadStatus* status = nullptr);

    // Writes a new archive at `path` (an existing file is replaced) with one entry per child of the table that
    // has bytes, in table order, deflated or stored (see ArchiveCompression); entry names are stored as UTF-8
    // with the UTF-8 flag. Returns false, leaving no file behind, when the archive cannot be created or written.
    bool WriteArchive(const QString& path, CJson* table, ArchiveCompression compression = ArchiveCompression::Default);
    // The same into memory; the buffer's earlier contents and any block it outgrows are wiped.
    bool WriteArchive(CJson* table, QByteArray& archive, ArchiveCompression compression = ArchiveCompression::Default);

private:
    qint64 m_tableLimit = kMaxTableBytes;
    TableContents m_contents = TableContents::Keep;
    qint64 m_inPlaceThreshold = 0;
    std::vector<CArchiveEntryWindow>* m_windows = nullptr;
    std::vector<CArchiveEntryWindow>* m_places = nullptr;
};

// Where a CArchiveWriter puts the archive when it is not a file of its own. The archive is written in order, but
// each entry's local header is completed once its data is written (a write back at an earlier position), and the
// ZIP64 end records read back the last bytes written.
class CArchiveOutput
{
public:
    virtual ~CArchiveOutput() = default;
    // Writes size bytes at position, which is at most the end written so far. False on failure.
    virtual bool WriteAt(qint64 position, const unsigned char* bytes, qint64 size) = 0;
    // Reads size bytes written before at position. False on failure.
    virtual bool ReadAt(qint64 position, unsigned char* buffer, qint64 size) = 0;
};

// Writes an archive an entry at a time into a file of its own that has no name (made in a folder and unlinked at
// once, so that nothing is left behind whatever happens), or into an output: only the entry being added is in
// memory. Entries are written as WriteArchive writes them; more than 65,535 entries get the ZIP64 end records.
class CArchiveWriter
{
public:
    explicit CArchiveWriter(ArchiveCompression compression = ArchiveCompression::Default);
    CArchiveWriter(const CArchiveWriter&) = delete;
    CArchiveWriter& operator=(const CArchiveWriter&) = delete;
    // Empties and closes the file.
    ~CArchiveWriter();

    // Starts the archive in a new file in folder. False when the file cannot be made.
    bool Open(const QString& folder);
    // Starts the archive in output, which must outlive the writer's use of it. Descriptor() stays -1.
    bool Open(CArchiveOutput& output);
    // Adds an entry (a folder when the path ends with "/"). False once anything failed.
    bool Add(const QString& path, const unsigned char* bytes, qint64 length);
    // Writes the central directory. False when it or anything before failed.
    bool Finish();

    // The file (valid from Open until the writer goes) and its size once finished.
    int Descriptor() const { return m_fd; }
    qint64 Size() const { return m_size; }

private:
    struct Impl;
    Impl* m_impl;
    int m_fd = -1;
    qint64 m_size = 0;
};

// The paths of every entry an archive's central directory lists, in archive order, read from its end record and
// central directory alone (nothing else of the source is read, no content is extracted). False when the source is
// not an archive or a record of its directory cannot be read.
bool ReadArchiveDirectory(CByteSource& source, QStringList& paths);

// True for an entry node whose content ReadArchive checked but did not keep (no buffer, byteCount its size).
bool IsListedEntry(const CJson* entry);

// True for an entry node that ReadArchive could not extract.
bool IsBrokenEntry(const CJson* entry);
// Number of broken entry nodes among the table's children.
int CountBrokenEntries(const CJson* table);

// An entry path that stays inside the folder it is unpacked into: not empty, not absolute ("/", "\" or a
// drive letter), no ".." component (between "/" or "\"), no zero character.
bool IsSafeEntryPath(const QString& path);
