// The three save operations behind the panel's buttons: install the packaged save into the game's container,
// back up the container's current versions of the same paths to the device's media area, restore that backup.
//
// Each takes the host state (package table and configuration) and talks to the person only through IOperationUi.
// An operation reports success only when every step succeeded; otherwise it says what went wrong. It runs on one
// thread from start to end (the user-interface thread or a worker) and uses the device file calls of that thread.
#pragma once

#include "ops/OperationUi.h"
#include "ops/SaveArchive.h"
#include "ops/SaveTexts.h"

class CJson;
class CPackageHolder;

enum class OperationResult
{
    Succeeded, // every step done; the success text was shown
    Failed,    // something went wrong; a failure text was shown (or nothing, where the operation has no text)
    Declined,  // the person answered No to the question before anything was done
};

OperationResult InstallSave(CPackageHolder* host, IOperationUi& ui);
OperationResult BackupSave(CPackageHolder* host, IOperationUi& ui);
OperationResult RestoreSave(CPackageHolder* host, IOperationUi& ui);

// How ApplyArchiveToContainer treats an entry.
enum class ApplyMode
{
    // The package's rules: content that begins with "del" removes the path; an empty entry writes nothing.
    Install,
    // A backup's rules: only content exactly "del" removes the path; an empty entry puts back an empty file.
    Restore,
};

// What ApplyArchiveToContainer did.
struct ApplyOutcome
{
    int entries = 0;             // entries in the table
    int notDone = 0;             // entries whose path was not written or removed (those skipped after a stop included)
    int refused = 0;             // of those, the ones the device refused (a folder where a file is meant, ...)
    DeviceFileError stoppedBy{}; // the error that ended the loop early (a full disk, a silent device, ...); None
                                 // when it ran to the end
    bool Complete() const { return notDone == 0; }
};

// Applies a file table to the open container, in table order: folder entries change nothing, deletion markers
// remove their path (a path already absent counts as done), every other entry is written to a temporary name in
// its folder (missing parent folders are made) and renamed over its path, so a cut leaves each file either its
// old or its new version. A lost device, a broken connection, a device that stopped answering or a full disk ends
// the loop; the rest count as not done. Reports progress through ui when given.
ApplyOutcome ApplyArchiveToContainer(CJson* table, ApplyMode mode, IOperationUi* ui = nullptr);
