// How large a save may be: one set of figures for everything that makes, reads or writes one (the packer, install,
// backup and restore), so that nothing is packed or backed up that the others would refuse.
#pragma once

#include <QtGlobal>

namespace savelimit {

// One file of a save: 4 GiB, past the 32 bits of a classic ZIP record (such entries are written and read with ZIP64
// fields). Install, backup and restore hold at most one file of a save in memory at a time.
inline constexpr qint64 kFileBytes = qint64{4096} * 1024 * 1024;
// All files of a save together: two such files. Backup sends its archive to the device as it is built and restore
// reads it back into a file of the temporary folder, so no save is held in memory whole; this also bounds what a
// file table may list.
inline constexpr qint64 kSaveBytes = qint64{8192} * 1024 * 1024;
// A save archive or a backup archive as a whole: the contents a save may hold and the archive's own records.
inline constexpr qint64 kArchiveBytes = kSaveBytes + qint64{64} * 1024 * 1024;

// A limit in whole megabytes (MiB), as the texts state it.
inline constexpr qint64 Megabytes(qint64 bytes)
{
    return bytes / (1024 * 1024);
}

} // namespace savelimit
