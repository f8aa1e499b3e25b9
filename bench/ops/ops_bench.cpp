// Install, backup and restore of a 1,000-file / 50 MiB save against the emulator, next to a bare libimobiledevice
// client doing the same AFC work in the same run.
//
// Ours: InstallSave / BackupSave / RestoreSave as the window runs them (backup present, questions answered Yes).
// Bare, the same AFC work, all or nothing as ours does it (a run identifier, temporary names
// ".corvane-<run>-<index>" in each file's folder, the journal's two copies):
//   install: house_arrest VendContainer + AFC; the journal's first copy written and read back; per file
//            afc_get_file_info of the target, afc_file_open (temporary name, write-only), afc_file_write in 1 MiB
//            requests, afc_file_close, afc_get_file_info of the temporary; then the commit copy written and read
//            back, every afc_rename_path over its file, the commit copy and the first copy removed; close the
//            container.
//   backup:  the media area's backup: afc_get_file_info; the container: per file afc_get_file_info, open, reads in
//            1 MiB requests, close; then in the media area, under the game's journal, the archive (an archive of
//            the same size, made beforehand) to its temporary name in 1 MiB requests, afc_get_file_info of it, the
//            commit copy, afc_rename_path over the backup, the journal removed.
//   restore: afc_get_file_info, open, 1 MiB reads, close of the backup; then the install's work.
// Not in the bare client: the archive work in memory (reading the save or the backup, building the new backup).
// The counters show it apart ("zip_s"), measured on the same bytes.
//
// All or nothing: BM_TemporaryNameCost runs the bare install with and without it (plain writes straight to the
// files) and reports the difference per file.
//
// Arg: 0 = unthrottled link, 1 = link throttled to USB 2.0 speed (37 MB/s).
// Counters: ours_s and bare_s per pass, ratio = bare / ours (target >= 0.9), zip_s = in-memory archive work per pass.
#include <benchmark/benchmark.h>

#include "device/AfcFileSystem.h"
#include "device/DeviceMonitor.h"
#include "ops/SaveArchive.h"
#include "ops/SaveJournal.h"
#include "ops/SaveOperations.h"
#include "package/SavePackage.h"
#include "package/ZipOprate.h"
#include "tests/support/EmulatorProcess.h"
#include "json/CJson.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFiles = 1000;
constexpr std::size_t kTotal = 50u * 1024 * 1024;
constexpr std::size_t kFileSize = kTotal / kFiles;
constexpr std::uint32_t kChunk = 1024 * 1024;
const char* const kGame = "com.example.bench";

// Answers Yes, shows nothing.
class QuietUi : public IOperationUi
{
public:
    void Tell(const QString& text) override { last = text; }
    bool Ask(const QString&) override { return true; }
    void Progress(const OperationProgress&) override {}
    QString last;
};

std::string FilePath(int i)
{
    char name[64];
    std::snprintf(name, sizeof name, "Documents/slot%02d/f%04d.sav", i / 100, i);
    return name;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A bare client: its own lockdown session, the media area's AFC and (per pass) the container's.
class BareClient
{
public:
    explicit BareClient(const std::string& udid)
    {
        if (idevice_new(&m_device, udid.c_str()) != IDEVICE_E_SUCCESS ||
            afc_client_start_service(m_device, &m_media, "corvane-bench") != AFC_E_SUCCESS) {
            throw std::runtime_error("bare client");
        }
    }
    ~BareClient()
    {
        CloseContainer();
        afc_client_free(m_media);
        idevice_free(m_device);
    }

    afc_client_t Media() const { return m_media; }

    afc_client_t OpenContainer()
    {
        lockdownd_client_t lockdown = nullptr;
        lockdownd_service_descriptor_t service = nullptr;
        const bool ok =
            lockdownd_client_new_with_handshake(m_device, &lockdown, "corvane-bench") == LOCKDOWN_E_SUCCESS &&
            lockdownd_start_service(lockdown, HOUSE_ARREST_SERVICE_NAME, &service) == LOCKDOWN_E_SUCCESS &&
            house_arrest_client_new(m_device, service, &m_houseArrest) == HOUSE_ARREST_E_SUCCESS &&
            house_arrest_send_command(m_houseArrest, "VendContainer", kGame) == HOUSE_ARREST_E_SUCCESS;
        if (service != nullptr) {
            lockdownd_service_descriptor_free(service);
        }
        if (lockdown != nullptr) {
            lockdownd_client_free(lockdown);
        }
        plist_t result = nullptr;
        if (!ok || house_arrest_get_result(m_houseArrest, &result) != HOUSE_ARREST_E_SUCCESS ||
            afc_client_new_from_house_arrest_client(m_houseArrest, &m_container) != AFC_E_SUCCESS) {
            plist_free(result);
            throw std::runtime_error("bare container");
        }
        plist_free(result);
        return m_container;
    }

    void CloseContainer()
    {
        if (m_container != nullptr) {
            afc_client_free(m_container);
            m_container = nullptr;
        }
        if (m_houseArrest != nullptr) {
            house_arrest_client_free(m_houseArrest);
            m_houseArrest = nullptr;
        }
    }

private:
    idevice_t m_device = nullptr;
    afc_client_t m_media = nullptr;
    house_arrest_client_t m_houseArrest = nullptr;
    afc_client_t m_container = nullptr;
};

bool WriteWhole(afc_client_t afc, const char* path, const unsigned char* bytes, std::size_t size)
{
    std::uint64_t handle = 0;
    if (afc_file_open(afc, path, AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS) {
        return false;
    }
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kChunk, size - done));
        std::uint32_t written = 0;
        ok = afc_file_write(afc, handle, reinterpret_cast<const char*>(bytes + done), n, &written) == AFC_E_SUCCESS &&
             written == n;
        done += n;
    }
    return afc_file_close(afc, handle) == AFC_E_SUCCESS && ok;
}

std::size_t FileSize(afc_client_t afc, const char* path)
{
    char** info = nullptr;
    if (afc_get_file_info(afc, path, &info) != AFC_E_SUCCESS || info == nullptr) {
        return SIZE_MAX;
    }
    std::size_t size = 0;
    for (char** pair = info; pair[0] != nullptr && pair[1] != nullptr; pair += 2) {
        if (std::strcmp(pair[0], "st_size") == 0) {
            size = std::strtoull(pair[1], nullptr, 10);
        }
    }
    afc_dictionary_free(info);
    return size;
}

bool ReadWhole(afc_client_t afc, const char* path, std::vector<char>& buffer)
{
    const std::size_t size = FileSize(afc, path);
    std::uint64_t handle = 0;
    if (size == SIZE_MAX || afc_file_open(afc, path, AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) {
        return false;
    }
    buffer.resize(size);
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kChunk, size - done));
        std::uint32_t got = 0;
        ok = afc_file_read(afc, handle, buffer.data() + done, n, &got) == AFC_E_SUCCESS && got > 0;
        done += got;
    }
    return afc_file_close(afc, handle) == AFC_E_SUCCESS && ok;
}

// Writes a journal copy and reads it back, as ours does.
bool WriteJournalCopy(afc_client_t afc, const std::string& path, const std::string& text)
{
    std::vector<char> back;
    return WriteWhole(afc, path.c_str(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) &&
           ReadWhole(afc, path.c_str(), back) && std::string(back.begin(), back.end()) == text;
}

// One file of an all-or-nothing run: the target looked at, the file to its temporary name, its size checked.
bool BarePut(afc_client_t afc, const ChangeJournal::Put& put, const unsigned char* bytes, std::size_t size)
{
    char** info = nullptr;
    const afc_error_t looked = afc_get_file_info(afc, put.target.c_str(), &info);
    if (info != nullptr) {
        afc_dictionary_free(info);
    }
    return (looked == AFC_E_SUCCESS || looked == AFC_E_OBJECT_NOT_FOUND) &&
           WriteWhole(afc, put.temporary.c_str(), bytes, size) && FileSize(afc, put.temporary.c_str()) == size;
}

// The rename phase: the commit copy written and read back, every rename, both copies removed.
bool BareCommit(afc_client_t afc, const JournalPlace& place, const ChangeJournal& journal)
{
    bool ok = WriteJournalCopy(afc, place.commit, journal.Text());
    for (std::size_t i = 0; ok && i < journal.puts.size(); ++i) {
        ok = afc_rename_path(afc, journal.puts[i].temporary.c_str(), journal.puts[i].target.c_str()) == AFC_E_SUCCESS;
    }
    return ok && afc_remove_path(afc, place.commit.c_str()) == AFC_E_SUCCESS &&
           afc_remove_path(afc, place.pending.c_str()) == AFC_E_SUCCESS;
}

// One emulator for the whole run, the monitor connected, the save and a backup-sized archive made once.
class Rig
{
public:
    static Rig& Get()
    {
        if (!s_rig) {
            s_rig.reset(new Rig);
        }
        return *s_rig;
    }
    static void Release()
    {
        if (s_rig) {
            StopDeviceMonitor();
            s_rig.reset();
        }
    }

    void Throttle(bool on)
    {
        if (!m_emu.ok("link-throttle " + m_emu.udid() + (on ? " usb2" : " off"))) {
            throw std::runtime_error("link-throttle");
        }
    }

    CPackageHolder* Host() { return &m_host; }
    const std::string& Udid() const { return m_udid; }
    const std::vector<std::vector<unsigned char>>& Files() const { return m_files; }
    const QByteArray& SaveArchive() const { return m_saveArchive; }

private:
    Rig() : m_udid(m_emu.udid())
    {
        if (!m_emu.ok("install " + m_udid + " " + kGame + " name=Bench")) {
            throw std::runtime_error("install");
        }
        // Save files of noise (what deflate cannot shrink, as compressed game data): the transfers keep their size.
        auto* table = new CJson();
        std::uint32_t x = 2463534242u;
        m_files.resize(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            auto& content = m_files[static_cast<std::size_t>(i)];
            content.resize(kFileSize);
            for (auto& byte : content) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                byte = static_cast<unsigned char>(x);
            }
            auto* bytes = new unsigned char[kFileSize + 1]();
            std::memcpy(bytes, content.data(), kFileSize);
            table->AddChild(QStringLiteral("PATCH"), QString::fromStdString(FilePath(i)))
                ->SetBytes(bytes, static_cast<int>(kFileSize));
        }
        CZipOprate zip;
        if (!zip.WriteArchive(table, m_saveArchive)) {
            throw std::runtime_error("save archive");
        }
        delete table;
        m_host.m_pConfig = new CJson();
        m_host.m_pConfig->AddChild(QStringLiteral("ZIP"), QString::fromUtf8(kGame));
        m_host.m_pPackage = new CJson();
        auto* save = new unsigned char[static_cast<std::size_t>(m_saveArchive.size()) + 1]();
        std::memcpy(save, m_saveArchive.constData(), static_cast<std::size_t>(m_saveArchive.size()));
        m_host.m_pPackage->AddChild(QStringLiteral("PATCH"), QString::fromUtf8(kGame))
            ->SetBytes(save, static_cast<int>(m_saveArchive.size()));

        StartDeviceMonitor(nullptr, nullptr);
        for (int i = 0; i < 600 && !IsDeviceReady(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!IsDeviceReady()) {
            throw std::runtime_error("the device did not connect");
        }
        // A first install and backup: the folders and the backup exist from here on (no questions).
        QuietUi ui;
        if (InstallSave(&m_host, ui) != OperationResult::Succeeded ||
            BackupSave(&m_host, ui) != OperationResult::Succeeded) {
            throw std::runtime_error("first install and backup: " + ui.last.toStdString());
        }
    }

    static inline std::unique_ptr<Rig> s_rig;

    corvane::test::EmulatorProcess m_emu;
    std::string m_udid;
    CPackageHolder m_host;
    QByteArray m_saveArchive;
    std::vector<std::vector<unsigned char>> m_files;
};

// The container's part of an install or restore: all or nothing (or, plain, every file straight to its place).
bool BareWriteFiles(afc_client_t afc, const std::vector<std::vector<unsigned char>>& files, bool allOrNothing)
{
    if (!allOrNothing) {
        bool ok = true;
        for (int i = 0; ok && i < kFiles; ++i) {
            const auto& content = files[static_cast<std::size_t>(i)];
            ok = WriteWhole(afc, FilePath(i).c_str(), content.data(), content.size());
        }
        return ok;
    }
    ChangeJournal journal;
    journal.run = NewRunIdentifier();
    for (int i = 0; i < kFiles; ++i) {
        journal.puts.push_back({TemporaryDevicePath(FilePath(i), journal.run, i), FilePath(i)});
    }
    const JournalPlace place = ContainerJournalPlace(false);
    bool ok = WriteJournalCopy(afc, place.pending, journal.Text());
    for (int i = 0; ok && i < kFiles; ++i) {
        const auto& content = files[static_cast<std::size_t>(i)];
        ok = BarePut(afc, journal.puts[static_cast<std::size_t>(i)], content.data(), content.size());
    }
    return ok && BareCommit(afc, place, journal);
}

// The bare install: the backup looked at, then the container's part.
bool BareInstall(BareClient& bare, const std::vector<std::vector<unsigned char>>& files, bool allOrNothing)
{
    afc_client_t afc = bare.OpenContainer();
    const bool ok = FileSize(bare.Media(), (std::string("/") + kGame).c_str()) != SIZE_MAX &&
                    BareWriteFiles(afc, files, allOrNothing);
    bare.CloseContainer();
    return ok;
}

bool BareBackup(BareClient& bare, const QByteArray& archive)
{
    const std::string backup = std::string("/") + kGame;
    bool ok = FileSize(bare.Media(), backup.c_str()) != SIZE_MAX;
    afc_client_t afc = bare.OpenContainer();
    std::vector<char> buffer;
    for (int i = 0; ok && i < kFiles; ++i) {
        ok = ReadWhole(afc, FilePath(i).c_str(), buffer) && buffer.size() == kFileSize;
    }
    bare.CloseContainer();
    ChangeJournal journal;
    journal.run = NewRunIdentifier();
    journal.puts.push_back({TemporaryDevicePath(backup, journal.run, 0), backup});
    const JournalPlace place = MediaJournalPlace(QString::fromUtf8(kGame));
    return ok && WriteJournalCopy(bare.Media(), place.pending, journal.Text()) &&
           BarePut(bare.Media(),
                   journal.puts[0],
                   reinterpret_cast<const unsigned char*>(archive.constData()),
                   static_cast<std::size_t>(archive.size())) &&
           BareCommit(bare.Media(), place, journal);
}

bool BareRestore(BareClient& bare, const std::vector<std::vector<unsigned char>>& files)
{
    std::vector<char> backup;
    if (!ReadWhole(bare.Media(), (std::string("/") + kGame).c_str(), backup)) {
        return false;
    }
    afc_client_t afc = bare.OpenContainer();
    const bool ok = BareWriteFiles(afc, files, true);
    bare.CloseContainer();
    return ok;
}

enum class Work
{
    Install,
    Backup,
    Restore
};

// The in-memory archive work of one pass of ours: what the bare client does not do.
double ArchiveSeconds(Work work, const QByteArray& save, const QByteArray& backup)
{
    const auto start = std::chrono::steady_clock::now();
    CZipOprate zip;
    std::unique_ptr<CJson> table(zip.ReadArchive(save));
    if (work == Work::Backup) {
        QByteArray out;
        zip.WriteArchive(table.get(), out, ArchiveCompression::Fast);
    } else if (work == Work::Restore) {
        std::unique_ptr<CJson> restored(zip.ReadArchive(backup));
    }
    return Seconds(start);
}

// Each iteration runs one pass of ours and one of the bare client, alternating which goes first.
void RunPaired(benchmark::State& state, Work work)
{
    Rig& rig = Rig::Get();
    rig.Throttle(state.range(0) != 0);
    BareClient bare(rig.Udid());
    // The backup the bare client uploads: the same bytes ours made in the rig's first backup.
    std::vector<char> backupBytes;
    if (!ReadWhole(bare.Media(), (std::string("/") + kGame).c_str(), backupBytes)) {
        state.SkipWithError("no backup to copy");
        return;
    }
    const QByteArray backup(backupBytes.data(), static_cast<qsizetype>(backupBytes.size()));
    double ours = 0;
    double plain = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            const auto start = std::chrono::steady_clock::now();
            bool ok = false;
            if (runOurs) {
                QuietUi ui;
                const OperationResult result = work == Work::Install  ? InstallSave(rig.Host(), ui)
                                               : work == Work::Backup ? BackupSave(rig.Host(), ui)
                                                                      : RestoreSave(rig.Host(), ui);
                ok = result == OperationResult::Succeeded;
            } else {
                ok = work == Work::Install  ? BareInstall(bare, rig.Files(), true)
                     : work == Work::Backup ? BareBackup(bare, backup)
                                            : BareRestore(bare, rig.Files());
            }
            (runOurs ? ours : plain) += Seconds(start);
            if (!ok) {
                state.SkipWithError(runOurs ? "our pass failed" : "bare pass failed");
                return;
            }
        }
        oursFirst = !oursFirst;
    }
    const auto passes = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours / passes;
    state.counters["bare_s"] = plain / passes;
    state.counters["ratio"] = ours > 0 ? plain / ours : 0;
    state.counters["zip_s"] = ArchiveSeconds(work, rig.SaveArchive(), backup);
}

void BM_InstallVsBareClient(benchmark::State& state)
{
    RunPaired(state, Work::Install);
}
void BM_BackupVsBareClient(benchmark::State& state)
{
    RunPaired(state, Work::Backup);
}
void BM_RestoreVsBareClient(benchmark::State& state)
{
    RunPaired(state, Work::Restore);
}

// The bare install all or nothing (temporary names, the journal, the renames) against plain writes straight to the
// files.
void BM_TemporaryNameCost(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    rig.Throttle(state.range(0) != 0);
    BareClient bare(rig.Udid());
    double renamed = 0;
    double plain = 0;
    bool renamedFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool rename = (side == 0) == renamedFirst;
            const auto start = std::chrono::steady_clock::now();
            if (!BareInstall(bare, rig.Files(), rename)) {
                state.SkipWithError("bare install failed");
                return;
            }
            (rename ? renamed : plain) += Seconds(start);
        }
        renamedFirst = !renamedFirst;
    }
    const auto passes = static_cast<double>(state.iterations());
    state.counters["renamed_s"] = renamed / passes;
    state.counters["plain_s"] = plain / passes;
    state.counters["per_file_us"] = (renamed - plain) / passes / kFiles * 1e6;
    state.counters["ratio"] = renamed > 0 ? plain / renamed : 0;
}

// Restore by phase, each through the calls RestoreSave makes: the backup's size, its download, the check (the
// whole table read), the container's opening, the file writes, the closing. The install's file writes of the same
// files (the save's table) run beside them for comparison.
void BM_RestorePhases(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    rig.Throttle(state.range(0) != 0);
    const std::string backupPath = DeviceBackupPath(QString::fromUtf8(kGame));
    TableCheck check = TableCheck::Good;
    std::unique_ptr<CJson> save(ReadCheckedTable(
        reinterpret_cast<const unsigned char*>(rig.SaveArchive().constData()), rig.SaveArchive().size(), check));
    double stat = 0, download = 0, table = 0, open = 0, restoreWrites = 0, close = 0, installWrites = 0;
    bool restoreFirst = true;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        DevicePathInfo info;
        DeviceFileError error = DeviceFileError::None;
        bool ok = StatDevicePath(backupPath.c_str(), info, &error);
        stat += Seconds(start);
        start = std::chrono::steady_clock::now();
        const auto length = static_cast<std::uint32_t>(info.size);
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]());
        ok = ok && ReadDeviceFile(backupPath.c_str(), buffer.get(), length, &error);
        download += Seconds(start);
        start = std::chrono::steady_clock::now();
        std::unique_ptr<CJson> restored(ReadCheckedTable(buffer.get(), length, check));
        table += Seconds(start);
        buffer.reset();
        for (int side = 0; ok && restored && side < 2; ++side) {
            start = std::chrono::steady_clock::now();
            ok = OpenCurrentContainer(kGame, &error);
            const bool restoring = (side == 0) == restoreFirst;
            open += restoring ? Seconds(start) : 0;
            start = std::chrono::steady_clock::now();
            ok = ok && ApplyArchiveToContainer(restoring ? restored.get() : save.get(),
                                               restoring ? ApplyMode::Restore : ApplyMode::Install)
                           .Complete();
            (restoring ? restoreWrites : installWrites) += Seconds(start);
            start = std::chrono::steady_clock::now();
            CloseCurrentContainer();
            close += restoring ? Seconds(start) : 0;
        }
        if (!ok || !restored) {
            state.SkipWithError("a phase failed");
            return;
        }
        restoreFirst = !restoreFirst;
    }
    const auto passes = static_cast<double>(state.iterations());
    state.counters["stat_s"] = stat / passes;
    state.counters["download_s"] = download / passes;
    state.counters["check_s"] = table / passes;
    state.counters["open_s"] = open / passes;
    state.counters["writes_s"] = restoreWrites / passes;
    state.counters["close_s"] = close / passes;
    state.counters["install_writes_s"] = installWrites / passes;
}

BENCHMARK(BM_InstallVsBareClient)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupVsBareClient)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreVsBareClient)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestorePhases)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemporaryNameCost)->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Rig::Release();
    return 0;
}
