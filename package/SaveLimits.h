// How large a save may be: one set of figures for everything that makes, reads or writes one (the packer, install,
// backup and restore), so that nothing is packed or backed up that the others would refuse.
#pragma once

#include <QtGlobal>

namespace savelimit {

// A save and its archives stay below 4 GiB: the system's minizip (1.1) reads the ZIP64 fields of a central directory
// record only on systems whose long has 32 bits, so on 64-bit Linux it takes an entry of 4 GiB or more, or one that
// starts beyond 4 GiB, for one of 0xFFFFFFFF bytes (such an entry then fails its check and reads as damaged). With
// the save at 3 GiB the archive, its records and the copy's package around it keep every size and offset in 32
// bits. Install, backup and restore hold at most one file of a save in memory at a time.
// One file of a save.
inline constexpr qint64 kFileBytes = qint64{3072} * 1024 * 1024;
// All files of a save together: what a backup archive holds (built and read back in a file of the temporary
// folder, never in memory) and what a file table may list.
inline constexpr qint64 kSaveBytes = qint64{3072} * 1024 * 1024;
// A save archive or a backup archive as a whole: the contents a save may hold and the archive's own records.
inline constexpr qint64 kArchiveBytes = kSaveBytes + qint64{64} * 1024 * 1024;

// A limit in whole megabytes (MiB), as the texts state it.
inline constexpr qint64 Megabytes(qint64 bytes)
{
    return bytes / (1024 * 1024);
}

} // namespace savelimit
