// The three save operations behind the panel's buttons: install the packaged save into the game's container,
// back up the container's current versions of the same paths to the device's media area, restore that backup.
//
// Each takes the host state (package table and configuration) and talks to the person only through IOperationUi.
// An operation reports success only when every step succeeded; otherwise it says what went wrong. It runs on one
// thread from start to end (the user-interface thread or a worker) and uses the device file calls of that thread.
#pragma once

#include "ops/OperationUi.h"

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
