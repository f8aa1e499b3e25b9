// The texts the save operations show: the fixed texts of the three buttons, and the failure reports that tell
// the person what went wrong and what to do next.
#pragma once

#include <QString>

enum class DeviceFileError;

namespace savetext {

// Fixed texts.
inline const QString NotConnected = QStringLiteral("未连接到设备,请稍候...");
inline const QString AskNoBackup = QStringLiteral("没有发现备份，点“是”继续，点“否”返回");
inline const QString AppMissing = QStringLiteral("应用可能被删除或者未安装");
inline const QString InstallDone = QStringLiteral("安装成功");
inline const QString AskOverwriteBackup = QStringLiteral("存档的备份已存在，是否覆盖备份？");
// Install: the device holds a backup, but not of every file this save changes (one made for other paths).
inline const QString AskBackupNotCovering = QStringLiteral("现有备份不包含此存档的全部文件，点“是”继续，点“否”返回");
inline const QString BackupDone = QStringLiteral("备份成功");
inline const QString NoBackup = QStringLiteral("未发现已存档备份");
inline const QString RestoreDone = QStringLiteral("还原成功");
// The game is installed, but the device does not let its save be reached over the cable (a game from the App
// Store that does not share its files).
inline const QString AppNoCableAccess = QStringLiteral("游戏已安装，但不允许通过数据线读写存档");
// The device is locked with a passcode and opens no game's data until it is unlocked.
inline const QString DeviceLocked = QStringLiteral("设备已锁定，请解锁后再试");
// The device keeps refusing to open the game's data although it says it is unlocked: it takes the computer's key
// again once it was restarted.
inline const QString DeviceNeedsRestart = QStringLiteral("设备未能打开游戏数据，请重启iPhone后再试");
// Another install, backup or restore of this game on this device is running (in this or another program).
inline const QString OperationBusy = QStringLiteral("另一个操作正在读写此游戏的存档，请等它完成后再试");
// The lock that keeps a second operation out could not be taken (no usable runtime folder): nothing was done.
inline const QString LockUnavailable = QStringLiteral("无法确认没有其他操作在读写此游戏的存档，存档未改动，请稍后再试");
// The status report: a run of the game ended in the middle; the next operation settles it first.
inline const QString InterruptedLeft = QStringLiteral("未完成，下次安装、备份或还原时会先把它完成");
// The package of this copy is damaged (the same text as the start-up check).
inline const QString PackageDamaged = QStringLiteral("程序校验异常,请重新下载");

} // namespace savetext

// Which operation a failure report is about.
enum class SaveOperation
{
    Install,
    Backup,
    Restore,
};

namespace savetext {
// The device reaches only the game's Documents folder and the save has paths elsewhere: nothing was done.
QString SaveOutsideDocuments(SaveOperation operation);
} // namespace savetext

// What stopped an operation.
enum class SaveFailure
{
    ConnectionLost,  // the device left or the connection broke before anything was changed
    FilesNotDone,    // some files were not written or removed (install, restore) or not read (backup)
    NoResponse,      // the device stopped answering while it stayed attached (with a count: as FilesNotDone)
    Refused,         // the device refused files (a folder where the save has a file, ...): reconnecting does not help
    NoSpace,         // the device's disk is full
    UploadFailed,    // backup: the new archive could not be stored; the old backup is kept
    DownloadFailed,  // restore: the backup could not be read from the device
    BackupDamaged,   // restore: the backup on the device is not a complete, readable archive
    ArchiveNotBuilt, // backup: the archive could not be made in memory
    FinishPending,   // the device failed while the new files were renamed into place: the next operation of the
                     // game finishes that first (the journal on the device says what is left)
};

// A stop request (logout, shutdown, Ctrl-C) ended the operation before it changed anything: "安装被中断，存档未改动".
QString InterruptedText(SaveOperation operation);

// FinishPending's text; noResponse: the device stopped answering (rather than the connection breaking).
QString FinishPendingText(SaveOperation operation, bool noResponse);

// An earlier run's replacement cannot be finished: a folder is now where it puts or removes a file. path names that
// file as the journal does ("Documents/x"); backupPlace: the journal is the backup's, in the media area.
QString FinishBlockedText(SaveOperation operation, const QString& path, bool backupPlace);

// A save beyond the limits every operation shares (SaveLimits.h): nothing was changed. path names the one file
// that is too large (as the save archive names it); empty: the save (install, backup) or the backup (restore) as
// a whole. limit: the figure exceeded (0: the one for a file, or for a save).
QString SaveTooLargeText(SaveOperation operation, const QString& path = QString(), qint64 limit = 0);

// The failure report: what happened, what remains and what to do. filesNotDone is used by FilesNotDone, NoSpace,
// NoResponse and Refused (0 leaves the count out). Install and restore change the container all or nothing, so
// every failure but FinishPending says the save was not changed.
QString FailureText(SaveOperation operation, SaveFailure failure, int filesNotDone = 0);
// The failure a device file error stands for when it ends an operation's loop.
SaveFailure FailureFromDeviceError(DeviceFileError error);
