// Feeds arbitrary bytes to the save package reader as a whole copy of the program (locating the package
// between its markers, reading it as a file table, parsing AreaMsg) and, separately, as a bare ZIP archive.
// Every broken or missing piece must end in a null or partial table without a crash, leak or huge allocation.
#include "package/ByteSource.h"
#include "package/SavePackage.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CMemorySource copy(data, static_cast<qint64>(size));
    std::unique_ptr<CJson> package(LoadSavePackage(copy));
    if (package) {
        CJson* areaMsg = package->FindNode(QString(), QStringLiteral("AreaMsg"), false);
        if (areaMsg && areaMsg->bytes) {
            std::unique_ptr<CJson> config(
                ParseAreaMsg(reinterpret_cast<const char*>(areaMsg->bytes), areaMsg->byteCount));
        }
        CountBrokenEntries(package.get());
    }

    CZipOprate zip;
    CArchiveReadStatus status;
    std::unique_ptr<CJson> table(zip.ReadArchive(data, static_cast<qint64>(size), &status));
    // Every node is either intact (a buffer one byte longer than its content, ending in zero) or marked broken.
    for (int i = 0; i < table->GetChildCount(); ++i) {
        const CJson* entry = table->GetChild(i);
        if (!IsBrokenEntry(entry) && (!entry->bytes || entry->byteCount < 0 || entry->bytes[entry->byteCount] != 0)) {
            __builtin_trap();
        }
    }
    if (status.entries != table->GetChildCount() || status.broken != CountBrokenEntries(table.get())) {
        __builtin_trap();
    }
    return 0;
}
