/*
 * Finds the save archive in a package, turns archive bytes into a file table and decides whether
 * that table may be used. ExtractSaveArchive hands out a byte source, which ReadCheckedTable reads
 * and passes through its checks in a fixed order, stopping at the first failure and reporting it
 * through TableCheck. The marker helpers then tell from an entry's content whether it stands for a
 * removal. No state is kept between calls.
 */
#include "ops/SaveArchive.h"

#include "ops/SaveJournal.h"
#include "package/ByteSource.h"
#include "package/SavePackage.h"
#include "package/SavePath.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <QList>
#include <QSet>

#include <cstring>
#include <memory>

namespace {

bool IsControl(QChar ch)
{
    const char16_t c = ch.unicode();
    // Covers the control codes on both sides of printable ASCII: a tab (0x09) and 0x85 count, a
    // space (0x20) does not.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool HasControl(const QString& text)
{
    for (QChar ch : text) {
        if (IsControl(ch)) {
            return true;
        }
    }
    return false;
}

bool ContentIs(const CJson* entry, const char* marker, bool prefixOnly)
{
    if (entry == nullptr || entry->bytes == nullptr || entry->byteCount < 0) {
        return false;
    }
    const auto length = static_cast<int>(std::strlen(marker));
    // With the marker "del", the content "delta" (5 bytes) passes as a prefix but not as an exact
    // match, and "de" fails both. The length test also keeps memcmp inside the entry's buffer.
    if (entry->byteCount < length || (!prefixOnly && entry->byteCount != length)) {
        return false;
    }
    return std::memcmp(entry->bytes, marker, static_cast<std::size_t>(length)) == 0;
}

} // namespace

bool ExtractSaveArchive(CPackageHolder* host, SaveArchive& archive)
{
    // Cleared first, so a false return never leaves the name or source of an earlier call behind.
    archive = SaveArchive{};
    if (host == nullptr || host->m_pPackage == nullptr || host->m_pConfig == nullptr) {
        return false;
    }
    const CJson* zip = host->m_pConfig->FindChild(QStringLiteral("ZIP"));
    if (zip == nullptr || zip->GetValue().isEmpty()) {
        return false;
    }
    const QString name = zip->GetValue();
    const CJson* entry = host->m_pPackage->FindNode(QString(), name, false);
    // A lookup that ends at the table's root has found no entry, so it counts as missing.
    if (entry == nullptr || entry == host->m_pPackage || IsBrokenEntry(entry)) {
        return false;
    }
    archive.source = PackageEntrySource(host, entry);
    if (archive.source == nullptr) {
        return false;
    }
    archive.name = name;
    archive.size = archive.source->Size();
    return true;
}

bool IsPlainBundleIdentifier(const QString& name)
{
    if (name.isEmpty() || name == u"." || name == u"..") {
        return false;
    }
    return !name.contains(u'/') && !name.contains(u'\\') && !HasControl(name);
}

CJson* ReadCheckedTable(const unsigned char* bytes, qint64 size, TableCheck& check)
{
    CMemorySource source(bytes, size);
    return ReadCheckedTable(source, check);
}

CJson* ReadCheckedTable(CByteSource& source,
                        TableCheck& check,
                        TableContents contents,
                        std::vector<CArchiveEntryWindow>* places)
{
    CZipOprate zip;
    zip.SetContents(contents);
    std::vector<CArchiveEntryWindow> found;
    // Windows are gathered in a local list and swapped out only on Good, so a refused archive
    // leaves the caller's list untouched.
    zip.SetPlaces(places != nullptr ? &found : nullptr);
    CArchiveReadStatus status;
    std::unique_ptr<CJson> table(zip.ReadArchive(source, &status));
    if (!status.opened) {
        check = TableCheck::NotAnArchive;
        return nullptr;
    }
    // Tested before Complete(), so an archive over the limit is reported as TooLarge even when its
    // reading is also incomplete.
    if (status.overTotal) {
        check = TableCheck::TooLarge;
        return nullptr;
    }
    if (!status.Complete()) {
        check = TableCheck::Damaged;
        return nullptr;
    }
    const int count = table->GetChildCount();
    for (int i = 0; i < count; ++i) {
        // One refused path rejects the whole table; entries are not skipped singly.
        if (!IsSafeSavePath(table->GetChild(i)->GetValue())) {
            check = TableCheck::UnsafePath;
            return nullptr;
        }
    }
    if (!FindTemporaryNameClash(table.get()).isEmpty()) {
        check = TableCheck::TemporaryNameClash;
        return nullptr;
    }
    if (places != nullptr) {
        places->swap(found);
    }
    check = TableCheck::Good;
    return table.release();
}

bool BeginsWithDeletionMarker(const CJson* entry)
{
    return ContentIs(entry, "del", true);
}

bool IsExactDeletionMarker(const CJson* entry)
{
    return ContentIs(entry, "del", false);
}

unsigned char* NewDeletionMarker()
{
    // Allocated with new[]. The fourth byte is a terminator outside the content: counted as 4
    // bytes, the marker would fail IsExactDeletionMarker.
    return new unsigned char[4]{'d', 'e', 'l', 0};
}

bool IsFolderEntry(const CJson* entry)
{
    return entry != nullptr && entry->value.endsWith(u'/');
}

std::string DeviceBackupPath(const QString& name)
{
    return "/" + name.toStdString();
}

QString FindTemporaryNameClash(const CJson* table)
{
    const int count = table != nullptr ? table->GetChildCount() : 0;
    for (int i = 0; i < count; ++i) {
        const QString path = table->GetChild(i)->GetValue();
        for (const QString& segment : path.split(u'/')) {
            if (IsReservedName(segment)) {
                return path;
            }
        }
    }
    return QString();
}
