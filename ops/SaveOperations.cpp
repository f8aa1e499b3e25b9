#include "ops/SaveOperations.h"

#include "device/AfcFileSystem.h"
#include "device/DeviceInfo.h"
#include "device/DeviceMonitor.h"
#include "device/DevicePaths.h"
#include "package/SavePackage.h"
#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// The largest device file the operations read into memory (a save file or the backup archive): what a file
// table entry can hold.
constexpr std::uint64_t kMaxFileBytes = INT_MAX - 1;

// Errors after which no further device call of this operation can succeed.
bool EndsTheLoop(DeviceFileError error)
{
    return error == DeviceFileError::NotReady || error == DeviceFileError::DeviceGone ||
           error == DeviceFileError::ConnectionBroken || error == DeviceFileError::NoResponse ||
           error == DeviceFileError::NoSpace;
}

// Whether a clean-up call is worth making after error: not when the device has gone, or stopped answering (the
// call would only wait out its own deadline as well).
bool CanCleanUpAfter(DeviceFileError error)
{
    return error != DeviceFileError::DeviceGone && error != DeviceFileError::NotReady &&
           error != DeviceFileError::NoResponse;
}

// Progress of one operation: files and bytes done, the path being worked on.
class ProgressReporter
{
public:
    ProgressReporter(IOperationUi* ui, int files, std::int64_t bytes) : m_ui(ui)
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
    // Bytes of the current file moved so far (the device layer's transfer hook).
    void FileBytes(std::uint64_t done)
    {
        m_progress.bytesDone = m_fileBase + static_cast<std::int64_t>(done);
        Report();
    }
    // The current file is dealt with (done or failed); its bytes count as moved whether or not the hook saw them all.
    void EndFile(std::int64_t bytes)
    {
        ++m_progress.filesDone;
        m_progress.bytesDone = m_fileBase + bytes;
        m_progress.currentPath.clear();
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
    OperationProgress m_progress;
    std::int64_t m_fileBase = 0;
};

// Reports the bytes of each transfer on this thread to a progress reporter while it lives.
class TransferProgress
{
public:
    explicit TransferProgress(ProgressReporter& reporter)
        : m_scope([&reporter](std::uint64_t done) { reporter.FileBytes(done); })
    {}

private:
    ScopedDeviceTransferProgress m_scope;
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

// The device backup archive as a question: there, absent, or the device could not say.
enum class BackupState
{
    Present,
    Absent,
    Unknown,
};

BackupState QueryBackup(const std::string& path, std::uint64_t& size)
{
    DevicePathInfo info;
    DeviceFileError error = DeviceFileError::None;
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

// Writes bytes to the temporary name beside path and renames it over path. On failure the temporary file is
// removed again when the device can still be reached (a file left behind is written over by the next run).
bool WriteInPlace(const std::string& path, const unsigned char* bytes, std::uint32_t length, DeviceFileError& error)
{
    const std::string temporary = TemporaryDevicePath(path);
    error = DeviceFileError::None;
    static const unsigned char kNothing = 0;
    bool ok = PutDeviceFile(temporary.c_str(), bytes != nullptr ? bytes : &kNothing, length, &error);
    if (ok) {
        ok = RenameDevicePath(temporary.c_str(), path.c_str(), &error);
    }
    if (!ok && CanCleanUpAfter(error)) {
        DeviceFileError ignored = DeviceFileError::None;
        RemoveDevicePath(temporary.c_str(), &ignored);
    }
    return ok;
}

// The steps every operation starts with: a ready device, the save archive, its name, an intact package and save
// table (a damaged copy is refused by every operation, before anything reaches the device). On false the operation
// ends as failed (a text was shown where the operation has one).
struct Prepared
{
    SaveArchive archive;
    std::unique_ptr<CJson> saveTable;
    std::string backupPath;
};

bool Prepare(CPackageHolder* host, IOperationUi& ui, Prepared& out)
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
    out.saveTable.reset(ReadCheckedTable(out.archive.bytes, out.archive.size, check));
    if (!out.saveTable) {
        ui.Tell(savetext::PackageDamaged);
        return false;
    }
    out.backupPath = DeviceBackupPath(out.archive.name);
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
// is locked, or the device could not be reached. Nothing is written before this succeeds.
bool OpenGameContainer(ContainerSession& container,
                       const QString& bundleIdentifier,
                       const CJson* table,
                       SaveOperation operation,
                       IOperationUi& ui)
{
    DeviceFileError error = DeviceFileError::None;
    if (container.Open(bundleIdentifier, error)) {
        return true;
    }
    QString text = FailureText(operation, SaveFailure::ConnectionLost);
    if (error == DeviceFileError::Locked) {
        text = savetext::DeviceLocked;
    } else if (error == DeviceFileError::Refused) {
        container.Close();
        // The refusal is the same for a missing game and a store game: the application table tells them apart
        // (looked up again, as the game may have been removed or installed since the device was connected).
        const InstalledApplication app = FindInstalledApplication(bundleIdentifier, true);
        if (!app.tableRead) {
            text = IsDeviceReady() ? savetext::AppMissing : FailureText(operation, SaveFailure::ConnectionLost);
        } else if (!app.installed) {
            text = savetext::AppMissing;
        } else if (!app.fileSharing) {
            text = savetext::AppNoCableAccess;
        } else if (!AllUnderDocuments(table)) {
            text = savetext::SaveOutsideDocuments(operation);
        } else if (container.Open(bundleIdentifier, error, ContainerAccess::DocumentsOnly)) {
            return true;
        } else if (error == DeviceFileError::Locked) {
            text = savetext::DeviceLocked;
        } else if (error == DeviceFileError::Refused) {
            text = savetext::AppNoCableAccess;
        }
    }
    ui.Tell(text);
    return false;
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
    return FailureText(operation, FailureFromDeviceError(outcome.stoppedBy), outcome.notDone);
}

} // namespace

ApplyOutcome ApplyArchiveToContainer(CJson* table, ApplyMode mode, IOperationUi* ui)
{
    ApplyOutcome outcome;
    outcome.entries = table != nullptr ? table->GetChildCount() : 0;
    const auto isMarker = [mode](const CJson* entry) {
        return mode == ApplyMode::Install ? BeginsWithDeletionMarker(entry) : IsExactDeletionMarker(entry);
    };
    std::int64_t bytesTotal = 0;
    for (int i = 0; i < outcome.entries; ++i) {
        const CJson* entry = table->GetChild(i);
        if (!IsFolderEntry(entry) && !isMarker(entry) && entry->byteCount > 0) {
            bytesTotal += entry->byteCount;
        }
    }
    ProgressReporter progress(ui, outcome.entries, bytesTotal);
    TransferProgress transfers(progress);

    for (int i = 0; i < outcome.entries; ++i) {
        const CJson* entry = table->GetChild(i);
        const QString entryPath = entry->GetValue();
        progress.BeginFile(entryPath);
        const std::string path = DevicePathFromEntry(entryPath);
        DeviceFileError error = DeviceFileError::None;
        bool ok = true;
        std::int64_t moved = 0;
        if (IsFolderEntry(entry) || IsBrokenEntry(entry)) {
            ok = !IsBrokenEntry(entry); // folders are made as the files inside them need them
        } else if (path.empty()) {
            ok = false; // a path that names no place in the container (the tables the operations apply have none)
        } else if (isMarker(entry)) {
            ok = RemoveDevicePath(path.c_str(), &error) || error == DeviceFileError::NoSuchPath;
        } else if (entry->byteCount > 0 || mode == ApplyMode::Restore) {
            ok = WriteInPlace(path, entry->bytes, static_cast<std::uint32_t>(entry->byteCount), error);
            moved = entry->byteCount;
        }
        progress.EndFile(moved);
        if (!ok) {
            ++outcome.notDone;
            if (EndsTheLoop(error)) {
                outcome.stoppedBy = error;
                outcome.notDone += outcome.entries - i - 1;
                break;
            }
        }
    }
    return outcome;
}

OperationResult InstallSave(CPackageHolder* host, IOperationUi& ui)
{
    Prepared prepared;
    if (!Prepare(host, ui, prepared)) {
        return OperationResult::Failed;
    }
    std::uint64_t backupSize = 0;
    switch (QueryBackup(prepared.backupPath, backupSize)) {
    case BackupState::Present:
        break;
    case BackupState::Absent:
        if (!ui.Ask(savetext::AskNoBackup)) {
            return OperationResult::Declined;
        }
        break;
    case BackupState::Unknown:
        return Fail(ui, FailureText(SaveOperation::Install, SaveFailure::ConnectionLost));
    }

    ContainerSession container;
    if (!OpenGameContainer(container, prepared.archive.name, prepared.saveTable.get(), SaveOperation::Install, ui)) {
        return OperationResult::Failed;
    }
    const ApplyOutcome outcome = ApplyArchiveToContainer(prepared.saveTable.get(), ApplyMode::Install, &ui);
    container.Close();
    if (!outcome.Complete()) {
        return Fail(ui, ApplyFailureText(SaveOperation::Install, outcome));
    }
    return Done(ui, savetext::InstallDone);
}

OperationResult BackupSave(CPackageHolder* host, IOperationUi& ui)
{
    Prepared prepared;
    if (!Prepare(host, ui, prepared)) {
        return OperationResult::Failed;
    }
    std::uint64_t oldSize = 0;
    switch (QueryBackup(prepared.backupPath, oldSize)) {
    case BackupState::Present:
        if (!ui.Ask(savetext::AskOverwriteBackup)) {
            return OperationResult::Declined;
        }
        break;
    case BackupState::Absent:
        break;
    case BackupState::Unknown:
        return Fail(ui, FailureText(SaveOperation::Backup, SaveFailure::ConnectionLost));
    }

    ContainerSession container;
    if (!OpenGameContainer(container, prepared.archive.name, prepared.saveTable.get(), SaveOperation::Backup, ui)) {
        return OperationResult::Failed;
    }
    DeviceFileError error = DeviceFileError::None;

    // The container's current version of every path the save lists, in the same order: first what each path is
    // (so that the totals are known), then the files' bytes. A path that cannot be asked about or read fails
    // the backup; only a path the device reports missing is stored as the deletion marker.
    CJson* saveTable = prepared.saveTable.get();
    const int count = saveTable->GetChildCount();
    enum class Kind
    {
        Folder,
        Missing,
        File,
    };
    std::vector<Kind> kinds(static_cast<std::size_t>(count), Kind::Folder);
    std::vector<std::uint32_t> sizes(static_cast<std::size_t>(count), 0);
    std::int64_t bytesTotal = 0;
    int notRead = 0;
    for (int i = 0; i < count && notRead == 0; ++i) {
        const CJson* entry = saveTable->GetChild(i);
        if (IsFolderEntry(entry)) {
            continue;
        }
        DevicePathInfo info;
        const std::string path = DevicePathFromEntry(entry->GetValue());
        if (!StatDevicePath(path.c_str(), info, &error)) {
            if (error != DeviceFileError::NoSuchPath) {
                notRead = count - i;
            }
            kinds[i] = Kind::Missing;
        } else if (info.size > kMaxFileBytes) {
            notRead = count - i;
        } else if (!info.isFolder) {
            kinds[i] = Kind::File;
            sizes[i] = static_cast<std::uint32_t>(info.size);
            bytesTotal += sizes[i];
        }
    }
    auto backup = std::make_unique<CJson>();
    if (notRead == 0) {
        ProgressReporter progress(&ui, count, bytesTotal);
        TransferProgress transfers(progress);
        for (int i = 0; i < count; ++i) {
            const CJson* entry = saveTable->GetChild(i);
            const QString entryPath = entry->GetValue();
            progress.BeginFile(entryPath);
            if (kinds[i] == Kind::Missing) {
                backup->AddChild(entry->GetName(), entryPath)->SetBytes(NewDeletionMarker(), 3);
            } else if (kinds[i] == Kind::Folder) {
                const QString folder = IsFolderEntry(entry) ? entryPath : entryPath + u'/';
                backup->AddChild(entry->GetName(), folder)->SetBytes(new unsigned char[1]{0}, 0);
            } else {
                const std::uint32_t size = sizes[i];
                auto* buffer = new (std::nothrow) unsigned char[size + 1]();
                const std::string path = DevicePathFromEntry(entryPath);
                if (buffer == nullptr || (size > 0 && !ReadDeviceFile(path.c_str(), buffer, size, &error))) {
                    if (buffer != nullptr) {
                        std::memset(buffer, 0, size);
                        delete[] buffer;
                    }
                    notRead = count - i;
                    break;
                }
                backup->AddChild(entry->GetName(), entryPath)->SetBytes(buffer, static_cast<int>(size));
            }
            progress.EndFile(sizes[i]);
        }
    }
    container.Close();
    if (notRead > 0) {
        return Fail(ui, FailureText(SaveOperation::Backup, FailureFromDeviceError(error), notRead));
    }

    QByteArray archive;
    CZipOprate zip;
    const bool built = zip.WriteArchive(backup.get(), archive, ArchiveCompression::Fast);
    backup.reset();
    if (!built || archive.isEmpty() || archive.size() > static_cast<qsizetype>(kMaxFileBytes)) {
        return Fail(ui, FailureText(SaveOperation::Backup, SaveFailure::ArchiveNotBuilt));
    }

    // The new archive goes to a temporary name, is checked there, and only then replaces the old backup.
    const std::string temporary = TemporaryDevicePath(prepared.backupPath);
    const auto length = static_cast<std::uint32_t>(archive.size());
    bool uploaded = false;
    {
        ProgressReporter progress(&ui, 1, archive.size());
        TransferProgress transfers(progress);
        progress.BeginFile(QString::fromStdString(prepared.backupPath));
        uploaded = PutDeviceFile(
            temporary.c_str(), reinterpret_cast<const unsigned char*>(archive.constData()), length, &error);
        DevicePathInfo info;
        uploaded = uploaded && StatDevicePath(temporary.c_str(), info, &error) && !info.isFolder && info.size == length;
        uploaded = uploaded && RenameDevicePath(temporary.c_str(), prepared.backupPath.c_str(), &error);
        progress.EndFile(archive.size());
    }
    archive.fill('\0');
    if (!uploaded) {
        if (CanCleanUpAfter(error)) {
            DeviceFileError ignored = DeviceFileError::None;
            RemoveDevicePath(temporary.c_str(), &ignored);
        }
        return Fail(ui,
                    FailureText(SaveOperation::Backup,
                                error == DeviceFileError::NoSpace ? SaveFailure::NoSpace : SaveFailure::UploadFailed));
    }
    return Done(ui, savetext::BackupDone);
}

OperationResult RestoreSave(CPackageHolder* host, IOperationUi& ui)
{
    Prepared prepared;
    if (!Prepare(host, ui, prepared)) {
        return OperationResult::Failed;
    }
    std::uint64_t size = 0;
    switch (QueryBackup(prepared.backupPath, size)) {
    case BackupState::Present:
        break;
    case BackupState::Absent:
        return Fail(ui, savetext::NoBackup);
    case BackupState::Unknown:
        return Fail(ui, FailureText(SaveOperation::Restore, SaveFailure::ConnectionLost));
    }
    if (size > kMaxFileBytes) {
        return Fail(ui, FailureText(SaveOperation::Restore, SaveFailure::BackupDamaged));
    }

    // The whole backup, checked before anything in the container changes.
    std::unique_ptr<CJson> table;
    {
        const auto length = static_cast<std::uint32_t>(size);
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[length]());
        if (!buffer) {
            return Fail(ui, FailureText(SaveOperation::Restore, SaveFailure::DownloadFailed));
        }
        DeviceFileError error = DeviceFileError::None;
        bool read = false;
        {
            ProgressReporter progress(&ui, 1, static_cast<std::int64_t>(length));
            TransferProgress transfers(progress);
            progress.BeginFile(QString::fromStdString(prepared.backupPath));
            read = ReadDeviceFile(prepared.backupPath.c_str(), buffer.get(), length, &error);
            progress.EndFile(length);
        }
        TableCheck check = TableCheck::Good;
        if (read) {
            table.reset(ReadCheckedTable(buffer.get(), length, check));
        }
        std::memset(buffer.get(), 0, length);
        if (!read) {
            return Fail(ui,
                        error == DeviceFileError::NoSuchPath
                            ? savetext::NoBackup
                            : FailureText(SaveOperation::Restore, SaveFailure::DownloadFailed));
        }
        if (!table) {
            return Fail(ui, FailureText(SaveOperation::Restore, SaveFailure::BackupDamaged));
        }
    }

    ContainerSession container;
    if (!OpenGameContainer(container, prepared.archive.name, table.get(), SaveOperation::Restore, ui)) {
        return OperationResult::Failed;
    }
    const ApplyOutcome outcome = ApplyArchiveToContainer(table.get(), ApplyMode::Restore, &ui);
    container.Close();
    if (!outcome.Complete()) {
        return Fail(ui, ApplyFailureText(SaveOperation::Restore, outcome));
    }
    return Done(ui, savetext::RestoreDone);
}
