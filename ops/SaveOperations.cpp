#include "ops/SaveOperations.h"

#include "device/AfcFileSystem.h"
#include "device/DeviceInfo.h"
#include "device/DeviceMonitor.h"
#include "device/DevicePaths.h"
#include "ops/SaveJournal.h"
#include "ops/SaveLock.h"
#include "ops/StopSignal.h"
#include "package/ByteSource.h"
#include "package/SaveLimits.h"
#include "package/SavePackage.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <QDir>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The largest device files the operations read into memory: a save file, and the backup archive.
constexpr std::uint64_t kMaxFileBytes = savelimit::kFileBytes;
constexpr std::uint64_t kMaxArchiveBytes = savelimit::kArchiveBytes;

// Whether a clean-up call is worth making after error: not when the device has gone, or stopped answering (the
// call would only wait out its own deadline as well).
bool CanCleanUpAfter(DeviceFileError error)
{
    return error != DeviceFileError::DeviceGone && error != DeviceFileError::NotReady &&
           error != DeviceFileError::NoResponse;
}

// Progress of one operation: files and bytes done, the path being worked on. Files are the save's files (folder
// entries are made as their files need them and are not counted); bytes are those the device confirmed.
class ProgressReporter
{
public:
    // With untilCommitted the last file does not count as done until Committed(): the files go to temporary
    // names first, and the operation has done nothing until they are put in place.
    ProgressReporter(IOperationUi* ui, int files, std::int64_t bytes, bool untilCommitted = false)
        : m_ui(ui), m_untilCommitted(untilCommitted)
    {
        m_progress.filesTotal = files;
        m_progress.bytesTotal = bytes;
        Report();
    }

    void BeginFile(const QString& path)
    {
        m_progress.currentPath = path;
        m_fileBase = m_progress.bytesDone;
        Report();
    }
    // Bytes of the current file the device has taken or given so far (the device layer's transfer hook).
    void FileBytes(std::uint64_t done)
    {
        // A file read again after it grew may move more bytes than its phase counted.
        m_progress.bytesDone = std::min(m_fileBase + static_cast<std::int64_t>(done), m_progress.bytesTotal);
        Report();
    }
    // The current file is done: all its bytes count.
    void EndFile(std::int64_t bytes)
    {
        ++m_filesDone;
        m_progress.filesDone =
            m_untilCommitted ? std::min(m_filesDone, std::max(0, m_progress.filesTotal - 1)) : m_filesDone;
        m_progress.bytesDone = std::min(m_fileBase + bytes, m_progress.bytesTotal);
        m_progress.currentPath.clear();
        Report();
    }
    // The current file failed: it does not count as done, and of its bytes only those the hook saw confirmed stay.
    void FailFile()
    {
        m_progress.currentPath.clear();
        Report();
    }
    // The written files are in place (untilCommitted): every file counts as done.
    void Committed()
    {
        m_progress.filesDone = m_filesDone;
        Report();
    }

private:
    void Report()
    {
        if (m_ui != nullptr) {
            m_ui->Progress(m_progress);
        }
    }

    IOperationUi* m_ui;
    bool m_untilCommitted;
    OperationProgress m_progress;
    int m_filesDone = 0;
    std::int64_t m_fileBase = 0;
};

// The number of entries of a table that are not folder entries.
int FileEntryCount(const CJson* table)
{
    int files = 0;
    const int count = table != nullptr ? table->GetChildCount() : 0;
    for (int i = 0; i < count; ++i) {
        files += IsFolderEntry(table->GetChild(i)) ? 0 : 1;
    }
    return files;
}

// Reports the bytes of each transfer on this thread to a progress reporter while it lives. Stoppable: a stop
// request also ends a file's transfer between two of its requests (the call fails with Stopped), so that a long
// file does not hold the stop until its end.
class TransferProgress
{
public:
    explicit TransferProgress(ProgressReporter& reporter, bool stoppable = true)
        : m_scope([&reporter](std::uint64_t done) { reporter.FileBytes(done); }),
          m_stop(stoppable ? &StopRequested : nullptr)
    {}

private:
    ScopedDeviceTransferProgress m_scope;
    ScopedDeviceTransferStop m_stop;
};

// The game's container for the length of one operation: closed again on every way out, also after a failed
// open (which leaves the slot holding a container without connection).
class ContainerSession
{
public:
    ContainerSession() = default;
    ContainerSession(const ContainerSession&) = delete;
    ContainerSession& operator=(const ContainerSession&) = delete;
    ~ContainerSession() { Close(); }

    bool Open(const QString& bundleIdentifier, DeviceFileError& error, ContainerAccess access = ContainerAccess::Whole)
    {
        Close();
        m_open = true;
        error = DeviceFileError::None;
        return OpenCurrentContainer(bundleIdentifier.toUtf8().constData(), &error, access);
    }
    void Close()
    {
        if (m_open) {
            CloseCurrentContainer();
            m_open = false;
        }
    }

private:
    bool m_open = false;
};

// The device backup archive as a question: there, absent, or the device could not say (error tells why).
enum class BackupState
{
    Present,
    Absent,
    Unknown,
};

BackupState QueryBackup(const std::string& path, std::uint64_t& size, DeviceFileError& error)
{
    DevicePathInfo info;
    error = DeviceFileError::None;
    size = 0;
    if (!StatDevicePath(path.c_str(), info, &error)) {
        return error == DeviceFileError::NoSuchPath ? BackupState::Absent : BackupState::Unknown;
    }
    if (info.isFolder || info.size == 0) {
        return BackupState::Absent;
    }
    size = info.size;
    return BackupState::Present;
}

// The text for an operation that could not even ask the device what it holds.
QString QueryFailureText(SaveOperation operation, DeviceFileError error)
{
    return FailureText(operation,
                       error == DeviceFileError::NoResponse ? SaveFailure::NoResponse : SaveFailure::ConnectionLost);
}

// What a refusal of the game's data stands for: the lock when the device says it is locked now (data protection
// holds the files of a locked phone; the device names no reason of its own), else what it was.
DeviceFileError LockOrRefusal(DeviceFileError error)
{
    if (error == DeviceFileError::Refused && ReadPasscodeLock() == PasscodeLock::Locked) {
        return DeviceFileError::Locked;
    }
    return error;
}

// The text of a device that did not open the game's data for its lock, or an empty text.
QString LockText(DeviceFileError error)
{
    return error == DeviceFileError::Locked         ? savetext::DeviceLocked
           : error == DeviceFileError::NeedsRestart ? savetext::DeviceNeedsRestart
                                                    : QString();
}

// On a device locked with its passcode, data protection may hold files of the save (the escrow bag opened them for
// this connection when the device was unlocked since it started). Each file of table that the operation would
// change is opened for reading first, so that a lock that holds any of them stops it before anything changes.
// Nothing is asked of an unlocked device. false with the reason when a file cannot be reached.
bool SaveReachableWhileLocked(const CJson* table, DeviceFileError& error)
{
    error = DeviceFileError::None;
    if (table == nullptr || ReadPasscodeLock() != PasscodeLock::Locked) {
        return true;
    }
    for (int i = 0; i < table->GetChildCount(); ++i) {
        const CJson* entry = table->GetChild(i);
        if (IsFolderEntry(entry)) {
            continue;
        }
        const std::string path = DevicePathFromEntry(entry->GetValue());
        DevicePathInfo info;
        DeviceFileError failure = DeviceFileError::None;
        if (path.empty() || (!StatDevicePath(path.c_str(), info, &failure) && failure == DeviceFileError::NoSuchPath)) {
            continue;
        }
        if (failure == DeviceFileError::None && !info.isFolder && !ReadDeviceFile(path.c_str(), nullptr, 0, &failure) &&
            failure == DeviceFileError::NoSuchPath) {
            continue;
        }
        if (failure != DeviceFileError::None) {
            error = LockOrRefusal(failure);
            return false;
        }
    }
    return true;
}

// Checks that the device holds exactly length bytes under the temporary name a file was just written to.
bool HoldsSentLength(const std::string& temporary, std::uint64_t length, DeviceFileError& error)
{
    DevicePathInfo info;
    if (!StatDevicePath(temporary.c_str(), info, &error)) {
        return false;
    }
    if (info.isFolder || info.size != length) {
        error = DeviceFileError::SizeChanged; // the device holds other bytes than were sent
        return false;
    }
    return true;
}

// Writes a whole file under its temporary name and checks that the device then holds exactly length bytes there.
bool WriteTemporaryFile(const std::string& temporary,
                        const unsigned char* bytes,
                        std::uint64_t length,
                        DeviceFileError& error)
{
    error = DeviceFileError::None;
    static const unsigned char kNothing = 0;
    if (!PutDeviceFile(temporary.c_str(), bytes != nullptr ? bytes : &kNothing, length, &error)) {
        return false;
    }
    return HoldsSentLength(temporary, length, error);
}

// The same for a file that pieces hands over a block at a time (PutDeviceFileFrom).
bool WriteTemporaryFileFrom(const std::string& temporary,
                            std::uint64_t length,
                            const DeviceFilePieces& pieces,
                            DeviceFileError& error)
{
    error = DeviceFileError::None;
    if (!PutDeviceFileFrom(temporary.c_str(), length, pieces, &error)) {
        return false;
    }
    return HoldsSentLength(temporary, length, error);
}

// Checks that a file can be put at path or path removed: nothing there, or a file. A folder where the save has a
// file is refused before anything changes.
bool TargetIsUsable(const std::string& path, DeviceFileError& error)
{
    DevicePathInfo info;
    error = DeviceFileError::None;
    if (!StatDevicePath(path.c_str(), info, &error)) {
        if (error == DeviceFileError::NoSuchPath) {
            error = DeviceFileError::None;
            return true;
        }
        return false;
    }
    if (info.isFolder) {
        error = DeviceFileError::Refused;
        return false;
    }
    return true;
}

// The steps every operation starts with: a ready device, the save archive, its name, an intact package and save
// table (a damaged copy is refused by every operation, before anything reaches the device). On false the operation
// ends as failed (a text was shown where the operation has one).
struct Prepared
{
    SaveArchive archive;
    std::unique_ptr<CJson> saveTable;
    ListedContents contents; // where install reads the save's contents from, an entry at a time
    std::string backupPath;
    std::string deviceIdentifier;
    SaveLock lock; // held by an operation from before its first device call to its end
};

enum class LockMode
{
    Take,  // an operation: refuses when another one runs on the game and the device
    Leave, // the status report: takes nothing
};

bool Prepare(
    CPackageHolder* host, IOperationUi& ui, Prepared& out, SaveOperation operation, LockMode lockMode = LockMode::Take)
{
    if (!IsDeviceReady()) {
        ui.Tell(savetext::NotConnected);
        return false;
    }
    if (!ExtractSaveArchive(host, out.archive) || !IsPlainBundleIdentifier(out.archive.name)) {
        return false; // nothing to work on; the window shows nothing for it
    }
    if (CountBrokenEntries(host->m_pPackage) > 0) {
        ui.Tell(savetext::PackageDamaged);
        return false;
    }
    TableCheck check = TableCheck::Good;
    // The save is listed (each entry checked, no content kept); install reads each file's content when it writes it.
    const bool install = operation == SaveOperation::Install && lockMode == LockMode::Take;
    out.contents.source = out.archive.source.get();
    out.saveTable.reset(ReadCheckedTable(
        *out.archive.source, check, TableContents::ListOnly, install ? &out.contents.places : nullptr));
    if (!out.saveTable) {
        ui.Tell(check == TableCheck::TooLarge ? SaveTooLargeText(operation) : savetext::PackageDamaged);
        return false;
    }
    out.backupPath = DeviceBackupPath(out.archive.name);
    out.deviceIdentifier = CurrentDeviceIdentifier();
    if (lockMode == LockMode::Take) {
        switch (out.lock.Acquire(out.deviceIdentifier, out.archive.name.toStdString())) {
        case SaveLock::State::Held:
            break;
        case SaveLock::State::Busy:
            ui.Tell(savetext::OperationBusy);
            return false;
        case SaveLock::State::Failed:
            ui.Tell(savetext::LockUnavailable);
            return false;
        }
    }
    return true;
}

// True when every path of the table lies in the container's Documents folder.
bool AllUnderDocuments(const CJson* table)
{
    const int count = table != nullptr ? table->GetChildCount() : 0;
    for (int i = 0; i < count; ++i) {
        if (!table->GetChild(i)->GetValue().startsWith(QStringLiteral("Documents/"))) {
            return false;
        }
    }
    return count > 0;
}

// Opens the game's container for an operation on the paths of table. A device vends the whole container only for
// a game installed with a developer profile; a game from the App Store that shares its files gets its Documents
// folder (the paths keep their form there), which serves a save that lies in Documents only. When nothing can be
// opened the text says why: the game is missing, it does not share its files, the save lies elsewhere, the device
// is locked, or the device could not be reached. Nothing is written before this succeeds. opened gets the access
// that was opened; storeInstall is set when the device refused the whole container of a game it lists.
bool OpenGameContainer(ContainerSession& container,
                       const QString& bundleIdentifier,
                       const CJson* table,
                       SaveOperation operation,
                       IOperationUi& ui,
                       ContainerAccess* opened = nullptr,
                       bool* storeInstall = nullptr)
{
    DeviceFileError error = DeviceFileError::None;
    if (container.Open(bundleIdentifier, error)) {
        if (opened != nullptr) {
            *opened = ContainerAccess::Whole;
        }
        return true;
    }
    QString text = QueryFailureText(operation, error);
    if (!LockText(error).isEmpty()) {
        text = LockText(error);
    } else if (error == DeviceFileError::Refused) {
        container.Close();
        // The refusal is the same for a missing game and a store game: the application table tells them apart
        // (looked up again, as the game may have been removed or installed since the device was connected).
        const InstalledApplication app = FindInstalledApplication(bundleIdentifier, true);
        if (!OperationDeviceStillCurrent()) {
            text = FailureText(operation, SaveFailure::ConnectionLost); // the table is another phone's now
        } else if (!app.tableRead) {
            text = IsDeviceReady() ? savetext::AppMissing : FailureText(operation, SaveFailure::ConnectionLost);
        } else if (!app.installed) {
            text = savetext::AppMissing;
        } else {
            // Listed, and still refused the whole container: a game from the App Store.
            if (storeInstall != nullptr) {
                *storeInstall = true;
            }
            if (!app.fileSharing) {
                text = savetext::AppNoCableAccess;
            } else if (!AllUnderDocuments(table)) {
                text = savetext::SaveOutsideDocuments(operation);
            } else if (container.Open(bundleIdentifier, error, ContainerAccess::DocumentsOnly)) {
                if (opened != nullptr) {
                    *opened = ContainerAccess::DocumentsOnly;
                }
                return true;
            } else if (!LockText(error).isEmpty()) {
                text = LockText(error);
            } else if (error == DeviceFileError::Refused) {
                text = savetext::AppNoCableAccess;
            }
        }
    }
    ui.Tell(text);
    return false;
}

// True (the text was shown) when a stop was requested: the operation ends at this safe point, with nothing changed.
bool Stopped(SaveOperation operation, IOperationUi& ui)
{
    if (!StopRequested()) {
        return false;
    }
    ui.Tell(InterruptedText(operation));
    return true;
}

OperationResult Fail(IOperationUi& ui, const QString& text)
{
    ui.Tell(text);
    return OperationResult::Failed;
}

OperationResult Done(IOperationUi& ui, const QString& text)
{
    ui.Tell(text);
    return OperationResult::Succeeded;
}

QString ApplyFailureText(SaveOperation operation, const ApplyOutcome& outcome)
{
    if (outcome.interrupted) {
        return InterruptedText(operation);
    }
    if (outcome.finishPending) {
        return FinishPendingText(operation, outcome.stoppedBy == DeviceFileError::NoResponse);
    }
    // Refused files of a device that is locked now are the lock's (nothing was changed).
    const DeviceFileError stoppedBy = outcome.stoppedBy == DeviceFileError::None && outcome.refused > 0
                                          ? LockOrRefusal(DeviceFileError::Refused)
                                          : outcome.stoppedBy;
    if (stoppedBy == DeviceFileError::Locked || stoppedBy == DeviceFileError::NeedsRestart) {
        return LockText(stoppedBy);
    }
    if (outcome.refused > 0) {
        return FailureText(operation, SaveFailure::Refused, outcome.refused); // reconnecting would not help
    }
    return FailureText(operation, FailureFromDeviceError(outcome.stoppedBy));
}

// What reading the device backup gave.
enum class BackupRead
{
    Read,     // table holds the whole backup, checked
    TooLarge, // larger than a save may be: not read (or not taken)
    Damaged,  // the device holds no complete, readable archive there
    Failed,   // the device could not be read (error tells why)
};

// A device file of known size as a source: read in blocks as the reader asks for them (AFC seeks to each), so
// that the file is never held whole. The first failure stays: every later read fails too, and error() tells why.
// Reports the bytes read so far to progress.
class CDeviceFileSource final : public CByteSource
{
public:
    CDeviceFileSource(std::string path, std::uint64_t size, ProgressReporter* progress)
        : m_path(std::move(path)), m_size(static_cast<qint64>(size)), m_progress(progress)
    {}
    CDeviceFileSource(const CDeviceFileSource&) = delete;
    CDeviceFileSource& operator=(const CDeviceFileSource&) = delete;
    ~CDeviceFileSource() override
    {
        if (!m_block.empty()) {
            std::memset(m_block.data(), 0, m_block.size());
        }
    }

    qint64 Size() const override { return m_size; }
    DeviceFileError error() const { return m_error; }

    qint64 Read(qint64 position, void* out, qint64 count) override
    {
        if (m_error != DeviceFileError::None || position < 0 || count < 0) {
            return -1;
        }
        count = std::min(count, m_size - position);
        if (count <= 0) {
            return 0;
        }
        if (position >= m_blockStart && position < m_blockStart + m_blockLength) {
            const qint64 n = std::min(count, m_blockStart + m_blockLength - position);
            std::memcpy(out, m_block.data() + (position - m_blockStart), static_cast<std::size_t>(n));
            return n;
        }
        if (count >= kBlock) {
            const qint64 n = std::min<qint64>(count, kLargestRead);
            return Fetch(position, static_cast<unsigned char*>(out), n) ? n : -1;
        }
        m_block.resize(static_cast<std::size_t>(kBlock));
        const qint64 length = std::min(kBlock, m_size - position);
        if (!Fetch(position, m_block.data(), length)) {
            m_blockLength = 0;
            return -1;
        }
        m_blockStart = position;
        m_blockLength = length;
        return Read(position, out, count);
    }

private:
    static constexpr qint64 kBlock = qint64{4} * 1024 * 1024;
    static constexpr qint64 kLargestRead = qint64{64} * 1024 * 1024;

    bool Fetch(qint64 position, unsigned char* out, qint64 length)
    {
        if (!ReadDeviceFileAt(m_path.c_str(),
                              static_cast<std::uint64_t>(position),
                              out,
                              static_cast<std::uint32_t>(length),
                              &m_error)) {
            if (m_error == DeviceFileError::None) {
                m_error = DeviceFileError::ConnectionBroken;
            }
            return false;
        }
        m_read += length;
        if (m_progress != nullptr) {
            m_progress->FileBytes(static_cast<std::uint64_t>(m_read));
        }
        return true;
    }

    std::string m_path;
    qint64 m_size;
    ProgressReporter* m_progress;
    DeviceFileError m_error = DeviceFileError::None;
    std::vector<unsigned char> m_block;
    qint64 m_blockStart = -1;
    qint64 m_blockLength = 0;
    qint64 m_read = 0;
};

// Copies the whole device file of the source into file, a block at a time, reporting the bytes between the
// requests of each block (so a stop request is seen inside a block too). False when the device failed (the source's
// error tells why) or the file could not take the bytes.
bool CopyDeviceFile(CDeviceFileSource& source, CNamelessFile& file, ProgressReporter& progress)
{
    constexpr qint64 kBlock = qint64{4} * 1024 * 1024;
    std::vector<unsigned char> block(static_cast<std::size_t>(std::min(kBlock, std::max<qint64>(source.Size(), 1))));
    qint64 done = 0;
    ScopedDeviceTransferProgress transfers(
        [&progress, &done](std::uint64_t bytes) { progress.FileBytes(static_cast<std::uint64_t>(done) + bytes); });
    bool ok = true;
    while (ok && done < source.Size()) {
        const qint64 n =
            source.Read(done, block.data(), std::min<qint64>(static_cast<qint64>(block.size()), source.Size() - done));
        ok = n > 0 && file.Append(block.data(), n);
        done += std::max<qint64>(n, 0);
    }
    std::memset(block.data(), 0, block.size());
    return ok;
}

// Reads the device backup of that size into a checked file table, straight from the device (block by block, never
// the whole archive at once); with ListOnly, every entry is checked but none is kept. A file shorter than its size
// fails its last block (SizeChanged); the archive's own records and CRCs must fit the bytes read. stoppable: a stop
// request ends the reading (Failed with Stopped).
// copy: the backup is read from the device once, into this local file (made in the temporary folder), and checked
// there as a listing (TableContents::ListOnly), each entry's window going to *places: the contents are read from
// the copy when they are needed. A copy that cannot be made or written fails the reading with no device error.
BackupRead ReadBackupTable(const std::string& path,
                           std::uint64_t size,
                           IOperationUi* ui,
                           std::unique_ptr<CJson>& table,
                           DeviceFileError& error,
                           TableContents contents = TableContents::Keep,
                           bool stoppable = true,
                           CNamelessFile* copy = nullptr,
                           std::vector<CArchiveEntryWindow>* places = nullptr)
{
    error = DeviceFileError::None;
    if (size > kMaxArchiveBytes) {
        return BackupRead::TooLarge;
    }
    TableCheck check = TableCheck::Good;
    bool copied = true;
    {
        ProgressReporter progress(ui, 1, static_cast<std::int64_t>(size));
        ScopedDeviceTransferStop stop(stoppable ? &StopRequested : nullptr);
        progress.BeginFile(QString::fromStdString(path));
        CDeviceFileSource source(path, size, &progress);
        if (copy != nullptr) {
            copied = copy->Open(QDir::tempPath()) && CopyDeviceFile(source, *copy, progress);
            error = source.error();
            if (copied && error == DeviceFileError::None) {
                table.reset(ReadCheckedTable(*copy, check, TableContents::ListOnly, places));
            }
        } else {
            table.reset(ReadCheckedTable(source, check, contents));
            error = source.error();
        }
        if (error == DeviceFileError::None && copied) {
            progress.EndFile(static_cast<std::int64_t>(size));
        } else {
            progress.FailFile();
        }
    }
    if (error != DeviceFileError::None || !copied) {
        table.reset();
        return BackupRead::Failed;
    }
    return table ? BackupRead::Read : check == TableCheck::TooLarge ? BackupRead::TooLarge : BackupRead::Damaged;
}

// Where restore found the backup, and what it holds.
enum class BackupFound
{
    Read,           // table holds the whole backup, checked
    None,           // no backup (nothing there, or only an upload that was cut on its way)
    TooLarge,       // the backup holds more than a save may
    Damaged,        // the backup is not a complete, readable archive
    QueryFailed,    // the device could not say whether there is one (error tells why)
    DownloadFailed, // it could not be read (error tells why)
};

// Finds the device backup at backupPath and reads it whole into a checked table, as restore takes it: the archive
// itself, else (for the status report, which finishes nothing) the one parked complete under the temporary name a
// committed journal names (on a device that does not rename over a file, a replacement cut between removing the old
// backup and renaming the new one leaves it there). size gets the archive's size in bytes. stoppable: a stop request
// ends the download (DownloadFailed with Stopped). copy and places: as ReadBackupTable takes them.
BackupFound FindBackup(const std::string& backupPath,
                       IOperationUi* ui,
                       std::unique_ptr<CJson>& table,
                       std::uint64_t& size,
                       DeviceFileError& error,
                       const std::string& parked = std::string(),
                       TableContents contents = TableContents::Keep,
                       bool stoppable = true,
                       CNamelessFile* copy = nullptr,
                       std::vector<CArchiveEntryWindow>* places = nullptr)
{
    size = 0;
    error = DeviceFileError::None;
    std::string source = backupPath;
    switch (QueryBackup(source, size, error)) {
    case BackupState::Present:
        break;
    case BackupState::Absent:
        if (parked.empty()) {
            return BackupFound::None;
        }
        source = parked;
        if (QueryBackup(source, size, error) != BackupState::Present) {
            return BackupFound::None;
        }
        break;
    case BackupState::Unknown:
        return BackupFound::QueryFailed;
    }
    switch (ReadBackupTable(source, size, ui, table, error, contents, stoppable, copy, places)) {
    case BackupRead::Read:
        return BackupFound::Read;
    case BackupRead::TooLarge:
        return BackupFound::TooLarge;
    case BackupRead::Damaged:
        return BackupFound::Damaged;
    case BackupRead::Failed:
        break;
    }
    return error == DeviceFileError::NoSuchPath ? BackupFound::None : BackupFound::DownloadFailed;
}

// What restore says when FindBackup did not give it a backup (found is not Read); error is FindBackup's.
QString BackupNotTakenText(BackupFound found, DeviceFileError error)
{
    switch (found) {
    case BackupFound::None:
        return savetext::NoBackup;
    case BackupFound::Damaged:
        return FailureText(SaveOperation::Restore, SaveFailure::BackupDamaged);
    case BackupFound::TooLarge:
        return SaveTooLargeText(SaveOperation::Restore);
    case BackupFound::QueryFailed:
        return QueryFailureText(SaveOperation::Restore, error);
    case BackupFound::Read:
    case BackupFound::DownloadFailed:
        break;
    }
    return FailureText(SaveOperation::Restore,
                       error == DeviceFileError::NoResponse ? SaveFailure::NoResponse : SaveFailure::DownloadFailed);
}

// An entry path without the "/" that marks a folder entry.
QString PlainPath(QString path)
{
    while (path.endsWith(u'/')) {
        path.chop(1);
    }
    return path;
}

// The bytes [start, size) of a device file held in memory, seen as the whole file (reads before start fail): what
// the covering check downloads of a backup archive, its end record and central directory.
class CFileTailSource final : public CByteSource
{
public:
    CFileTailSource(qint64 size, qint64 start, std::vector<unsigned char> tail)
        : m_size(size), m_start(start), m_tail(std::move(tail))
    {}
    qint64 Size() const override { return m_size; }
    qint64 Read(qint64 position, void* out, qint64 count) override
    {
        if (position < m_start || count < 0) {
            return -1;
        }
        const qint64 n = std::min(count, m_size - position);
        if (n <= 0) {
            return 0;
        }
        std::memcpy(out, m_tail.data() + (position - m_start), static_cast<std::size_t>(n));
        return n;
    }

private:
    qint64 m_size;
    qint64 m_start;
    std::vector<unsigned char> m_tail;
};

std::uint64_t Le(const unsigned char* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Where the central directory of an archive of size bytes begins, from the archive's last bytes (tail, which
// begin at tailStart): the end record's offset, or the ZIP64 end record's. -1 when the tail holds no end record or
// the offset lies outside the archive.
qint64 CentralDirectoryStart(const std::vector<unsigned char>& tail, qint64 tailStart, qint64 size)
{
    constexpr qint64 kEnd = 22;
    for (qint64 at = static_cast<qint64>(tail.size()) - kEnd; at >= 0; --at) {
        const unsigned char* p = tail.data() + at;
        if (Le(p, 4) != 0x06054B50) {
            continue;
        }
        std::uint64_t offset = Le(p + 16, 4);
        if (offset == 0xFFFFFFFF && at >= 20 + 56) {
            const unsigned char* locator = p - 20;
            const std::uint64_t record = Le(locator + 8, 8);
            if (Le(locator, 4) != 0x07064B50 || record < static_cast<std::uint64_t>(tailStart) ||
                record + 56 > static_cast<std::uint64_t>(size)) {
                return -1;
            }
            const unsigned char* zip64 = tail.data() + (record - static_cast<std::uint64_t>(tailStart));
            if (Le(zip64, 4) != 0x06064B50) {
                return -1;
            }
            offset = Le(zip64 + 48, 8);
        }
        return offset <= static_cast<std::uint64_t>(size) ? static_cast<qint64>(offset) : -1;
    }
    return -1;
}

// Reads the paths the device backup of that size lists, from its end record and central directory alone (AFC
// seeks to them): what the install's covering check needs, without downloading the archive. Damaged: no directory
// that can be read there; TooLarge: a directory larger than a save's archive could have.
BackupRead ReadBackupListing(const std::string& path, std::uint64_t size, QSet<QString>& listed, DeviceFileError& error)
{
    listed.clear();
    error = DeviceFileError::None;
    if (size > kMaxArchiveBytes) {
        return BackupRead::TooLarge;
    }
    const auto total = static_cast<qint64>(size);
    // The end record, its comment and a ZIP64 end record and locator before it.
    const qint64 tailStart = std::max<qint64>(0, total - (0xFFFF + 22 + 20 + 56));
    std::vector<unsigned char> tail(static_cast<std::size_t>(total - tailStart));
    if (!ReadDeviceFileAt(path.c_str(),
                          static_cast<std::uint64_t>(tailStart),
                          tail.data(),
                          static_cast<std::uint32_t>(tail.size()),
                          &error)) {
        return error == DeviceFileError::SizeChanged ? BackupRead::Damaged : BackupRead::Failed;
    }
    const qint64 directory = CentralDirectoryStart(tail, tailStart, total);
    if (directory < 0) {
        return BackupRead::Damaged;
    }
    qint64 start = tailStart;
    if (directory < tailStart) {
        std::vector<unsigned char> whole(static_cast<std::size_t>(total - directory));
        if (!ReadDeviceFileAt(path.c_str(),
                              static_cast<std::uint64_t>(directory),
                              whole.data(),
                              static_cast<std::uint32_t>(tailStart - directory),
                              &error)) {
            return error == DeviceFileError::SizeChanged ? BackupRead::Damaged : BackupRead::Failed;
        }
        std::memcpy(whole.data() + (tailStart - directory), tail.data(), tail.size());
        tail.swap(whole);
        start = directory;
    }
    CFileTailSource source(total, start, std::move(tail));
    QStringList paths;
    if (!ReadArchiveDirectory(source, paths)) {
        return BackupRead::Damaged;
    }
    for (const QString& entry : paths) {
        listed.insert(PlainPath(entry));
    }
    return BackupRead::Read;
}

// True when the backup lists every path that installing the save changes (every file it writes or removes), so
// that restoring it puts each of them back.
bool BackupCovers(const QSet<QString>& listed, const CJson* save)
{
    for (int i = 0; i < save->GetChildCount(); ++i) {
        const CJson* entry = save->GetChild(i);
        const bool changes = !IsFolderEntry(entry) && (BeginsWithDeletionMarker(entry) || entry->byteCount > 0);
        if (changes && !listed.contains(PlainPath(entry->GetValue()))) {
            return false;
        }
    }
    return true;
}

// ---- backup: what each path is, its bytes, the archive on the device ----------------------------------------------

// What a path of the save is in the container.
struct PathState
{
    enum Kind
    {
        Folder,
        Missing,
        File,
    };
    Kind kind = Folder;
    std::uint64_t size = 0;
    bool tooLarge = false; // a file larger than a save file may be (not read)
};

// Asks the container what entry's path is now; false (with the reason) when the device could not say or the file
// is too large to hold.
bool InspectPath(const CJson* entry, PathState& state, DeviceFileError& error)
{
    state = PathState{};
    if (IsFolderEntry(entry)) {
        return true;
    }
    DevicePathInfo info;
    const std::string path = DevicePathFromEntry(entry->GetValue());
    if (!StatDevicePath(path.c_str(), info, &error)) {
        state.kind = PathState::Missing;
        return error == DeviceFileError::NoSuchPath;
    }
    if (!info.isFolder && info.size > kMaxFileBytes) {
        state.kind = PathState::File;
        state.tooLarge = true;
        error = DeviceFileError::Refused;
        return false;
    }
    if (!info.isFolder) {
        state.kind = PathState::File;
        state.size = info.size;
    }
    return true;
}

// The first pass: what every path of the save is, so that the totals are known before any bytes move. notRead
// counts the entries from the first one the device could not tell about.
bool InspectSave(const CJson* save, std::vector<PathState>& states, int& notRead, DeviceFileError& error)
{
    const int count = save->GetChildCount();
    states.assign(static_cast<std::size_t>(count), PathState{});
    for (int i = 0; i < count; ++i) {
        if (!InspectPath(save->GetChild(i), states[static_cast<std::size_t>(i)], error)) {
            notRead = count - i;
            return false;
        }
    }
    return true;
}

// Reads a file whose state the first pass found, and adds it to the archive (then lets its bytes go). A file that
// changed its size since then (the game rewrote it) is looked at again and read once more; a path that is gone by
// then is stored as missing. The bytes are the whole file as the device held it at one moment, or the read fails:
// never a cut or padded file. archiveFailed is set when the archive could not take the entry.
bool ReadFileEntry(
    const CJson* entry, PathState& state, CArchiveWriter& archive, DeviceFileError& error, bool& archiveFailed)
{
    const QString entryPath = entry->GetValue();
    const std::string path = DevicePathFromEntry(entryPath);
    const auto add = [&](const QString& name, const unsigned char* bytes, std::uint64_t length) {
        archiveFailed = !archive.Add(name, bytes, length);
        return !archiveFailed;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (state.kind == PathState::Missing) {
            static const unsigned char kMarker[] = {'d', 'e', 'l'};
            return add(entryPath, kMarker, 3);
        }
        if (state.kind == PathState::Folder) {
            return add(entryPath + u'/', nullptr, 0);
        }
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[state.size + 1]());
        if (buffer == nullptr) {
            error = DeviceFileError::Refused;
            return false;
        }
        const bool read = ReadWholeDeviceFile(path.c_str(), buffer.get(), state.size, &error);
        const bool added = read && add(entryPath, buffer.get(), state.size);
        std::memset(buffer.get(), 0, state.size);
        if (read) {
            return added;
        }
        if (error != DeviceFileError::SizeChanged || attempt > 0) {
            return false;
        }
        DeviceFileError again = DeviceFileError::None;
        if (!InspectPath(entry, state, again)) {
            error = again;
            return false;
        }
    }
    error = DeviceFileError::SizeChanged; // it changed again: the game is still writing it
    return false;
}

// The second pass: every entry of the save, in order, with the container's bytes (or the deletion marker, or a
// folder entry), into the archive as it is read. notRead counts the entries from the first one that could not be
// read; archiveFailed is set when the archive could not be written.
bool ReadSave(const CJson* save,
              std::vector<PathState>& states,
              CArchiveWriter& archive,
              IOperationUi& ui,
              int& notRead,
              DeviceFileError& error,
              bool& archiveFailed)
{
    const int count = save->GetChildCount();
    std::int64_t bytesTotal = 0;
    for (const PathState& state : states) {
        bytesTotal += state.kind == PathState::File ? state.size : 0;
    }
    ProgressReporter progress(&ui, FileEntryCount(save), bytesTotal);
    TransferProgress transfers(progress);
    for (int i = 0; i < count; ++i) {
        if (StopRequested()) {
            notRead = count - i;
            return false; // the caller tells
        }
        const CJson* entry = save->GetChild(i);
        PathState& state = states[static_cast<std::size_t>(i)];
        const std::uint64_t expected = state.kind == PathState::File ? state.size : 0;
        if (IsFolderEntry(entry)) {
            archiveFailed = !archive.Add(entry->GetValue(), nullptr, 0);
            if (archiveFailed) {
                return false;
            }
            continue;
        }
        progress.BeginFile(entry->GetValue());
        if (!ReadFileEntry(entry, state, archive, error, archiveFailed)) {
            progress.FailFile();
            notRead = count - i;
            return false;
        }
        progress.EndFile(expected);
    }
    return true;
}

// The backup's run in the media area: its journal, the archive's temporary name, and how a failure there ends.
struct BackupRun
{
    JournalPlace place;
    ChangeJournal journal;

    // Removes what the run put in the media area, when the device still answers after error.
    void RollBack(DeviceFileError error) const
    {
        if (error == DeviceFileError::Stopped || CanCleanUpAfter(error)) {
            ScopedMediaArea media;
            RollBackChanges(place, journal);
        }
    }
    // The run failed in the media area with error: cleaned up, and said.
    OperationResult Failed(DeviceFileError error, IOperationUi& ui) const
    {
        RollBack(error);
        if (error == DeviceFileError::Stopped) {
            return Fail(ui, InterruptedText(SaveOperation::Backup));
        }
        const SaveFailure failure = error == DeviceFileError::NoSpace      ? SaveFailure::NoSpace
                                    : error == DeviceFileError::NoResponse ? SaveFailure::NoResponse
                                                                           : SaveFailure::UploadFailed;
        return Fail(ui, FailureText(SaveOperation::Backup, failure));
    }
};

// The backup archive as it is built: it goes to the run's temporary file in the media area while the container's
// files are read, a request's worth at a time. The run begins (its journal, then the file) with the first bytes
// sent, so that a save that cannot be read at all (a locked phone) changes nothing. Bytes not yet sent stay here,
// so that completing a small entry's header costs no device call, and the last kKept bytes stay until the end (the
// ZIP64 end records read them back); a header further back is completed on the device (AFC seeks there and back).
class CDeviceArchive : public CArchiveOutput
{
public:
    explicit CDeviceArchive(const BackupRun& run) : m_run(run) { m_held.reserve(kPiece + kKept + 64 * 1024); }

    bool WriteAt(qint64 position, const unsigned char* bytes, qint64 size) override
    {
        if (m_error != DeviceFileError::None || position < 0 || size < 0 || position > End()) {
            return false;
        }
        if (position < m_heldAt) {
            // A header of an entry whose first bytes were sent already.
            const qint64 before = std::min(size, m_heldAt - position);
            if (!m_writer.WriteAt(
                    static_cast<std::uint64_t>(position), bytes, static_cast<std::uint32_t>(before), &m_error)) {
                return false;
            }
            position += before;
            bytes += before;
            size -= before;
        }
        if (size == 0) {
            return true;
        }
        const auto offset = static_cast<std::size_t>(position - m_heldAt);
        if (offset + static_cast<std::size_t>(size) > m_held.size()) {
            m_held.resize(offset + static_cast<std::size_t>(size));
        }
        std::memcpy(m_held.data() + offset, bytes, static_cast<std::size_t>(size));
        return m_held.size() < kPiece + kKept || Send(kKept);
    }

    bool ReadAt(qint64 position, unsigned char* buffer, qint64 size) override
    {
        if (m_error != DeviceFileError::None || position < m_heldAt || size < 0 || position + size > End()) {
            return false; // sent already: the end records are always among the bytes kept
        }
        std::memcpy(buffer, m_held.data() + (position - m_heldAt), static_cast<std::size_t>(size));
        return true;
    }

    // Sends what is left and closes the file; size gets the archive's size.
    bool Finish(qint64& size, DeviceFileError& error)
    {
        const bool done = Send(0) && m_writer.Close(&m_error);
        error = m_error;
        size = done ? m_heldAt : 0;
        return done;
    }

    // Why the device took no more: None while nothing failed there.
    DeviceFileError Error() const { return m_error; }

    // Whether the run began in the media area (its journal was written).
    bool Begun() const { return m_begun; }

    // Closes the file of an archive that is not finished, when the device still answers after cause.
    void Abandon(DeviceFileError cause)
    {
        if (CanCleanUpAfter(cause)) {
            m_writer.Close(nullptr);
        } else {
            m_writer.Forget();
        }
    }

private:
    static constexpr std::size_t kPiece = kAfcWriteRequestSize;
    static constexpr std::size_t kKept = 64;

    qint64 End() const { return m_heldAt + static_cast<qint64>(m_held.size()); }

    // Sends the bytes held but the last keep.
    bool Send(std::size_t keep)
    {
        if (m_held.size() <= keep) {
            return true;
        }
        if (!m_begun) {
            ScopedMediaArea media;
            m_begun = true;
            if (!WriteJournal(m_run.place.pending, m_run.journal, m_error) ||
                !m_writer.Open(m_run.journal.puts[0].temporary.c_str(), &m_error)) {
                return false;
            }
        }
        const std::size_t count = m_held.size() - keep;
        if (!m_writer.WriteAt(
                static_cast<std::uint64_t>(m_heldAt), m_held.data(), static_cast<std::uint32_t>(count), &m_error)) {
            return false;
        }
        std::memmove(m_held.data(), m_held.data() + count, keep);
        m_held.resize(keep);
        m_heldAt += static_cast<qint64>(count);
        return true;
    }

    const BackupRun& m_run;
    bool m_begun = false;
    DeviceFileWriter m_writer;
    std::vector<unsigned char> m_held; // the bytes from m_heldAt on, not sent yet
    qint64 m_heldAt = 0;
    DeviceFileError m_error = DeviceFileError::None;
};

// The last step: the archive, complete under its temporary name of the run and checked there, put in place of the
// old backup.
OperationResult StoreBackup(const BackupRun& run, qint64 size, IOperationUi& ui)
{
    const std::string& temporary = run.journal.puts[0].temporary;
    const std::string& target = run.journal.puts[0].target;
    ProgressReporter progress(&ui, 1, size, true);
    progress.BeginFile(QString::fromStdString(target));
    DeviceFileError error = DeviceFileError::None;
    DevicePathInfo info;
    if (!StatDevicePath(temporary.c_str(), info, &error)) {
        progress.FailFile();
        return run.Failed(error, ui);
    }
    if (info.isFolder || info.size != static_cast<std::uint64_t>(size)) {
        progress.FailFile();
        return run.Failed(DeviceFileError::SizeChanged, ui); // the device holds other bytes than were sent
    }
    progress.EndFile(size);
    if (StopRequested()) {
        run.RollBack(DeviceFileError::Stopped);
        return Fail(ui, InterruptedText(SaveOperation::Backup));
    }
    const CommitResult committed = CommitChanges(run.place, run.journal, error);
    if (committed == CommitResult::Interrupted) {
        return Fail(ui, FinishPendingText(SaveOperation::Backup, error == DeviceFileError::NoResponse));
    }
    if (committed != CommitResult::Done) {
        return run.Failed(error, ui);
    }
    progress.Committed();
    return Done(ui, savetext::BackupDone);
}

// Settles what a run of the game left in a place (SaveJournal.h) before this operation works there; false (a text
// was shown) when the device failed on the way, or when a folder now stands where the run puts or removes a file.
// backupPlace: place is the backup's journal in the media area.
bool SettleInterrupted(const JournalPlace& place, SaveOperation operation, IOperationUi& ui, bool backupPlace)
{
    DeviceFileError error = DeviceFileError::None;
    std::string folder;
    if (FinishInterrupted(place, error, &folder)) {
        return true;
    }
    ui.Tell(!folder.empty() ? FinishBlockedText(operation, QString::fromStdString(folder), backupPlace)
                            : QueryFailureText(operation, error));
    return false;
}

} // namespace

ApplyOutcome ApplyArchiveToContainer(CJson* table, ApplyMode mode, IOperationUi* ui, bool documentsOnly)
{
    return ApplyArchiveToContainer(table, mode, ui, documentsOnly, nullptr);
}

ApplyOutcome ApplyArchiveToContainer(
    CJson* table, ApplyMode mode, IOperationUi* ui, bool documentsOnly, const ListedContents* contents)
{
    ApplyOutcome outcome;
    outcome.entries = table != nullptr ? table->GetChildCount() : 0;
    // A listed entry's content is read from the archive when needed: its first bytes for the marker, all of it
    // when it is written.
    std::unordered_map<const CJson*, const CArchiveEntryWindow*> placeOf;
    if (contents != nullptr && contents->source != nullptr) {
        for (const CArchiveEntryWindow& place : contents->places) {
            placeOf.emplace(place.entry, &place);
        }
    }
    const auto placeFor = [&placeOf](const CJson* entry) -> const CArchiveEntryWindow* {
        if (!IsListedEntry(entry)) {
            return nullptr;
        }
        const auto found = placeOf.find(entry);
        return found != placeOf.end() ? found->second : nullptr;
    };
    std::vector<char> markers(static_cast<std::size_t>(outcome.entries), 0);
    const auto isMarker = [&](const CJson* entry) {
        const CArchiveEntryWindow* place = placeFor(entry);
        if (place == nullptr) {
            return mode == ApplyMode::Install ? BeginsWithDeletionMarker(entry) : IsExactDeletionMarker(entry);
        }
        unsigned char head[3] = {};
        if (place->size < 3 || (mode == ApplyMode::Restore && place->size != 3) ||
            !ReadEntryContent(*contents->source, *place, head, 3)) {
            return false;
        }
        return std::memcmp(head, "del", 3) == 0;
    };
    // The plan: which entries are written (under which temporary name) and which paths removed.
    ChangeJournal journal;
    journal.run = NewRunIdentifier();
    std::vector<int> putOf(static_cast<std::size_t>(outcome.entries), -1);
    std::int64_t bytesTotal = 0;
    for (int i = 0; i < outcome.entries; ++i) {
        const CJson* entry = table->GetChild(i);
        const std::string path = DevicePathFromEntry(entry->GetValue());
        if (IsFolderEntry(entry)) {
            continue; // folders are made as the files inside them need them
        }
        if (IsBrokenEntry(entry) || path.empty() || (IsListedEntry(entry) && placeFor(entry) == nullptr)) {
            ++outcome.notDone; // the tables the operations apply have none of these
        } else if (isMarker(entry)) {
            markers[static_cast<std::size_t>(i)] = 1;
            journal.removals.push_back(path);
        } else if (entry->byteCount > 0 || mode == ApplyMode::Restore) {
            putOf[static_cast<std::size_t>(i)] = static_cast<int>(journal.puts.size());
            journal.puts.push_back(
                {TemporaryDevicePath(path, journal.run, static_cast<int>(journal.puts.size())), path});
            bytesTotal += entry->byteCount;
        }
    }
    if (outcome.notDone > 0) {
        outcome.notDone = outcome.entries; // nothing is done when anything cannot be
        return outcome;
    }
    if (journal.puts.empty() && journal.removals.empty()) {
        return outcome;
    }
    const JournalPlace place = ContainerJournalPlace(documentsOnly);
    const auto fail = [&](int index, DeviceFileError error) {
        // Nothing in the container changed: every entry counts as not done.
        outcome.notDone = outcome.entries;
        outcome.refused = error == DeviceFileError::Refused ? 1 : 0;
        outcome.stoppedBy = error == DeviceFileError::Refused ? DeviceFileError::None : error;
        outcome.firstFailed = index;
        if (CanCleanUpAfter(error)) {
            RollBackChanges(place, journal);
        }
        return outcome;
    };

    const auto stop = [&] {
        outcome.notDone = outcome.entries;
        outcome.interrupted = true;
        RollBackChanges(place, journal);
        return outcome;
    };

    DeviceFileError error = DeviceFileError::None;
    if (!WriteJournal(place.pending, journal, error)) {
        return fail(-1, error);
    }
    ProgressReporter progress(ui, FileEntryCount(table), bytesTotal, true);
    {
        TransferProgress transfers(progress);
        for (int i = 0; i < outcome.entries; ++i) {
            if (StopRequested()) {
                return stop();
            }
            const CJson* entry = table->GetChild(i);
            if (IsFolderEntry(entry)) {
                continue; // neither counted nor named: folders are made as their files need them
            }
            progress.BeginFile(entry->GetValue());
            const int put = putOf[static_cast<std::size_t>(i)];
            bool ok = true;
            std::int64_t moved = 0;
            if (put >= 0 || markers[static_cast<std::size_t>(i)] != 0) {
                ok = TargetIsUsable(DevicePathFromEntry(entry->GetValue()), error);
            }
            if (ok && put >= 0) {
                const auto length = static_cast<std::uint64_t>(entry->byteCount);
                const CArchiveEntryWindow* place = placeFor(entry);
                const std::string& temporary = journal.puts[static_cast<std::size_t>(put)].temporary;
                if (place != nullptr) {
                    // Read from the archive a block at a time as it is sent; the temporary file counts only when
                    // the whole content read back and matched its CRC.
                    CEntryReader reader(*contents->source, *place);
                    ok = WriteTemporaryFileFrom(
                        temporary,
                        length,
                        [&reader](unsigned char* buffer, std::uint64_t, std::uint32_t n) {
                            return reader.Read(buffer, n);
                        },
                        error);
                    if ((ok || error == DeviceFileError::Refused) && !reader.Complete()) {
                        progress.FailFile();
                        return fail(i, DeviceFileError::Refused); // the copy's own bytes no longer read back
                    }
                } else {
                    ok = WriteTemporaryFile(temporary, entry->bytes, length, error);
                }
                moved = entry->byteCount;
            }
            if (!ok) {
                progress.FailFile();
                return error == DeviceFileError::Stopped ? stop() : fail(i, error);
            }
            progress.EndFile(moved);
        }
    }
    if (StopRequested()) {
        return stop();
    }
    switch (CommitChanges(place, journal, error)) {
    case CommitResult::Done:
        progress.Committed();
        break;
    case CommitResult::NotCommitted:
        return fail(-1, error);
    case CommitResult::Interrupted:
        outcome.finishPending = true;
        outcome.stoppedBy = error;
        break;
    }
    return outcome;
}

OperationResult InstallSave(CPackageHolder* host, IOperationUi& ui)
{
    ScopedDeviceOperation operation;
    Prepared prepared;
    if (!Prepare(host, ui, prepared, SaveOperation::Install) ||
        !SettleInterrupted(MediaJournalPlace(prepared.archive.name), SaveOperation::Install, ui, true) ||
        Stopped(SaveOperation::Install, ui)) {
        return OperationResult::Failed;
    }
    // The question protects the player's own save: it is asked unless a backup on the device holds every path this
    // install changes (one made by another copy, for other paths, would not bring them back).
    std::uint64_t backupSize = 0;
    DeviceFileError error = DeviceFileError::None;
    switch (QueryBackup(prepared.backupPath, backupSize, error)) {
    case BackupState::Present: {
        QSet<QString> listed;
        switch (ReadBackupListing(prepared.backupPath, backupSize, listed, error)) {
        case BackupRead::Read:
            if (BackupCovers(listed, prepared.saveTable.get())) {
                break;
            }
            [[fallthrough]];
        case BackupRead::TooLarge:
        case BackupRead::Damaged:
            if (!ui.Ask(savetext::AskBackupNotCovering)) {
                return Stopped(SaveOperation::Install, ui) ? OperationResult::Failed : OperationResult::Declined;
            }
            break;
        case BackupRead::Failed:
            return Fail(ui,
                        error == DeviceFileError::Stopped ? InterruptedText(SaveOperation::Install)
                                                          : QueryFailureText(SaveOperation::Install, error));
        }
        break;
    }
    case BackupState::Absent:
        if (!ui.Ask(savetext::AskNoBackup)) {
            return Stopped(SaveOperation::Install, ui) ? OperationResult::Failed : OperationResult::Declined;
        }
        break;
    case BackupState::Unknown:
        return Fail(ui, QueryFailureText(SaveOperation::Install, error));
    }

    ContainerSession container;
    ContainerAccess access = ContainerAccess::Whole;
    if (!OpenGameContainer(
            container, prepared.archive.name, prepared.saveTable.get(), SaveOperation::Install, ui, &access) ||
        !SettleInterrupted(
            ContainerJournalPlace(access == ContainerAccess::DocumentsOnly), SaveOperation::Install, ui, false) ||
        Stopped(SaveOperation::Install, ui)) {
        return OperationResult::Failed;
    }
    if (!SaveReachableWhileLocked(prepared.saveTable.get(), error)) {
        return Fail(ui, LockText(error).isEmpty() ? QueryFailureText(SaveOperation::Install, error) : LockText(error));
    }
    const ApplyOutcome outcome = ApplyArchiveToContainer(prepared.saveTable.get(),
                                                         ApplyMode::Install,
                                                         &ui,
                                                         access == ContainerAccess::DocumentsOnly,
                                                         &prepared.contents);
    container.Close();
    if (!outcome.Complete()) {
        return Fail(ui, ApplyFailureText(SaveOperation::Install, outcome));
    }
    return Done(ui, savetext::InstallDone);
}

OperationResult BackupSave(CPackageHolder* host, IOperationUi& ui)
{
    ScopedDeviceOperation operation;
    Prepared prepared;
    if (!Prepare(host, ui, prepared, SaveOperation::Backup) ||
        !SettleInterrupted(MediaJournalPlace(prepared.archive.name), SaveOperation::Backup, ui, true) ||
        Stopped(SaveOperation::Backup, ui)) {
        return OperationResult::Failed;
    }
    std::uint64_t oldSize = 0;
    DeviceFileError error = DeviceFileError::None;
    switch (QueryBackup(prepared.backupPath, oldSize, error)) {
    case BackupState::Present:
        if (!ui.Ask(savetext::AskOverwriteBackup)) {
            return Stopped(SaveOperation::Backup, ui) ? OperationResult::Failed : OperationResult::Declined;
        }
        break;
    case BackupState::Absent:
        break;
    case BackupState::Unknown:
        return Fail(ui, QueryFailureText(SaveOperation::Backup, error));
    }

    ContainerSession container;
    ContainerAccess access = ContainerAccess::Whole;
    if (!OpenGameContainer(
            container, prepared.archive.name, prepared.saveTable.get(), SaveOperation::Backup, ui, &access) ||
        !SettleInterrupted(
            ContainerJournalPlace(access == ContainerAccess::DocumentsOnly), SaveOperation::Backup, ui, false) ||
        Stopped(SaveOperation::Backup, ui)) {
        return OperationResult::Failed;
    }
    // The container's current version of every path the save lists, in the same order. A path that cannot be asked
    // about or read fails the backup; only a path the device reports missing is stored as the deletion marker.
    std::vector<PathState> states;
    int notRead = 0;
    bool read = InspectSave(prepared.saveTable.get(), states, notRead, error);
    std::uint64_t total = 0;
    for (const PathState& state : states) {
        total += state.kind == PathState::File ? state.size : 0;
    }
    // Nothing is stored that restore would refuse: the old backup stays.
    const bool tooLarge = read && total > static_cast<std::uint64_t>(savelimit::kSaveBytes);

    // The archive goes to a temporary name of the run in the media area while the files are read, under the game's
    // journal there (over the media area's own connection, the container's staying open); only once it is
    // complete and checked does it take the old backup's place.
    BackupRun run;
    run.place = MediaJournalPlace(prepared.archive.name);
    run.journal.run = NewRunIdentifier();
    run.journal.puts.push_back({TemporaryDevicePath(prepared.backupPath, run.journal.run, 0), prepared.backupPath});
    CDeviceArchive output(run);
    CArchiveWriter archive(ArchiveCompression::Fast);
    bool archiveFailed = read && !tooLarge && !archive.Open(output);
    read = read && !tooLarge && !archiveFailed &&
           ReadSave(prepared.saveTable.get(), states, archive, ui, notRead, error, archiveFailed);
    archiveFailed = archiveFailed || (read && !archive.Finish());
    if (!read && !tooLarge && !archiveFailed) {
        error = LockOrRefusal(error); // asked while the container is still open
    }
    container.Close();
    if (archiveFailed) {
        if (output.Error() != DeviceFileError::None) {
            return run.Failed(output.Error(), ui); // the device did not take the archive
        }
        if (output.Begun()) {
            output.Abandon(DeviceFileError::None);
            run.RollBack(DeviceFileError::None);
        }
        return Fail(ui, FailureText(SaveOperation::Backup, SaveFailure::ArchiveNotBuilt));
    }
    if (!read && output.Begun()) {
        output.Abandon(error);
        run.RollBack(error); // not when the container's device stopped answering or left
    }
    if (Stopped(SaveOperation::Backup, ui)) {
        return OperationResult::Failed;
    }
    if (tooLarge) {
        return Fail(ui, SaveTooLargeText(SaveOperation::Backup));
    }
    for (std::size_t i = 0; !read && i < states.size(); ++i) {
        if (states[i].tooLarge) {
            const QString path = prepared.saveTable->GetChild(static_cast<int>(i))->GetValue();
            return Fail(ui, SaveTooLargeText(SaveOperation::Backup, path));
        }
    }
    if (!read) {
        if (!LockText(error).isEmpty()) {
            return Fail(ui, LockText(error));
        }
        return Fail(ui, FailureText(SaveOperation::Backup, FailureFromDeviceError(error), notRead));
    }
    qint64 size = 0;
    DeviceFileError sent = DeviceFileError::None;
    if (!output.Finish(size, sent)) {
        return run.Failed(sent, ui);
    }
    if (size <= 0) {
        run.RollBack(DeviceFileError::None);
        return Fail(ui, FailureText(SaveOperation::Backup, SaveFailure::ArchiveNotBuilt));
    }
    if (size > static_cast<qint64>(kMaxArchiveBytes)) {
        run.RollBack(DeviceFileError::None);
        return Fail(ui, SaveTooLargeText(SaveOperation::Backup, QString(), savelimit::kArchiveBytes));
    }
    return StoreBackup(run, size, ui);
}

OperationResult RestoreSave(CPackageHolder* host, IOperationUi& ui)
{
    ScopedDeviceOperation operation;
    Prepared prepared;
    if (!Prepare(host, ui, prepared, SaveOperation::Restore) ||
        !SettleInterrupted(MediaJournalPlace(prepared.archive.name), SaveOperation::Restore, ui, true) ||
        Stopped(SaveOperation::Restore, ui)) {
        return OperationResult::Failed;
    }
    // The whole backup, checked before anything in the container changes: read from the device once into a local
    // copy (nothing of it stays when the operation ends), checked there, and each file's content read from it when
    // it is written.
    std::uint64_t size = 0;
    DeviceFileError error = DeviceFileError::None;
    std::unique_ptr<CJson> table;
    CNamelessFile copy;
    ListedContents contents;
    contents.source = &copy;
    const BackupFound found = FindBackup(prepared.backupPath,
                                         &ui,
                                         table,
                                         size,
                                         error,
                                         std::string(),
                                         TableContents::ListOnly,
                                         true,
                                         &copy,
                                         &contents.places);
    if (found != BackupFound::Read) {
        return Fail(ui,
                    error == DeviceFileError::Stopped ? InterruptedText(SaveOperation::Restore)
                                                      : BackupNotTakenText(found, error));
    }

    ContainerSession container;
    ContainerAccess access = ContainerAccess::Whole;
    if (!OpenGameContainer(container, prepared.archive.name, table.get(), SaveOperation::Restore, ui, &access) ||
        !SettleInterrupted(
            ContainerJournalPlace(access == ContainerAccess::DocumentsOnly), SaveOperation::Restore, ui, false) ||
        Stopped(SaveOperation::Restore, ui)) {
        return OperationResult::Failed;
    }
    if (!SaveReachableWhileLocked(table.get(), error)) {
        return Fail(ui, LockText(error).isEmpty() ? QueryFailureText(SaveOperation::Restore, error) : LockText(error));
    }
    const ApplyOutcome outcome = ApplyArchiveToContainer(
        table.get(), ApplyMode::Restore, &ui, access == ContainerAccess::DocumentsOnly, &contents);
    container.Close();
    if (!outcome.Complete()) {
        return Fail(ui, ApplyFailureText(SaveOperation::Restore, outcome));
    }
    return Done(ui, savetext::RestoreDone);
}

namespace {

// Keeps what an operation's steps would show instead of showing it: the last text; questions are answered No.
class CollectingUi : public IOperationUi
{
public:
    void Tell(const QString& text) override { told = text; }
    bool Ask(const QString&) override { return false; }
    void Progress(const OperationProgress&) override {}

    QString told;
};

} // namespace

SaveStatus InspectSaveStatus(CPackageHolder* host)
{
    ScopedDeviceOperation operation;
    SaveStatus status;
    CollectingUi ui;
    Prepared prepared;
    if (!Prepare(host, ui, prepared, SaveOperation::Install, LockMode::Leave)) {
        status.preparedProblem = ui.told;
        return status;
    }
    status.prepared = true;
    status.bundleIdentifier = prepared.archive.name;
    const std::string game = prepared.archive.name.toStdString();

    // The backup lies in the media area: asked before the container is opened (which takes the file calls). While
    // an operation of the game runs, the backup may be half replaced: it is not read then.
    std::unique_ptr<CJson> table;
    DeviceFileError error = DeviceFileError::None;
    status.operationRunning = SaveLock::IsBusy(prepared.deviceIdentifier, game);
    std::string parked;
    if (!status.operationRunning) {
        ChangeJournal commit;
        const Interrupted left = FindInterrupted(MediaJournalPlace(prepared.archive.name), &commit);
        status.interrupted = left == Interrupted::Commit || left == Interrupted::Pending;
        for (const ChangeJournal::Put& put : commit.puts) {
            if (put.target == prepared.backupPath) {
                parked = put.temporary;
            }
        }
    }
    const BackupFound found = status.operationRunning ? BackupFound::QueryFailed
                                                      : FindBackup(prepared.backupPath,
                                                                   nullptr,
                                                                   table,
                                                                   status.backupBytes,
                                                                   error,
                                                                   parked,
                                                                   TableContents::ListOnly,
                                                                   false);
    // One that began while the backup was read may have changed it under the reading.
    status.operationRunning = status.operationRunning || SaveLock::IsBusy(prepared.deviceIdentifier, game);
    if (status.operationRunning) {
        status.backup = SaveStatus::Backup::NotRead;
        status.backupBytes = 0;
        status.backupProblem = savetext::OperationBusy;
        return status;
    }
    switch (found) {
    case BackupFound::Read:
        status.backup = SaveStatus::Backup::Read;
        status.backupEntries = table->GetChildCount();
        break;
    case BackupFound::None:
        status.backup = SaveStatus::Backup::None;
        status.backupBytes = 0;
        break;
    case BackupFound::Damaged:
        status.backup = SaveStatus::Backup::Damaged;
        break;
    case BackupFound::TooLarge:
        status.backup = SaveStatus::Backup::TooLarge;
        break;
    case BackupFound::QueryFailed:
    case BackupFound::DownloadFailed:
        break;
    }
    if (found != BackupFound::Read) {
        status.backupProblem = BackupNotTakenText(found, error);
    }
    table.reset();

    ContainerSession container;
    ContainerAccess access = ContainerAccess::Whole;
    if (OpenGameContainer(container,
                          prepared.archive.name,
                          prepared.saveTable.get(),
                          SaveOperation::Install,
                          ui,
                          &access,
                          &status.storeInstall)) {
        // What the operations would meet on a locked device: the save's files held by data protection.
        DeviceFileError held = DeviceFileError::None;
        if (SaveReachableWhileLocked(prepared.saveTable.get(), held)) {
            status.wholeContainer = access == ContainerAccess::Whole;
            status.documentsOnly = access == ContainerAccess::DocumentsOnly;
        } else {
            status.containerProblem =
                LockText(held).isEmpty() ? QueryFailureText(SaveOperation::Install, held) : LockText(held);
        }
        const Interrupted left = FindInterrupted(ContainerJournalPlace(access == ContainerAccess::DocumentsOnly));
        status.interrupted = status.interrupted || left == Interrupted::Commit || left == Interrupted::Pending;
    } else {
        status.containerProblem = ui.told;
    }
    // The application table as read at connect, or as a refusal above looked it up again.
    const InstalledApplication app = FindInstalledApplication(prepared.archive.name);
    status.installed = app.installed;
    status.fileSharing = app.fileSharing;
    return status;
}
