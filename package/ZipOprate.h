#pragma once

#include "package/SaveLimits.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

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

class CZipOprate
{
public:
    // The most a table's entry contents may add up to: what a save may hold (SaveLimits.h), far above any game save
    // (a few MiB) yet well below what a small forged archive could otherwise ask for.
    static constexpr qint64 kMaxTableBytes = savelimit::kSaveBytes;

    virtual ~CZipOprate();

    // For tests: a lower limit than kMaxTableBytes (values above it are cut to it).
    void SetTableLimit(qint64 bytes);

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
};

// True for an entry node that ReadArchive could not extract.
bool IsBrokenEntry(const CJson* entry);
// Number of broken entry nodes among the table's children.
int CountBrokenEntries(const CJson* table);

// An entry path that stays inside the folder it is unpacked into: not empty, not absolute ("/", "\" or a
// drive letter), no ".." component (between "/" or "\"), no zero character.
bool IsSafeEntryPath(const QString& path);
