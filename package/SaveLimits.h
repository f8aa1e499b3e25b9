// How large a save may be: one set of figures for everything that makes, reads or writes one (the packer, install,
// backup and restore), so that nothing is packed or backed up that the others would refuse.
#pragma once

#include <QtGlobal>

namespace savelimit {

// One file of a save.
inline constexpr qint64 kFileBytes = qint64{512} * 1024 * 1024;
// All files of a save together (what a file table may hold in memory).
inline constexpr qint64 kSaveBytes = qint64{512} * 1024 * 1024;
// A save archive or a backup archive as a whole: the contents a save may hold and the archive's own records.
inline constexpr qint64 kArchiveBytes = kSaveBytes + qint64{64} * 1024 * 1024;

// A limit in whole megabytes (MiB), as the texts state it.
inline constexpr qint64 Megabytes(qint64 bytes)
{
    return bytes / (1024 * 1024);
}

} // namespace savelimit
