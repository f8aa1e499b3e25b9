// Packed copies as separate processes against the emulator: two runs of one game at once (the second started at each
// phase of the first), two games side by side, and SIGTERM / SIGINT at sampled requests of each operation. In every
// run: exactly one operation of a game works at a time and the other refuses with the busy text, success is shown
// only when everything was done, every save file is its old or its new version, the backup is the old or a complete
// new one, and the next run works.
#include "tests/ops/OpsTestSupport.h"

#include "ops/SaveJournal.h"
#include "ops/SaveTexts.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace opstest;
using corvane::test::ChildEnvironment;
using corvane::test::EmulatorLogRecord;
using corvane::test::ExecArray;
using corvane::test::PackCopy;
using corvane::test::ProcessResult;
using corvane::test::RunProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A bundle id of its own gives this game a container and a backup name apart from those of kGame,
// which is what lets the last test run both games together.
const QString kOtherGame = QStringLiteral("com.example.other");
const QByteArray kPng =
    QByteArray::fromHex("89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de0000000c494441"
                        "54789c63f8cfc0000003010100c9fe92ef0000000049454e44ae426082");

// Bytes that deflate cannot shrink, so that transfers keep their size.
std::string Noise(std::size_t size, unsigned seed)
{
    // A xorshift generator: the same size and seed give the same bytes, so a test can build its
    // expected content again. A state of zero would stay zero for ever, so the seed must never
    // equal the constant it is XORed with; the seeds used here are 1, 2 and 7.
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (char& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The cast keeps the low 8 of the 32 state bits, so each byte costs one full step of the
        // generator.
        byte = static_cast<char>(x);
    }
    return bytes;
}

using Files = std::map<std::string, std::optional<std::string>>; // container path -> content (nullopt: absent)

// A copy running in the background: its output goes to a file.
struct Child
{
    pid_t pid = -1;
    fs::path output;
};

// The result of a run that Wait has collected.
struct Ended
{
    int exitCode = -1; // -1: a signal ended it, or it was killed at the limit
    // Standard output and standard error together, in the order written, because Spawn points both
    // at one file.
    std::string out;
};

// Compares UTF-8 bytes, since toStdString encodes the text as UTF-8; Spawn sets a UTF-8 locale for
// the copies whose output is searched. An empty part would be found in every text.
bool Contains(const std::string& text, const QString& part)
{
    return text.find(part.toStdString()) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so every test has its own temporary folder,
// emulator and packed copies, and no test sees another's container or journal. Inside a test they
// are shared by all rounds of its loops, which is why each round sets the container and the backup
// again before it starts a run.
class ProcessSweepTest : public ::testing::Test
{
protected:
    // The icon is written before the first Pack, which hands its path to the packer. A save file
    // whose content is "del" is an order to delete: after an install of m_copy, Documents/gone.dat
    // is expected to be absent. A fatal failure in here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = m_dir.path().toStdString();
        WriteHostFile(m_root / "icon.png", ToStd(kPng));
        m_copy = Pack("copy",
                      kGame,
                      {{"Documents/a.dat", m_newA}, {"Documents/sub/c.dat", "new c"}, {"Documents/gone.dat", "del"}});
        // A second copy of the same game with another save list.
        m_second = Pack("second", kGame, {{"Documents/a.dat", "second a"}, {"Documents/other.dat", "second other"}});
        m_other = Pack("other", kOtherGame, {{"Documents/o.dat", "other new"}});
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kGame.toStdString() + " name=Game"));
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kOtherGame.toStdString() + " name=Other"));
    }

    // Builds one packed copy in its own folder under m_root and returns the path of the
    // executable. The keys of files are container paths and become paths below the save folder.
    // The bundle id goes into the JSON text as it is, so it must hold nothing that JSON would need
    // escaped. The name must be new within a test, or the files of an earlier copy would be packed
    // as well.
    std::string Pack(const std::string& name, const QString& bundle, const std::map<std::string, std::string>& files)
    {
        const fs::path dir = m_root / name;
        WriteHostFile(dir / "AreaMsg.json",
                      "{\"GAME\":{\"NAME\":\"游戏\",\"VERSION\":\"v1.0\",\"ICON\":\"icon.png\",\"MESSAGE\":\"说明\","
                      "\"TANHKS\":\"感谢\",\"CONTACT\":\"QQ 1\",\"URL\":{\"TANHKS\":\"http://x/t\",\"MORE\":"
                      "\"http://x/m\",\"RAIDERS\":\"http://x/r\"}},\"ZIP\":\"" +
                          bundle.toStdString() + "\",\"APPNUM\":\"42\"}");
        for (const auto& [path, content] : files) {
            WriteHostFile(dir / "save" / path, content);
        }
        const std::string copy = (dir / "copy").string();
        const ProcessResult packed = PackCopy(CORVANE_PACK,
                                              CORVANE_EXE,
                                              (dir / "AreaMsg.json").string(),
                                              (m_root / "icon.png").string(),
                                              (dir / "save").string(),
                                              copy);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in a
        // void function. A failed packing is recorded and the path is returned all the same.
        EXPECT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        return copy;
    }

    // Starts copy with args, the device stalled at request n counted from mark, and waits until the run has reached
    // that request, has ended, or a minute has passed.
    void
    SpawnStalledAt(int n, std::size_t mark, const std::string& copy, const std::vector<std::string>& args, Child& child)
    {
        // The stall is armed before the copy starts, so that no request can slip past uncounted.
        // The caller takes mark just before the call, which makes the stall and requestsSince
        // count from the same point. ASSERT needs a void function, hence the out parameter child;
        // it also leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(emu.ok("stall-at " + emu.udid() + " " + std::to_string(n)));
        child = Spawn(copy, args);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (emu.requestsSince(mark) < n && !Exited(child) && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(2ms);
        }
    }

    // Starts a copy and returns at once; the caller must pass the result to Wait, which reaps the
    // process. All strings and arrays are made before the fork, since between fork and exec the
    // child should make only async-signal-safe calls, and allocating memory is not one of them.
    Child Spawn(const std::string& copy, const std::vector<std::string>& args)
    {
        Child child;
        // Each run of a test gets a file of its own (run-1.out, run-2.out and so on), so two runs
        // at once never mix their output.
        child.output = m_root / ("run-" + std::to_string(++m_runs) + ".out");
        std::vector<std::string> argStore = {copy};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore = ChildEnvironment({"LC_ALL=C.UTF-8", "DISPLAY=", "WAYLAND_DISPLAY="});
        // A vector of char* owns no text, so argStore and envStore have to stay alive until the
        // fork has copied the process.
        const std::vector<char*> argv = ExecArray(argStore);
        const std::vector<char*> envp = ExecArray(envStore);
        // A file and not a pipe: nobody reads while the copy runs, and a full pipe would block it.
        // O_CLOEXEC closes this descriptor at the exec, while the duplicates that dup2 makes at 1
        // and 2 do not carry the flag and stay open.
        const int out = open(child.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        child.pid = fork();
        if (child.pid == 0) {
            const int null = open("/dev/null", O_RDONLY);
            // Standard input is at its end from the start, so a copy that asks for input cannot
            // hang on the terminal of the test run.
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve failed; 127 is what shells report for a command that could
            // not be started. _exit leaves out the exit handlers and the stdio buffers that the
            // child inherited from the test process, which would otherwise be run or written
            // twice.
            _exit(127);
        }
        close(out);
        return child;
    }

    // Collects a run: polls every 10 ms until the copy has ended or the limit is over, then kills
    // it and records a failure, so a hanging copy cannot hang the suite. It reaps the process, so
    // it may be called once for each Child.
    Ended Wait(const Child& child, std::chrono::seconds limit = 120s)
    {
        Ended ended;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        pid_t done = 0;
        while ((done = waitpid(child.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (done != child.pid) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            ADD_FAILURE() << "the copy did not end";
        } else if (WIFEXITED(status)) {
            // Set only for a normal exit. A copy that died of a signal keeps -1, so a test that
            // asks for exit code 1 also proves that the copy handled the signal itself.
            ended.exitCode = WEXITSTATUS(status);
        }
        // Read after the process was reaped, when everything it wrote is in the file.
        ended.out = ReadHostFile(child.output).value_or("");
        return ended;
    }

    bool Exited(const Child& child) const
    {
        int status = 0;
        return waitpid(child.pid, &status, WNOHANG | WNOWAIT) == child.pid;
    }

    Ended Run(const std::string& copy, const std::vector<std::string>& args) { return Wait(Spawn(copy, args)); }

    fs::path Container(const QString& game = kGame) const { return emu.containerDir(game.toStdString()); }
    // The backup is one file in the media folder, named after the bundle id. Two copies of the
    // same game therefore share one backup, whatever their save lists are.
    fs::path BackupFile() const { return emu.mediaDir() / kGame.toStdString(); }
    // Gives nullopt for a file that is absent, the same convention as in Files, so the two can be
    // compared directly.
    std::optional<std::string> Get(const std::string& path) const { return ReadHostFile(Container() / path); }

    // Puts Documents into exactly the given state: the folder is emptied first, and an entry with
    // nullopt is simply not written. Documents exists afterwards even when files is empty.
    void PutContainer(const Files& files)
    {
        fs::remove_all(Container() / "Documents");
        fs::create_directories(Container() / "Documents");
        for (const auto& [path, content] : files) {
            if (content) {
                WriteHostFile(Container() / path, *content);
            }
        }
    }
    // Looks only at the paths listed in files; another file in the container goes unnoticed. A
    // file that must be gone has to be listed with nullopt, as Documents/gone.dat is in the
    // expected states after an install.
    bool ContainerIs(const Files& files) const
    {
        for (const auto& [path, content] : files) {
            if (Get(path) != content) {
                return false;
            }
        }
        return true;
    }
    // With nullopt there is no backup file at all, which differs from a backup that holds no
    // entries.
    void PutBackup(const std::optional<Entries>& entries)
    {
        fs::remove(BackupFile());
        if (entries) {
            WriteHostFile(BackupFile(), ToStd(MakeArchive(*entries)));
        }
    }
    // Gives nullopt when there is no backup file. The entries include the folder entries, so
    // comparing two results of this is stricter than comparing what FilesOf makes of them.
    std::optional<Entries> Backup() const
    {
        const auto bytes = ReadHostFile(BackupFile());
        if (!bytes) {
            return std::nullopt;
        }
        return ReadEntries(QByteArray::fromStdString(*bytes));
    }
    // The files of a backup (its folder entries left out), path -> content.
    static std::map<QString, QByteArray> FilesOf(const Entries& entries)
    {
        std::map<QString, QByteArray> files;
        for (const auto& [path, content] : entries) {
            // A path that ends in a slash is a folder: "Documents/" is dropped, "Documents/a.dat"
            // is kept.
            if (!path.endsWith(u'/')) {
                files[path] = content;
            }
        }
        return files;
    }
    // No backup and a backup without files both give an empty map here; where the difference
    // matters, the tests use Backup().
    std::map<QString, QByteArray> BackupFiles() const
    {
        const auto entries = Backup();
        return entries ? FilesOf(*entries) : std::map<QString, QByteArray>{};
    }
    // Looks in both places the operations write to: the container, for an install or a restore,
    // and the media folder, where the backup lies.
    bool NothingOfTheOperationsLeft() const
    {
        return TemporaryNames(Container()).empty() && TemporaryNames(emu.mediaDir()).empty();
    }

    QTemporaryDir m_dir;
    fs::path m_root;
    // The old and the new version have the same length, 307200 bytes, and differ only in content.
    // A file that is half old and half new therefore has the right size and is caught by comparing
    // its bytes.
    const std::string m_newA = Noise(300 * 1024, 1);
    const std::string m_oldA = Noise(300 * 1024, 2);
    std::string m_copy;
    std::string m_second;
    std::string m_other;
    int m_runs = 0;
    // Declared last and so destroyed first, while the temporary folder and the strings above still
    // exist.
    corvane::test::EmulatorProcess emu;
};

// ---- signals -------------------------------------------------------------------------------------------------------

struct SignalCase
{
    const char* name;
    const char* argument;
    // The text that the copy shows only after full success.
    QString done;
    SaveOperation operation;
    Files before;
    std::optional<Entries> backupBefore;
    // What the container must hold after a run that worked. For a backup this equals before, since
    // a backup only reads the container.
    Files after;
    std::optional<Entries> backupAfter; // backup only
};

// Where request n of a clean run lies: the copy's reading of the device, the questions before the container is
// opened, the transfer, or the rename phase (from the journal's commit copy on).
std::string PhaseOf(const std::vector<EmulatorLogRecord>& records, int n)
{
    // The three marks are 1-based request numbers, so that they compare directly with n; -1 means
    // not seen. With the first AFC request at 5, VendContainer at 9 and the commit copy opened at
    // 30, requests 1 to 4 are "1 connect", 5 to 8 "2 question", 9 to 29 "3 transfer" and the rest
    // "4 rename".
    int firstAfc = -1;
    int vend = -1;
    int commit = -1;
    for (int i = 0; i < static_cast<int>(records.size()); ++i) {
        const EmulatorLogRecord& r = records[static_cast<std::size_t>(i)];
        if (firstAfc < 0 && r.service.find("afc") != std::string::npos) {
            firstAfc = i + 1;
        }
        if (vend < 0 && r.operation == "VendContainer") {
            vend = i + 1;
        }
        // Two spellings of the commit copy's name count, and the earlier one found wins. The
        // search for ".commit" does not find ".corvane-commit", where a hyphen stands before the
        // word, so each needs its own test.
        if (commit < 0 && r.operation == "FileOpen" && r.path.find(".commit") != std::string::npos) {
            commit = i + 1;
        }
        if (commit < 0 && r.operation == "FileOpen" && r.path.find(".corvane-commit") != std::string::npos) {
            commit = i + 1;
        }
    }
    // A mark that was never seen keeps all later requests in the phase before it: without a commit
    // copy in the log, everything after VendContainer is transfer. The leading digits make the
    // phases sort in the order of a run when they are keys of a std::map.
    if (firstAfc < 0 || n < firstAfc) {
        return "1 connect";
    }
    if (vend < 0 || n < vend) {
        return "2 question";
    }
    if (commit < 0 || n < commit) {
        return "3 transfer";
    }
    return "4 rename";
}

// For each operation, a clean run first gives the request log, and PhaseOf turns that log into a
// phase for each request number. The runs with a signal are then labelled from the clean log, not
// from their own, which holds only because prepare() puts back the same starting state each time.
TEST_F(ProcessSweepTest, SignalsAtSampledRequestsLeaveEachSaveOldOrNewAndTheNextRunWorks)
{
    const Entries olderBackup = {{QStringLiteral("Documents/a.dat"), "backup a"},
                                 {QStringLiteral("Documents/sub/c.dat"), "del"},
                                 {QStringLiteral("Documents/gone.dat"), "backup gone"}};
    // In a backup "del" stands for a file that was absent, so the restore has to delete
    // Documents/sub/c.dat. The starting state holds that file as "stale c", which makes the
    // deletion visible.
    const Entries restorable = {{QStringLiteral("Documents/a.dat"), "restored a"},
                                {QStringLiteral("Documents/sub/c.dat"), "del"},
                                {QStringLiteral("Documents/gone.dat"), "restored gone"}};
    const Files oldState = {
        {"Documents/a.dat", m_oldA}, {"Documents/sub/c.dat", "stale c"}, {"Documents/gone.dat", "old gone"}};
    const SignalCase cases[] = {
        {"install",
         "--install",
         savetext::InstallDone,
         SaveOperation::Install,
         oldState,
         olderBackup,
         {{"Documents/a.dat", m_newA}, {"Documents/sub/c.dat", "new c"}, {"Documents/gone.dat", std::nullopt}},
         std::nullopt},
        {"backup",
         "--backup",
         savetext::BackupDone,
         SaveOperation::Backup,
         oldState,
         olderBackup,
         oldState,
         Entries{{QStringLiteral("Documents/a.dat"), QByteArray::fromStdString(m_oldA)},
                 {QStringLiteral("Documents/sub/c.dat"), "stale c"},
                 {QStringLiteral("Documents/gone.dat"), "old gone"}}},
        {"restore",
         "--restore",
         savetext::RestoreDone,
         SaveOperation::Restore,
         oldState,
         restorable,
         {{"Documents/a.dat", "restored a"},
          {"Documents/sub/c.dat", std::nullopt},
          {"Documents/gone.dat", "restored gone"}},
         std::nullopt},
    };
    // phase -> signal -> {runs, completed, interrupted}
    std::map<std::string, std::map<std::string, std::array<int, 3>>> table;
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepare = [&] {
            PutContainer(c.before);
            PutBackup(c.backupBefore);
        };
        // The backup is compared by its files alone, as a new archive may also carry folder
        // entries. For install and restore backupAfter is empty, and only the container decides.
        const auto isNew = [&] {
            return ContainerIs(c.after) && (!c.backupAfter || BackupFiles() == FilesOf(*c.backupAfter));
        };
        // Stricter than isNew: the backup must still have the same entries as the one put there,
        // folder entries included.
        const auto isOld = [&] { return ContainerIs(c.before) && Backup() == c.backupBefore; };
        prepare();
        std::size_t mark = emu.logMark();
        const Ended clean = Run(m_copy, {c.argument, "--yes"});
        ASSERT_EQ(clean.exitCode, 0) << clean.out;
        ASSERT_TRUE(isNew());
        const std::vector<EmulatorLogRecord> records = emu.requestRecordsSince(mark);
        const int requests = static_cast<int>(records.size());
        std::set<int> points;
        // Every third request, and below that every request of the rename phase; the set drops the
        // doubles. With 20 requests and the rename phase from 15 on, this gives 1, 4, 7, 10, 13,
        // 16 and 19, and the next loop adds 15, 17, 18 and 20, so 11 points.
        for (int n = 1; n <= requests; n += 3) {
            points.insert(n);
        }
        for (int n = 1; n <= requests; ++n) {
            if (PhaseOf(records, n) == "4 rename") {
                points.insert(n); // every request of the rename phase
            }
        }
        std::cout << c.name << ": " << requests << " requests in a clean run, " << points.size() << " sampled"
                  << std::endl;
        for (const int sig : {SIGTERM, SIGINT}) {
            const std::string signalName = sig == SIGTERM ? "SIGTERM" : "SIGINT";
            for (const int n : points) {
                const std::string phase = PhaseOf(records, n);
                SCOPED_TRACE(signalName + " at request " + std::to_string(n) + " (" + phase + ")");
                prepare();
                mark = emu.logMark();
                Child child;
                ASSERT_NO_FATAL_FAILURE(SpawnStalledAt(n, mark, m_copy, {c.argument, "--yes"}, child));
                // Sent while request n is still unanswered. If the stall were cleared first, the
                // run could be several requests further on before the signal reached it, and the
                // point would no longer be the one that phase names.
                kill(child.pid, sig);
                ASSERT_TRUE(emu.ok("faults-clear " + emu.udid())); // the request in flight gets its answer
                const Ended ended = Wait(child);
                auto& row = table[phase][signalName];
                ++row[0];
                // Success after a signal is allowed, as the run may be past the point where it can
                // stop, but then the whole work must be done. The exit code, the text and the
                // files have to agree.
                if (ended.exitCode == 0) {
                    ++row[1];
                    EXPECT_TRUE(Contains(ended.out, c.done)) << ended.out;
                    EXPECT_TRUE(isNew()) << "success reported, but not everything was done";
                } else {
                    EXPECT_FALSE(Contains(ended.out, QStringLiteral("成功"))) << ended.out;
                    EXPECT_TRUE(isOld()) << "a stopped run changed the save or the backup";
                    // Counted, not demanded: a run that failed with nothing changed and another
                    // text adds to the runs only, so the last two numbers of a row may add up to
                    // less than the first.
                    if (Contains(ended.out, InterruptedText(c.operation))) {
                        ++row[2];
                    }
                    EXPECT_NE(phase, "4 rename") << "a stop inside the rename phase finishes it: " << ended.out;
                }
                EXPECT_TRUE(NothingOfTheOperationsLeft());
                // The next run starts from whatever the stopped one left, without prepare(). Its
                // result can be checked with isNew in both cases, because each of the three
                // operations done twice ends in the same state as done once.
                const Ended next = Run(m_copy, {c.argument, "--yes"});
                EXPECT_EQ(next.exitCode, 0) << next.out;
                EXPECT_TRUE(isNew());
                // The EXPECTs above let a point report everything it found; the sweep then ends at
                // the first point that failed.
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
    for (const auto& [phase, bySignal] : table) {
        for (const auto& [signalName, row] : bySignal) {
            std::cout << "signal sweep: " << phase << ", " << signalName << ": " << row[0] << " runs, " << row[1]
                      << " completed, " << row[2] << " interrupted with nothing changed" << std::endl;
        }
    }
}

// A signal in the middle of one long file (6 MiB, the link throttled so that it takes a few seconds): the transfer
// ends at its next request, not at the file's end; the run says it was interrupted and exits non-zero, the container
// and the backup are as they were, nothing of the run is left, and the next run works.
TEST_F(ProcessSweepTest, ASignalDuringOneLongFileStopsTheTransferAtItsNextRequest)
{
    // 6291456 bytes that do not compress, so the archive that the restore reads is as long as the
    // file itself and keeps the link busy for about as long.
    const std::string big = Noise(6 * 1024 * 1024, 7);
    const std::string copy = Pack("big", kGame, {{"Documents/big.dat", big}, {"Documents/a.dat", "new a"}});
    const Entries backup = {{QStringLiteral("Documents/big.dat"), QByteArray::fromStdString(big)},
                            {QStringLiteral("Documents/a.dat"), "backed up a"}};
    struct Case
    {
        const char* name;
        const char* argument;
        SaveOperation operation;
        const char* request; // the requests that carry the long file
        std::string path;    // a part of their path
        Files before;
    };
    // Each operation moves the long file under another name. The install writes it to a temporary
    // name in the container, the backup reads the save file itself, and the restore reads the
    // backup, which is named after the game. Only the backup case starts with the long file in the
    // container; the others start with a short old one, so any replacement would show.
    const Case cases[] = {
        {"install",
         "--install",
         SaveOperation::Install,
         "FileWrite",
         "/.corvane-",
         {{"Documents/big.dat", "old big"}, {"Documents/a.dat", "old a"}}},
        {"backup",
         "--backup",
         SaveOperation::Backup,
         "FileRead",
         "Documents/big.dat",
         {{"Documents/big.dat", big}, {"Documents/a.dat", "old a"}}},
        {"restore",
         "--restore",
         SaveOperation::Restore,
         "FileRead",
         kGame.toStdString(),
         {{"Documents/big.dat", "old big"}, {"Documents/a.dat", "old a"}}},
    };
    // The journal and its commit copy are left out because their names can match the path too, and
    // they are not part of the long file.
    const auto carries = [](const Case& c, const EmulatorLogRecord& r) {
        return r.operation == c.request && r.path.find(c.path) != std::string::npos &&
               r.path.find("journal") == std::string::npos && r.path.find("commit") == std::string::npos;
    };
    int runs = 0;
    for (const Case& c : cases) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(sig));
            PutContainer(c.before);
            PutBackup(backup);
            ASSERT_TRUE(emu.ok("link-throttle " + emu.udid() + " 3000000")); // about 2 s for the file
            const std::size_t mark = emu.logMark();
            const Child child = Spawn(copy, {c.argument, "--yes"});
            const auto limit = std::chrono::steady_clock::now() + 60s;
            bool reached = false;
            // The signal has to fall inside the transfer, so the log is polled every 2 ms until
            // the first request that carries the file appears.
            while (!reached && !Exited(child) && std::chrono::steady_clock::now() < limit) {
                for (const EmulatorLogRecord& r : emu.requestRecordsSince(mark)) {
                    reached = reached || carries(c, r);
                }
                if (!reached) {
                    std::this_thread::sleep_for(2ms);
                }
            }
            ASSERT_TRUE(reached) << "the run never began the long file";
            const auto sent = std::chrono::steady_clock::now();
            kill(child.pid, sig);
            const Ended ended = Wait(child);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
            // Taken off only after the run has ended, since the stop has to be shown on the slow
            // link; the next run then goes at full speed.
            ASSERT_TRUE(emu.ok("link-throttle " + emu.udid() + " off"));
            ++runs;
            int carried = 0;
            for (const EmulatorLogRecord& r : emu.requestRecordsSince(mark)) {
                // Counts from the start of the run, so the requests before the signal are in it.
                // The loop above saw at least one, which leaves room for two more under the limit
                // of 3.
                carried += carries(c, r) ? 1 : 0;
            }
            // Exactly 1: a copy killed by the signal instead of stopping by itself would show -1.
            EXPECT_EQ(ended.exitCode, 1) << ended.out;
            EXPECT_TRUE(Contains(ended.out, InterruptedText(c.operation))) << ended.out;
            EXPECT_LE(carried, 3) << "the transfer went on after the signal (the whole file takes 6 requests)";
            EXPECT_TRUE(ContainerIs(c.before)) << "a stopped run changed the save";
            EXPECT_EQ(Backup(), backup) << "a stopped run changed the backup";
            EXPECT_TRUE(NothingOfTheOperationsLeft());
            std::cout << "long file: " << c.name << ", signal " << sig << ": " << carried
                      << " requests of the file carried, ended " << took.count() << " ms after the signal" << std::endl;
            const Ended next = Run(copy, {c.argument, "--yes"});
            EXPECT_EQ(next.exitCode, 0) << next.out;
            if (HasFailure()) {
                return;
            }
        }
    }
    std::cout << "long file: " << runs << " runs" << std::endl;
}

// The device gone at each request of the rename phase (it vanishes with the request carried out and unanswered):
// the run fails truthfully, the journal left on the device names what is unfinished, and the next run finishes it.
TEST_F(ProcessSweepTest, TheDeviceGoneAtEachRequestOfTheRenamePhaseIsFinishedByTheNextRun)
{
    // Together with after, this makes one install do all three kinds of change: it replaces a.dat,
    // creates sub/c.dat and deletes gone.dat.
    const Files before = {{"Documents/a.dat", m_oldA}, {"Documents/gone.dat", "old gone"}};
    const Files after = {
        {"Documents/a.dat", m_newA}, {"Documents/sub/c.dat", "new c"}, {"Documents/gone.dat", std::nullopt}};
    const Entries backup = {{QStringLiteral("Documents/a.dat"), "backup a"},
                            {QStringLiteral("Documents/sub/c.dat"), "del"},
                            {QStringLiteral("Documents/gone.dat"), "backup gone"}};
    // The two settings of the emulator's rename can lead to different requests, so each has its
    // own clean run, and the request numbers of one are never used for the other.
    for (const char* replace : {"on", "off"}) {
        SCOPED_TRACE(std::string("rename-replace ") + replace);
        ASSERT_TRUE(emu.ok("rename-replace " + emu.udid() + " " + replace));
        PutContainer(before);
        PutBackup(backup);
        std::size_t mark = emu.logMark();
        ASSERT_EQ(Run(m_copy, {"--install", "--yes"}).exitCode, 0);
        const std::vector<EmulatorLogRecord> records = emu.requestRecordsSince(mark);
        int runs = 0;
        int finishedByNext = 0;
        for (int n = 1; n <= static_cast<int>(records.size()); ++n) {
            if (PhaseOf(records, n) != "4 rename") {
                continue;
            }
            // Request numbers start at 1 and the vector at 0, so request n is records[n - 1].
            SCOPED_TRACE("gone at request " + std::to_string(n) + ": " +
                         records[static_cast<std::size_t>(n - 1)].operation + " " +
                         records[static_cast<std::size_t>(n - 1)].path);
            PutContainer(before);
            PutBackup(backup);
            mark = emu.logMark();
            Child child;
            ASSERT_NO_FATAL_FAILURE(SpawnStalledAt(n, mark, m_copy, {"--install", "--yes"}, child));
            // Detached while the answer to request n is still held back, so the copy cannot know
            // whether that request was carried out.
            ASSERT_TRUE(emu.ok("detach " + emu.udid()));
            const Ended ended = Wait(child);
            ASSERT_TRUE(emu.ok("faults-clear " + emu.udid()));
            ++runs;
            // Read from the emulator's folder on the host, which works while the device is
            // detached. It must be read before the next run, which settles the journal and removes
            // it.
            const bool committed = fs::exists(Container() / ContainerJournalPlace(false).commit);
            if (ended.exitCode == 0) {
                // Gone only after the commit copy was dropped: the save is whole and new (what is left of the
                // first copy names nothing that exists any more).
                EXPECT_TRUE(Contains(ended.out, savetext::InstallDone)) << ended.out;
                EXPECT_TRUE(ContainerIs(after));
                EXPECT_FALSE(committed);
            } else {
                EXPECT_FALSE(Contains(ended.out, QStringLiteral("成功"))) << ended.out;
            }
            // Only a commit copy may explain a container that is partly old and partly new.
            // Without one, no later run would know that something is unfinished, so the save has
            // to be whole already.
            if (!committed) {
                EXPECT_TRUE(ContainerIs(before) || ContainerIs(after)) << "mixed without a journal";
            }
            ASSERT_TRUE(emu.ok("attach " + emu.udid()));
            const Ended next = Run(m_copy, {"--install", "--yes", "--wait", "30"});
            EXPECT_EQ(next.exitCode, 0) << next.out;
            EXPECT_TRUE(ContainerIs(after));
            EXPECT_TRUE(NothingOfTheOperationsLeft());
            finishedByNext += committed ? 1 : 0;
            if (HasFailure()) {
                return;
            }
        }
        // Guards the sweep itself: if PhaseOf found no rename phase, the loop would skip every
        // request and the test would pass without having tried anything.
        EXPECT_GT(runs, 3);
        std::cout << "device gone in the rename phase, rename-replace " << replace << ": " << runs << " runs, "
                  << finishedByNext << " left a committed journal that the next run finished" << std::endl;
    }
}

// The emulator process killed at each request of the rename phase (the request carried out, its answer never sent),
// then started again on the same data folder, as a phone that loses power and boots again. The run fails truthfully
// (or, killed only after its commit copy was dropped, reports the success it had). The next run, a backup, settles
// the journal before it reads the container: the save is then entirely old (nothing committed) or entirely new, and
// the backup holds exactly that; nothing of the runs is left.
TEST_F(ProcessSweepTest, TheEmulatorKilledAtEachRequestOfTheRenamePhaseIsFinishedAfterItsRestart)
{
    const Files before = {{"Documents/a.dat", m_oldA}, {"Documents/gone.dat", "old gone"}};
    const Files after = {
        {"Documents/a.dat", m_newA}, {"Documents/sub/c.dat", "new c"}, {"Documents/gone.dat", std::nullopt}};
    const Entries backup = {{QStringLiteral("Documents/a.dat"), "backup a"},
                            {QStringLiteral("Documents/sub/c.dat"), "del"},
                            {QStringLiteral("Documents/gone.dat"), "backup gone"}};
    // The backup made of a container that is entirely old or entirely new.
    const auto backupOf = [](const Files& files) {
        std::map<QString, QByteArray> out;
        for (const char* path : {"Documents/a.dat", "Documents/sub/c.dat", "Documents/gone.dat"}) {
            const auto found = files.find(path);
            const bool present = found != files.end() && found->second.has_value();
            out[QString::fromUtf8(path)] = present ? QByteArray::fromStdString(*found->second) : QByteArray("del");
        }
        return out;
    };
    for (const char* replace : {"on", "off"}) {
        SCOPED_TRACE(std::string("rename-replace ") + replace);
        // Kept as a string because the setting does not outlive the emulator process and is sent
        // again after each restart.
        const std::string mode = "rename-replace " + emu.udid() + " " + replace;
        ASSERT_TRUE(emu.ok(mode));
        PutContainer(before);
        PutBackup(backup);
        std::size_t mark = emu.logMark();
        ASSERT_EQ(Run(m_copy, {"--install", "--yes"}).exitCode, 0);
        const std::vector<EmulatorLogRecord> records = emu.requestRecordsSince(mark);
        int runs = 0;
        int committedRuns = 0;
        int reportedDone = 0;
        for (int n = 1; n <= static_cast<int>(records.size()); ++n) {
            if (PhaseOf(records, n) != "4 rename") {
                continue;
            }
            SCOPED_TRACE("killed at request " + std::to_string(n) + ": " +
                         records[static_cast<std::size_t>(n - 1)].operation + " " +
                         records[static_cast<std::size_t>(n - 1)].path);
            PutContainer(before);
            PutBackup(backup);
            mark = emu.logMark();
            // The request counter of a restarted emulator starts again: the stall is armed from now on.
            Child child;
            ASSERT_NO_FATAL_FAILURE(SpawnStalledAt(n, mark, m_copy, {"--install", "--yes"}, child));
            // Exactly n: the kill must come after request n was carried out and before any further
            // one, or the point would not be the one named in the trace.
            ASSERT_EQ(emu.requestsSince(mark), n) << "the run ended before the request";
            emu.kill();
            // The run is collected while the emulator is still down, so it cannot find the device
            // again and go on.
            const Ended ended = Wait(child);
            // Started again before the container is looked at (its folder is found through the control channel);
            // the start changes nothing in it.
            emu.restart();
            ASSERT_TRUE(emu.ok(mode)) << "the restarted device renames as before";
            ++runs;
            // Committed: the commit copy is there whole (the same text as the first copy); one cut on its way
            // counts for nothing, and the next run removes what the first copy names.
            const auto commitCopy = ReadHostFile(Container() / ContainerJournalPlace(false).commit);
            // The commit copy must be there, hold something and equal the first copy. The other
            // test accepts its mere presence, but here the kill can come between creating the file
            // and filling it.
            const bool committed = commitCopy && !commitCopy->empty() &&
                                   commitCopy == ReadHostFile(Container() / ContainerJournalPlace(false).pending);
            committedRuns += committed ? 1 : 0;
            if (ended.exitCode == 0) {
                ++reportedDone;
                EXPECT_TRUE(Contains(ended.out, savetext::InstallDone)) << ended.out;
                EXPECT_TRUE(ContainerIs(after)) << "success reported, but not everything was done";
                EXPECT_FALSE(committed);
            } else {
                EXPECT_FALSE(Contains(ended.out, QStringLiteral("成功"))) << ended.out;
            }
            if (!committed) {
                EXPECT_TRUE(ContainerIs(before) || ContainerIs(after)) << "mixed without a committed journal";
            }
            // A backup and not another install: an install would write the new files anyway and
            // hide whether the journal was finished. The backup writes no save files of its own,
            // so what the container holds afterwards is the work of the settling alone.
            const Ended next = Run(m_copy, {"--backup", "--yes", "--wait", "30"});
            EXPECT_EQ(next.exitCode, 0) << next.out;
            const bool isNew = ContainerIs(after);
            EXPECT_TRUE(isNew || ContainerIs(before)) << "mixed after the journal was settled";
            if (committed) {
                EXPECT_TRUE(isNew) << "a committed journal is finished, never undone";
            }
            // Shows the order as well: a backup read before the journal was settled would hold the
            // mixed state and match neither version.
            EXPECT_EQ(BackupFiles(), backupOf(isNew ? after : before)) << "the backup is not the settled save";
            EXPECT_TRUE(NothingOfTheOperationsLeft());
            EXPECT_FALSE(fs::exists(Container() / ContainerJournalPlace(false).pending));
            if (HasFailure()) {
                return;
            }
        }
        EXPECT_GT(runs, 3);
        std::cout << "emulator killed in the rename phase, rename-replace " << replace << ": " << runs << " runs, "
                  << committedRuns << " left a committed journal (finished after the restart), " << reportedDone
                  << " reported success (killed after the commit copy was dropped)" << std::endl;
    }
}

// ---- two runs at once ----------------------------------------------------------------------------------------------

struct PairCase
{
    const char* name;
    const char* first;
    const char* second;
    bool secondCopy; // the second run is the other copy of the same game (another save list)
};

// Starts the second run when the first run's request log shows a given phase, for 6 pairs and 4
// phases, so 24 rounds. Which run wins is fixed only for the phases after "connect"; elsewhere the
// checks accept either winner, or both working one after the other.
TEST_F(ProcessSweepTest, TwoRunsOfOneGameAtEachPhaseOfTheFirstOneWorksTheOtherRefuses)
{
    const Entries backup = {{QStringLiteral("Documents/a.dat"), "backup a"},
                            {QStringLiteral("Documents/sub/c.dat"), "del"},
                            {QStringLiteral("Documents/gone.dat"), "backup gone"},
                            {QStringLiteral("Documents/other.dat"), "del"}};
    const Files before = {{"Documents/a.dat", m_oldA}, {"Documents/gone.dat", "old gone"}};
    // Every version a file may have after any of the runs below, alone or one after the other.
    const std::map<std::string, std::set<std::optional<std::string>>> versions = {
        {"Documents/a.dat", {m_oldA, m_newA, "backup a", "second a"}},
        {"Documents/sub/c.dat", {std::nullopt, "new c"}},
        {"Documents/gone.dat", {std::nullopt, "old gone", "backup gone"}},
        {"Documents/other.dat", {std::nullopt, "second other"}},
    };
    const PairCase pairs[] = {
        {"install + install", "--install", "--install", false},
        {"install + backup", "--install", "--backup", false},
        {"backup + backup", "--backup", "--backup", false},
        {"restore + install", "--restore", "--install", false},
        {"backup + restore", "--backup", "--restore", false},
        {"two copies backing up", "--backup", "--backup", true},
    };
    // What the first run's request log shows when it is at a phase.
    const std::pair<const char*, std::function<bool(const EmulatorLogRecord&)>> phases[] = {
        {"connect", [](const EmulatorLogRecord& r) { return r.service == "lockdown"; }},
        {"question", [](const EmulatorLogRecord& r) { return r.service.find("afc") != std::string::npos; }},
        {"transfer",
         [](const EmulatorLogRecord& r) {
             // Only requests for save files count as transfer. The journal is written to the
             // device with the same operations and would otherwise make the phase seem reached too
             // early or too late.
             return (r.operation == "FileWrite" || r.operation == "FileRead") &&
                    r.path.find("journal") == std::string::npos && r.path.find("Documents/") != std::string::npos;
         }},
        {"rename",
         [](const EmulatorLogRecord& r) {
             return r.operation == "FileOpen" && r.path.find("commit") != std::string::npos;
         }},
    };
    int runs = 0;
    for (const PairCase& pair : pairs) {
        for (const auto& [phase, reached] : phases) {
            SCOPED_TRACE(std::string(pair.name) + ", second started at the first's " + phase);
            PutContainer(before);
            PutBackup(backup);
            // From the question on, the first run holds the game: slowed down from its start (every AFC reply
            // waits; the second run's reading of the device asks no AFC), it is still at it when the second asks
            // for the game.
            const bool holding = std::string(phase) != "connect";
            if (holding) {
                ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 200"));
            }
            const std::size_t mark = emu.logMark();
            const Child first = Spawn(m_copy, {pair.first, "--yes"});
            const auto limit = std::chrono::steady_clock::now() + 60s;
            bool there = false;
            while (!there && !Exited(first) && std::chrono::steady_clock::now() < limit) {
                for (const EmulatorLogRecord& r : emu.requestRecordsSince(mark)) {
                    there = there || reached(r);
                }
                if (!there) {
                    std::this_thread::sleep_for(2ms);
                }
            }
            ASSERT_TRUE(there) << "the first run never reached its " << phase;
            // Run blocks until the second copy has ended, and the first one stays slowed down all
            // that time. Lifting the stall before this would let the first finish and give the
            // game free, and the second would then work instead of being refused.
            const Ended second = Run(pair.secondCopy ? m_second : m_copy, {pair.second, "--yes"});
            ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 0"));
            const Ended firstEnded = Wait(first);
            ++runs;
            const bool firstWorked = firstEnded.exitCode == 0;
            const bool secondWorked = second.exitCode == 0;
            const bool firstBusy = Contains(firstEnded.out, savetext::OperationBusy);
            const bool secondBusy = Contains(second.out, savetext::OperationBusy);
            // At least one run must work, and one that did not must have said the busy text and
            // exited with 1. Two refusals, or a failure for any other reason, break the rule.
            EXPECT_TRUE(firstWorked || secondWorked) << firstEnded.out << "\n--\n" << second.out;
            EXPECT_TRUE(firstWorked || (firstBusy && firstEnded.exitCode == 1)) << firstEnded.out;
            EXPECT_TRUE(secondWorked || (secondBusy && second.exitCode == 1)) << second.out;
            if (holding) {
                EXPECT_TRUE(firstWorked) << firstEnded.out;
                EXPECT_TRUE(secondBusy) << "the second ran while the first held the game: " << second.out;
            }
            for (const Ended* run : {&firstEnded, &second}) {
                // Success text and exit code 0 must come together or not at all, for both runs.
                EXPECT_EQ(run->exitCode == 0, Contains(run->out, QStringLiteral("成功"))) << run->out;
            }
            for (const auto& [path, allowed] : versions) {
                // The set holds every complete version a file may have, nullopt standing for
                // absent, so a count of 0 means content that no run could have written whole.
                EXPECT_EQ(allowed.count(Get(path)), 1u) << path << " is torn";
            }
            const auto now = Backup();
            ASSERT_TRUE(now);
            ASSERT_FALSE(now->empty());
            // ReadEntries reports a file it cannot read as an archive through an entry with this
            // name, so the check comes before the entries are taken as save files.
            EXPECT_NE(now->front().first, QStringLiteral("<not an archive>")) << "the backup is damaged";
            for (const auto& [path, content] : FilesOf(*now)) {
                const auto allowed = versions.find(path.toStdString());
                ASSERT_NE(allowed, versions.end()) << path.toStdString();
                // Turns the archive's mark for an absent file into nullopt, so that the backup can
                // be checked against the same table as the container.
                const std::optional<std::string> value =
                    content == "del" ? std::nullopt : std::optional<std::string>(content.toStdString());
                EXPECT_EQ(allowed->second.count(value), 1u) << path.toStdString() << " is torn in the backup";
            }
            // When only the first worked, the save and the backup are exactly what it makes.
            if (firstWorked && !secondWorked && std::string(pair.first) == "--install") {
                EXPECT_EQ(Get("Documents/a.dat"), m_newA);
                EXPECT_EQ(Backup(), backup) << "the refused run changed the backup";
            }
            if (firstWorked && !secondWorked && std::string(pair.first) == "--backup") {
                EXPECT_EQ(ContainerIs(before), true) << "the refused run changed the save";
            }
            EXPECT_TRUE(NothingOfTheOperationsLeft());
            std::cout << "concurrency sweep: " << pair.name << ", second at the first's " << phase << ": first "
                      << (firstWorked ? "worked"
                          : firstBusy ? "refused (busy)"
                                      : "failed")
                      << ", second "
                      << (secondWorked ? "worked"
                          : secondBusy ? "refused (busy)"
                                       : "failed")
                      << std::endl;
            if (HasFailure()) {
                return;
            }
        }
    }
    std::cout << "concurrency sweep: " << runs << " pairs of runs" << std::endl;
}

// The counterpart of the test above: the refusal is tied to the game and not to the phone, so two
// games must not block each other.
TEST_F(ProcessSweepTest, DifferentGamesOnOnePhoneWorkSideBySide)
{
    PutContainer({{"Documents/a.dat", m_oldA}});
    PutBackup(Entries{{QStringLiteral("Documents/a.dat"), "backup a"},
                      {QStringLiteral("Documents/sub/c.dat"), "del"},
                      {QStringLiteral("Documents/gone.dat"), "del"}});
    WriteHostFile(Container(kOtherGame) / "Documents/o.dat", "other old");
    ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 20")); // long enough for the two to overlap
    const Child first = Spawn(m_copy, {"--install", "--yes"});
    // Both copies are started before either is waited for; with Run in place of Spawn they would
    // work one after the other and prove nothing.
    const Child second = Spawn(m_other, {"--install", "--yes"});
    const Ended one = Wait(first);
    const Ended two = Wait(second);
    ASSERT_TRUE(emu.ok("afc-stall " + emu.udid() + " 0"));
    // A refused run would exit with 1, so two zeros show that neither was turned away, and the two
    // files below show that each wrote to its own container.
    EXPECT_EQ(one.exitCode, 0) << one.out;
    EXPECT_EQ(two.exitCode, 0) << two.out;
    EXPECT_EQ(Get("Documents/a.dat"), m_newA);
    EXPECT_EQ(ReadHostFile(Container(kOtherGame) / "Documents/o.dat"), "other new");
}

} // namespace
