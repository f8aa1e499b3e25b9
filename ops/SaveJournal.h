// What makes a set of changes to the device all or nothing: every new file is first written whole under a temporary
// name of its run, and a journal on the device lists what the run will rename and remove. Only when every file is
// complete does the run write the journal's commit copy, rename the files into place and make the removals, and
// then drop the journal. A run that ended in the middle (a cut, a kill, a lost device) leaves the journal behind:
// the next run of the game finishes the renames and removals when the commit copy is complete, and otherwise only
// removes the temporary files, so a save is entirely old or entirely new.
//
// The journal's place: the root of the game's container (its Documents folder when only that is vended) for the
// save, and the media area's root, under a name of the game's, for the backup.
#pragma once

#include "device/AfcFileSystem.h"

#include <QString>

#include <string>
#include <vector>

// The first characters of every name the operations make on the device (temporary files, journals). A save that
// names a path with it is refused, so nothing of the player's is ever taken for one of them.
inline constexpr char kReservedNamePrefix[] = ".corvane-";

// A new run identifier: 8 hexadecimal digits from the system's random source.
std::string NewRunIdentifier();
// The temporary name of a run's index-th file: ".corvane-<run>-<index, 4 hex digits>" in the folder of devicePath.
// Its length does not depend on the file's own name, so it fits wherever that file fits.
std::string TemporaryDevicePath(const std::string& devicePath, const std::string& run, int index);
// True when a path segment begins with kReservedNamePrefix.
bool IsReservedName(const QString& segment);

struct ChangeJournal
{
    struct Put
    {
        std::string temporary;
        std::string target;
    };
    std::string run;
    std::vector<Put> puts;             // renamed into place, in order
    std::vector<std::string> removals; // removed after the renames

    std::string Text() const;
    // False for text that is not a whole journal (cut short, or not one at all).
    static bool Parse(const std::string& text, ChangeJournal& journal);
};

// Where a journal lives: its first copy (written before the first temporary file) and its commit copy (written
// once every temporary file is complete, before the first rename).
struct JournalPlace
{
    std::string pending;
    std::string commit;
};
JournalPlace ContainerJournalPlace(bool documentsOnly);
JournalPlace MediaJournalPlace(const QString& bundleIdentifier);

// Writes journal at path and reads it back: true only when the device then holds exactly its text.
bool WriteJournal(const std::string& path, const ChangeJournal& journal, DeviceFileError& error);

enum class JournalFound
{
    Absent,   // nothing there
    Complete, // a whole journal, in journal
    Torn,     // something that is not a whole journal (a write cut short)
    Failed,   // the device could not be asked or read (error tells why)
};
JournalFound ReadJournal(const std::string& path, ChangeJournal& journal, DeviceFileError& error);

// Renames temporary over target. A device that does not rename over an existing file gets the old file removed
// first and the rename again; a temporary name that is gone already counts as renamed (a finished run's), when
// the target is there.
bool RenameIntoPlace(const std::string& temporary, const std::string& target, DeviceFileError& error);

// What a run left in a place, as the status report tells it (nothing is changed).
enum class Interrupted
{
    None,    // no journal
    Commit,  // renames and removals that the next run finishes
    Pending, // temporary files that the next run removes
    Unknown, // the device could not be asked
};
Interrupted FindInterrupted(const JournalPlace& place, ChangeJournal* commit = nullptr);

// Settles what an earlier run left in place, before a run does anything else there: finishes a committed
// journal's renames and removals, or removes the temporary files of one that never committed, then drops the
// journal. False (error tells why) when the device failed on the way; the journal then stays for the next try.
// A committed journal whose target is now a folder (made there since; a file cannot be renamed over it, nor is a
// folder removed for a file of the save) is not finished either: false with Refused, folder naming that target; the
// journal stays, and the next run after the folder has gone finishes it.
bool FinishInterrupted(const JournalPlace& place, DeviceFileError& error, std::string* folder = nullptr);

// The rename phase of a run whose first journal copy is written and whose temporary files are all complete:
// writes and checks the commit copy, renames every file into place, makes the removals and drops the journal.
enum class CommitResult
{
    Done,         // everything in place, the journal gone
    NotCommitted, // the commit copy could not be written: nothing was renamed (error tells why)
    Interrupted,  // the device failed inside the rename phase: the journal stays, the next run finishes it
};
CommitResult CommitChanges(const JournalPlace& place, const ChangeJournal& journal, DeviceFileError& error);

// Undoes a run that did not commit: removes its temporary files, the commit copy and the first journal copy, as
// far as the device still answers (what stays, the next run removes).
void RollBackChanges(const JournalPlace& place, const ChangeJournal& journal);
