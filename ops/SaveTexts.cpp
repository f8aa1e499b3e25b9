/*
 * Builds the Chinese sentences that tell the person why an install, backup or restore failed,
 * stopped or was refused. Most are joined with full-width commas from a heading, a cause, a clause
 * saying what stayed unchanged and, where it helps, advice. A device error is first turned into a
 * failure kind by FailureFromDeviceError, which FailureText then words. The texts for a
 * replacement that had already begun leave out the unchanged clause, since some files may have
 * been renamed by then. Nothing here touches the device or keeps changing state; the caller must
 * pick the text that matches what really happened.
 */
#include "ops/SaveTexts.h"

#include "device/AfcFileSystem.h"
#include "package/SaveLimits.h"

namespace {

// Backup gives the same heading whatever partly says, so a caller that needs an "unfinished"
// heading for a backup has to supply its own, as FinishPendingText does.
QString Head(SaveOperation operation, bool partly)
{
    switch (operation) {
    case SaveOperation::Install:
        return partly ? QStringLiteral("安装未完成") : QStringLiteral("安装失败");
    case SaveOperation::Backup:
        return QStringLiteral("备份失败");
    case SaveOperation::Restore:
        return partly ? QStringLiteral("还原未完成") : QStringLiteral("还原失败");
    }
    return {};
}

// What the failure left as it was.
QString Kept(SaveOperation operation)
{
    // This is a promise to the person, so use it only for failures that came before the renames
    // began. For a backup the thing kept is the earlier backup; for install and restore it is the
    // game's save.
    return operation == SaveOperation::Backup ? QStringLiteral("原有备份未改动") : QStringLiteral("存档未改动");
}

const QString kReconnect = QStringLiteral("请重新连接设备后再试");

} // namespace

// filesNotDone matters only for NoResponse, FilesNotDone and Refused. A count that is not positive
// gives wording without a number.
QString FailureText(SaveOperation operation, SaveFailure failure, int filesNotDone)
{
    const QString sep = QStringLiteral("，");
    const bool backup = operation == SaveOperation::Backup;
    switch (failure) {
    case SaveFailure::ConnectionLost:
        return Head(operation, false) + sep + QStringLiteral("与设备的连接已断开") + sep + Kept(operation) + sep +
               kReconnect;
    case SaveFailure::NoResponse:
        // With no files counted the silent device is the whole story. Otherwise the case falls
        // through and becomes the reason in front of the count: Install with 3 files gives
        // "安装失败，设备没有响应，有3个文件未能写入或删除，存档未改动，请重新连接设备后再试".
        if (filesNotDone == 0) {
            return Head(operation, false) + sep + QStringLiteral("设备没有响应") + sep + Kept(operation) + sep +
                   kReconnect;
        }
        [[fallthrough]];
    case SaveFailure::FilesNotDone: {
        const QString count =
            filesNotDone > 0 ? QStringLiteral("有%1个文件").arg(filesNotDone) : QStringLiteral("有文件");
        const QString why = failure == SaveFailure::NoResponse ? QStringLiteral("设备没有响应") + sep : QString();
        if (backup) {
            return Head(operation, true) + sep + why + count + QStringLiteral("未能读取") + sep + Kept(operation) +
                   sep + kReconnect;
        }
        return Head(operation, false) + sep + why + count + QStringLiteral("未能写入或删除") + sep + Kept(operation) +
               sep + kReconnect;
    }
    case SaveFailure::NoSpace:
        return Head(operation, false) + sep + QStringLiteral("设备存储空间不足") + sep + Kept(operation) + sep +
               QStringLiteral("请清理设备空间后再试");
    case SaveFailure::Refused: {
        const QString count =
            filesNotDone > 0 ? QStringLiteral("有%1个文件").arg(filesNotDone) : QStringLiteral("有文件");
        // What the device refuses does not match the save: a game version whose data is laid out otherwise.
        const QString advice = QStringLiteral("存档可能与设备上的游戏版本不符，请更新游戏或更换存档后再试");
        return Head(operation, false) + sep + count +
               (backup ? QStringLiteral("被设备拒绝读取") : QStringLiteral("被设备拒绝写入或删除")) + sep +
               Kept(operation) + sep + advice;
    }
    case SaveFailure::FinishPending:
        // false selects the "connection broken" wording; a caller that knows the device went
        // silent calls FinishPendingText itself with true.
        return FinishPendingText(operation, false);
    case SaveFailure::UploadFailed:
        return Head(operation, false) + sep + QStringLiteral("备份未能保存到设备") + sep + Kept(operation) + sep +
               kReconnect;
    case SaveFailure::DownloadFailed:
        return Head(operation, false) + sep + QStringLiteral("未能从设备读取备份") + sep + Kept(operation) + sep +
               kReconnect;
    case SaveFailure::BackupDamaged:
        // No advice to reconnect here: a new connection would not mend a damaged archive.
        return Head(operation, false) + sep + QStringLiteral("设备上的备份已损坏") + sep + Kept(operation);
    case SaveFailure::ArchiveNotBuilt:
        return Head(operation, false) + sep + QStringLiteral("备份文件未能生成") + sep + Kept(operation);
    }
    // Reached only by a value that matches no case above; the heading alone still says which
    // operation failed.
    return Head(operation, false);
}

// The unchanged clause holds because a stop request is honoured before the rename phase and not
// inside it.
QString InterruptedText(SaveOperation operation)
{
    const QString head = operation == SaveOperation::Install  ? QStringLiteral("安装被中断")
                         : operation == SaveOperation::Backup ? QStringLiteral("备份被中断")
                                                              : QStringLiteral("还原被中断");
    return head + QStringLiteral("，") + Kept(operation);
}

QString FinishPendingText(SaveOperation operation, bool noResponse)
{
    const QString sep = QStringLiteral("，");
    const bool backup = operation == SaveOperation::Backup;
    return (backup ? QStringLiteral("备份未完成") : Head(operation, true)) + sep +
           (backup ? QStringLiteral("替换备份时") : QStringLiteral("替换存档文件时")) +
           (noResponse ? QStringLiteral("设备没有响应") : QStringLiteral("与设备的连接中断")) + sep +
           QStringLiteral("请重新连接设备，再次操作时会先完成替换");
}

QString FinishBlockedText(SaveOperation operation, const QString& path, bool backupPlace)
{
    const QString sep = QStringLiteral("，");
    QString shown = path;
    // Strips every leading slash for display, so "//a/b" is shown as "a/b". The path is not used
    // when backupPlace is true.
    while (shown.startsWith(u'/')) {
        shown.remove(0, 1);
    }
    const QString what =
        backupPlace ? QStringLiteral("设备上备份的位置") : QStringLiteral("存档文件“%1”的位置").arg(shown);
    return Head(operation, false) + sep + QStringLiteral("上次操作的替换未能完成") + sep + what +
           QStringLiteral("现在是一个文件夹") + sep + QStringLiteral("请删除该文件夹后再试，再次操作时会先完成替换");
}

QString SaveTooLargeText(SaveOperation operation, const QString& path, qint64 limit)
{
    const QString sep = QStringLiteral("，");
    // A non-empty path blames that one file; an empty one blames the whole backup or save. Each
    // arg call fills only its own literal before the parts are joined, so a "%1" inside a path is
    // not replaced by the size.
    const QString what = !path.isEmpty()                       ? QStringLiteral("存档文件“%1”").arg(path)
                         : operation == SaveOperation::Restore ? QStringLiteral("设备上的备份")
                                                               : QStringLiteral("存档");
    // Zero or less means the caller has no particular limit to name, so the general one is shown:
    // per file when a path is given, otherwise for the whole save.
    if (limit <= 0) {
        limit = !path.isEmpty() ? savelimit::kFileBytes : savelimit::kSaveBytes;
    }
    return Head(operation, false) + sep + what + QStringLiteral("超过%1 MB").arg(savelimit::Megabytes(limit)) + sep +
           Kept(operation);
}

QString savetext::SaveOutsideDocuments(SaveOperation operation)
{
    switch (operation) {
    case SaveOperation::Install:
        return QStringLiteral("该游戏的存档无法安装到此设备");
    case SaveOperation::Backup:
        return QStringLiteral("该游戏的存档无法在此设备上备份");
    case SaveOperation::Restore:
        return QStringLiteral("该游戏的存档无法还原到此设备");
    }
    return {};
}

// Every other value, None included, becomes FilesNotDone, so call this only once an error is
// known. It never yields ConnectionLost; a caller that wants that text must choose it itself.
SaveFailure FailureFromDeviceError(DeviceFileError error)
{
    return error == DeviceFileError::NoSpace      ? SaveFailure::NoSpace
           : error == DeviceFileError::NoResponse ? SaveFailure::NoResponse
           : error == DeviceFileError::Refused    ? SaveFailure::Refused
                                                  : SaveFailure::FilesNotDone;
}
