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

#include <QString>

#include <cstdint>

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

// What the operations would find on the device now, for a status report: found as they find it (the ready
// device, the copy's package, the backup restore would take, the game's container the operations would open) and
// writing nothing. The texts are the ones the operations would show.
struct SaveStatus
{
    bool prepared = false;    // a device is ready and the copy's package is usable; without it nothing below is set
    QString preparedProblem;  // otherwise: the text the operations show (empty when they show none)
    QString bundleIdentifier; // the game the copy carries a save of
    // An install, backup or restore of the game on the device is running: nothing below prepared and
    // bundleIdentifier was read (backupProblem says so).
    bool operationRunning = false;
    // A run of the game ended in the middle and left its journal on the device (SaveJournal.h): the next operation
    // finishes its renames, or removes its temporary files, before anything else.
    bool interrupted = false;

    enum class Backup
    {
        None,     // no backup in the media area
        Read,     // read whole and checked: backupBytes, backupEntries
        Damaged,  // not a complete, readable archive
        TooLarge, // holds more than a save may (restore refuses it)
        NotRead,  // the device could not be asked or read
    };
    Backup backup = Backup::NotRead;
    std::uint64_t backupBytes = 0;
    int backupEntries = 0;
    QString backupProblem; // the text restore shows for None, Damaged or NotRead

    bool installed = false;      // the application table lists the game
    bool storeInstall = false;   // listed, and refused the whole container: installed from the App Store
    bool fileSharing = false;    // and says it shares its files
    bool wholeContainer = false; // the device vends the whole container (a game installed with a developer profile)
    bool documentsOnly = false;  // only its Documents folder, which holds the whole save (a store game sharing files)
    QString containerProblem;    // neither: the text the operations show (missing, no cable access, locked, ...)

    // True when the operations would reach the game's data.
    bool Ready() const { return prepared && (wholeContainer || documentsOnly); }
};
SaveStatus InspectSaveStatus(CPackageHolder* host);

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
    int notDone = 0;             // entries not applied: all of them when the container was left as it was
    int refused = 0;             // the device refused a file (a folder where a file is meant, ...)
    int firstFailed = -1;        // the entry at which it failed, or -1
    DeviceFileError stoppedBy{}; // the device error that ended it (a full disk, a silent device, ...); None when it
                                 // ran to the end or the device refused a file
    bool finishPending = false;  // the device failed while the files were renamed into place: the journal stays,
                                 // and the next run of the game finishes the renames before anything else
    bool interrupted = false;    // a stop request ended it before the rename phase (StopSignal.h): nothing changed
    bool Complete() const { return notDone == 0 && !finishPending && !interrupted; }
};

// Applies a file table to the open container, all or nothing (SaveJournal.h): folder entries change nothing,
// deletion markers remove their path (a path already absent counts as done), every other entry is first written
// whole to a temporary name of the run in its folder (missing parent folders are made) and checked; only when all
// are complete are they renamed over their paths and the removals made. Until then any failure leaves the
// container as it was (the temporary files are removed while the device answers, else by the next run). A stop
// request is honoured between the files and before the rename phase, never inside it.
// documentsOnly: the container is vended as its Documents folder only (the journal then lives there). Reports
// progress through ui when given.
ApplyOutcome
ApplyArchiveToContainer(CJson* table, ApplyMode mode, IOperationUi* ui = nullptr, bool documentsOnly = false);
