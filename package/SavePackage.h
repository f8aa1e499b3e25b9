#pragma once

#include <QString>
#include <QtGlobal>

class CJson;
class CByteSource;

// The two trees a copy of the program runs on. The start-up host holds them for the whole run; anything else
// that needs them (the packer's listing, tests) may be a holder too. The holder owns both trees.
class CPackageHolder
{
public:
    CPackageHolder() = default;
    CPackageHolder(const CPackageHolder&) = delete;
    CPackageHolder& operator=(const CPackageHolder&) = delete;
    virtual ~CPackageHolder();

    CJson* m_pPackage = nullptr; // file table of the save package; null when no package was found
    CJson* m_pConfig = nullptr;  // tree parsed from AreaMsg; null until LoadConfiguration succeeds
};

// Marker texts around the package appended to the executable: image, "<zip>", ZIP archive, "<endzip>".
extern const char kPackageStartMarker[]; // "<zip>"
extern const char kPackageEndMarker[];   // "<endzip>"

// Finds the appended package in a copy's bytes and gives its ZIP archive as [begin, end). The package is the
// first ZIP archive that ends right before an end marker and starts right after a start marker (checked with
// the archive's own end record), so marker texts inside the program image, inside the package or after it do
// not mislead the search. When no such archive exists the bytes after the second start marker up to the next
// end marker are taken, as the file layout defines them. A start marker without an end marker after it is a
// missing package. Returns false when there is no package.
bool LocateSavePackage(CByteSource& copy, qint64& begin, qint64& end);
// Only the first of those two rules: true when a whole ZIP archive sits between a start and an end marker.
bool FindPackageArchive(CByteSource& copy, qint64& begin, qint64& end);

// The copy whose package the program runs on: the running executable ("/proc/self/exe"), unless the program was
// given a copy's path to open (the installed program opening a downloaded copy without running it). Set before
// anything reads the package.
void SetPackageSource(const QString& copyPath);
QString PackageSource();
// The copy's name as the person sees it: the base name of the copy given, or of the running executable.
QString PackageSourceName();

// Reads the package of the copy at `path` (normally the running executable) into a new file table. Null when
// the file cannot be read or carries no package; an empty table when the package is not a readable archive.
CJson* LoadSavePackage(const QString& path);
CJson* LoadSavePackage();
// The same over a copy's bytes in memory.
CJson* LoadSavePackage(CByteSource& copy);

// Fills the holder's package table and configuration from the copy at `path` (PackageSource() by default). False when
// there is no package, no intact AreaMsg entry; the package table stays set when only AreaMsg is missing.
bool LoadConfiguration(CPackageHolder* host);
bool LoadConfiguration(CPackageHolder* host, const QString& path);
// Fills only the configuration from an already read package table (which the holder then owns).
bool LoadConfiguration(CPackageHolder* host, CJson* packageTable);

// Parses AreaMsg bytes into a new configuration tree: text decoded by ToWide, a leading byte order mark dropped.
CJson* ParseAreaMsg(const char* bytes, qsizetype length);
