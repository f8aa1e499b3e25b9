// What the three save operations share: the save archive the package carries, the names derived from its name,
// the checks a file table passes before anything of it reaches the device, and the deletion marker.
#pragma once

#include "package/SavePath.h"
#include "package/ZipOprate.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class CByteSource;
class CJson;
class CPackageHolder;

// The save archive of the package: its name (the configuration's "ZIP" value, also the game's bundle identifier)
// and its bytes as a source: in the package table, or (read from a copy's file) in the copy itself (never copied).
struct SaveArchive
{
    QString name;
    std::shared_ptr<CByteSource> source;
    qint64 size = 0;
};

// Finds the save archive in the host's package table: false when the host has no package table or no
// configuration, the configuration has no "ZIP" text, or the package has no entry of that name (or a damaged
// one). Nothing is written anywhere: the operations read the archive in memory.
bool ExtractSaveArchive(CPackageHolder* host, SaveArchive& archive);

// A "ZIP" value that can name the game on the device and the backup in the media area: not empty, no "/" or "\",
// not "." or "..", no control character. Anything else is treated like a missing entry.
bool IsPlainBundleIdentifier(const QString& name);

// Why a file table cannot be applied or backed up.
enum class TableCheck
{
    Good,
    NotAnArchive,       // the bytes are no readable ZIP archive
    Damaged,            // an entry could not be extracted, or the central directory could not be walked in full
    TooLarge,           // the contents add up to more than a save may hold (savelimit::kSaveBytes)
    UnsafePath,         // an entry path that IsSafeSavePath (package/SavePath.h) refuses
    TemporaryNameClash, // an entry named as the operations' own files are (FindTemporaryNameClash)
};

// Reads an archive into a new file table (in memory; the caller owns it, null when the result is not Good) and
// checks every entry of it.
CJson* ReadCheckedTable(const unsigned char* bytes, qint64 size, TableCheck& check);
// The same from a source; with TableContents::ListOnly every entry is checked the same way but no content is kept
// (for the operations that need only the save's paths).
// places (ListOnly only) gets every entry's window in the source, for reading its content later.
CJson* ReadCheckedTable(CByteSource& source,
                        TableCheck& check,
                        TableContents contents = TableContents::Keep,
                        std::vector<CArchiveEntryWindow>* places = nullptr);

// The deletion marker. Install keeps the package rule: content that begins with "del" removes its path. Backups
// store exactly "del" for a path that was missing, and restore removes a path only for exactly that content, so
// a real file that begins with "del" survives its own restore.
bool BeginsWithDeletionMarker(const CJson* entry);
bool IsExactDeletionMarker(const CJson* entry);
// A new buffer holding "del" for SetBytes (count 3).
unsigned char* NewDeletionMarker();

// True for a folder entry (its path ends in "/").
bool IsFolderEntry(const CJson* entry);

// The device backup path: "/" + name, UTF-8.
std::string DeviceBackupPath(const QString& name);
// The first path of table that has a segment beginning with the prefix the operations keep for their own names on
// the device (temporary files and journals, SaveJournal.h), or an empty string. An entry of such a name could be
// taken for one of them and removed or written over.
QString FindTemporaryNameClash(const CJson* table);
