// A device that stops answering at any request. The link is stalled (stall-at) at each request of a clean run in
// turn - lockdown requests, service starts, house_arrest, every AFC request of each operation, and every request
// of the monitor's reading of a newly attached device - with a short call deadline. In every run: the call ends at
// its deadline and the operation within two, the text says the device did not respond and never reads like a
// success, every file in the container and the device backup is old or new, and once the link moves again the
// next run does the whole job. The monitor's stop returns while its reading waits on a stalled link.
#include "SweepFixture.h"

#include "device/DeviceMonitor.h"
#include "device/imd/ImdTesting.h"
#include "ops/SaveTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

using namespace opstest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Short, yet far above the time a device that does answer takes for any one request, also in a sanitizer build.
constexpr auto kDeadline = 2s;
// A run that has not ended this long after the stall counts as hung: two deadlines and room for a slow build.
constexpr auto kHungAfter = 2 * kDeadline + 8s;

const QString kNoResponse = QStringLiteral("设备没有响应");

std::int64_t Ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The request indices to stall at: every one of the first ones (connection, session, service starts, the first
// files), then a sample of the long tail of transfers that look alike, and the last ones.
std::vector<int> StallPoints(int count)
{
    constexpr int kEvery = 24;
    constexpr int kTail = 8;
    std::vector<int> points;
    for (int n = 1; n <= std::min(count, kEvery); ++n) {
        points.push_back(n);
    }
    if (count > kEvery) {
        const int step = std::max(1, (count - kEvery) / kTail);
        for (int n = kEvery + step; n < count - 1; n += step) {
            points.push_back(n);
        }
        for (int n = std::max(kEvery + 1, count - 1); n <= count; ++n) {
            points.push_back(n);
        }
    }
    return points;
}

class StallSweepTest : public SweepTest
{
protected:
    // Requests on the device's link since mark: what stall-at counts.
    int RequestsSince(std::size_t mark) const { return emu.requestsSince(mark, Udid()); }
    // The nth of them (1 = the first), or an empty record when there were fewer.
    corvane::test::EmulatorLogRecord NthRequestSince(std::size_t mark, int nth) const
    {
        const auto records = emu.requestRecordsSince(mark, Udid());
        return nth >= 1 && nth <= static_cast<int>(records.size()) ? records[static_cast<std::size_t>(nth - 1)]
                                                                   : corvane::test::EmulatorLogRecord{};
    }

    // Waits for done while watching the log for the moment the nth request arrived; the time from then to done.
    // false when it did not end within kHungAfter of the stall (or of the start, when the stall never came).
    bool WaitForEnd(const std::atomic<bool>& done, std::size_t mark, int nth, Clock::duration& afterStall)
    {
        const auto start = Clock::now();
        std::optional<Clock::time_point> stalledAt;
        while (!done) {
            const auto now = Clock::now();
            if (!stalledAt && RequestsSince(mark) >= nth) {
                stalledAt = now;
            }
            if (now - stalledAt.value_or(start) > kHungAfter) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        afterStall = Clock::now() - stalledAt.value_or(start);
        return true;
    }

    // Phase of a request, for the report: the service and, for lockdown, the request.
    static std::string Phase(const corvane::test::EmulatorLogRecord& record)
    {
        if (record.service == "lockdown") {
            return "lockdown " + record.operation;
        }
        return record.service;
    }
};

TEST_F(StallSweepTest, StallAtEveryRequestOfEachOperationEndsItTruthfullyAndHarmsNothing)
{
    const imd::ScopedCallDeadline deadline(kDeadline);
    int runs = 0;
    for (const Scenario& s : Scenarios(false)) {
        SCOPED_TRACE(s.name);
        auto host = MakeHost(MakeArchive(s.save));
        const std::size_t mark = CleanRun(s, host.get());
        ASSERT_FALSE(HasFailure());
        const int requests = RequestsSince(mark);
        ASSERT_GT(requests, 10);
        std::cout << s.name << ": " << requests << " requests in a clean run" << std::endl;
        std::map<std::string, std::int64_t> longest; // phase -> ms from the stall to the end
        for (const int n : StallPoints(requests)) {
            SCOPED_TRACE("stall at request " + std::to_string(n) + " of " + std::to_string(requests));
            Prepare(s);
            const std::size_t runMark = LogMark();
            ASSERT_TRUE(emu.ok("stall-at " + Udid() + " " + std::to_string(n)));
            std::atomic<bool> done{false};
            OperationResult result = OperationResult::Succeeded;
            ScriptedUi ui;
            std::thread worker([&] {
                result = s.run(host.get(), ui);
                done = true;
            });
            Clock::duration took{};
            const bool ended = WaitForEnd(done, runMark, n, took);
            ASSERT_TRUE(emu.ok("faults-clear " + Udid())); // the link moves again
            worker.join();
            ++runs;
            ASSERT_TRUE(ended) << "the operation did not end after the stall";
            const corvane::test::EmulatorLogRecord stalled = NthRequestSince(runMark, n);
            const std::string phase = stalled.service.empty() ? "(the run ended before the stall)" : Phase(stalled);
            longest[phase] = std::max(longest[phase], Ms(took));
            EXPECT_LE(took, 2 * kDeadline + 4s) << phase;
            if (result != OperationResult::Succeeded) {
                EXPECT_TRUE(ui.Text().contains(kNoResponse)) << phase << ": " << ui.Text().toStdString();
            }
            CheckOldOrNew(s, result, ui, false);
            ASSERT_TRUE(IsDeviceReady()) << "a stalled link leaves the device attached";
            CheckNextRunWorks(s, host.get());
            if (HasFailure()) {
                return; // one broken stall point is enough to read
            }
        }
        for (const auto& [phase, ms] : longest) {
            std::cout << s.name << ": longest end after a stall in " << phase << ": " << ms << " ms" << std::endl;
        }
    }
    std::cout << "stall sweep: " << runs << " stalled runs" << std::endl;
    RecordProperty("stall_runs", runs);
}

// Backup sends its archive to the media area while it reads the container, over a connection of its own. The
// media connection cut, and the link stalled, at a write of the archive in the middle of the reading: the backup
// fails with its text, the old backup stays, and nothing of the run is left once the device answers.
TEST_F(StallSweepTest, MediaConnectionCutOrStalledInTheMiddleOfTheStreamedArchive)
{
    const imd::ScopedCallDeadline deadline(kDeadline);
    const Scenario s = Scenarios(true)[1]; // a file of 2 MiB, then two more paths
    ASSERT_EQ(s.run, &BackupSave);
    auto host = MakeHost(MakeArchive(s.save));
    const std::size_t mark = CleanRun(s, host.get());
    ASSERT_FALSE(HasFailure());
    // The first write of the archive's file, counted as afc-drop counts (AFC operations) and as stall-at does
    // (requests); the container is still read after it.
    const auto isArchiveWrite = [](const corvane::test::EmulatorLogRecord& r) {
        return r.service == "com.apple.afc" && r.operation == "FileWrite" && r.path.rfind("/.corvane-", 0) == 0 &&
               r.path.find(".journal") == std::string::npos && r.path.find(".commit") == std::string::npos;
    };
    const auto afc = AfcRecordsSince(mark);
    const auto firstWrite = std::find_if(afc.begin(), afc.end(), isArchiveWrite);
    ASSERT_NE(firstWrite, afc.end());
    const int afcIndex = static_cast<int>(firstWrite - afc.begin()) + 1;
    EXPECT_TRUE(std::any_of(firstWrite, afc.end(), [](const corvane::test::EmulatorLogRecord& r) {
        return r.service != "com.apple.afc" && r.operation == "FileRead";
    })) << "the archive went out only after the container was read";
    const auto requests = emu.requestRecordsSince(mark, Udid());
    const int requestIndex =
        static_cast<int>(std::find_if(requests.begin(), requests.end(), isArchiveWrite) - requests.begin()) + 1;
    ASSERT_LE(requestIndex, static_cast<int>(requests.size()));

    // Cut: the device still answers on a new connection, so the run takes its journal and file away at once.
    Prepare(s);
    ASSERT_TRUE(emu.ok("afc-drop " + Udid() + " " + std::to_string(afcIndex)));
    ScriptedUi cut;
    EXPECT_EQ(s.run(host.get(), cut), OperationResult::Failed);
    ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
    EXPECT_EQ(cut.Text(), FailureText(SaveOperation::Backup, SaveFailure::UploadFailed));
    EXPECT_EQ(ReadHostFile(BackupFile()), m_backupBefore) << "the old backup stays";
    EXPECT_TRUE(TemporaryNames(emu.mediaDir()).empty()) << "the cut run left its names";
    CheckNextRunWorks(s, host.get());

    // Stall: the call ends at its deadline; what the run made in the media area goes with the next run.
    Prepare(s);
    const std::size_t runMark = LogMark();
    ASSERT_TRUE(emu.ok("stall-at " + Udid() + " " + std::to_string(requestIndex)));
    std::atomic<bool> done{false};
    OperationResult result = OperationResult::Succeeded;
    ScriptedUi stalled;
    std::thread worker([&] {
        result = s.run(host.get(), stalled);
        done = true;
    });
    Clock::duration took{};
    const bool ended = WaitForEnd(done, runMark, requestIndex, took);
    ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
    worker.join();
    ASSERT_TRUE(ended) << "the backup did not end after the stall";
    EXPECT_LE(took, 2 * kDeadline + 4s);
    EXPECT_EQ(NthRequestSince(runMark, requestIndex).operation, "FileWrite");
    EXPECT_EQ(result, OperationResult::Failed);
    EXPECT_TRUE(stalled.Text().contains(kNoResponse)) << stalled.Text().toStdString();
    EXPECT_EQ(ReadHostFile(BackupFile()), m_backupBefore) << "the old backup stays";
    CheckNextRunWorks(s, host.get());
}

TEST_F(StallSweepTest, StallAtEveryRequestOfTheMonitorsReadingEndsItAndTheStopReturns)
{
    const imd::ScopedCallDeadline deadline(kDeadline);
    const QString waiting = QStringLiteral("等待设备接入");
    const auto replug = [&](const std::string& fault) {
        EXPECT_TRUE(emu.ok("detach " + Udid()));
        EXPECT_TRUE(WaitReady(false));
        const auto limit = Clock::now() + 30s;
        while (CopyDeviceMonitor().status != waiting && Clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
        }
        if (!fault.empty()) {
            EXPECT_TRUE(emu.ok(fault));
        }
        EXPECT_TRUE(emu.ok("attach " + Udid()));
    };
    // A clean reading of the attached device: its requests.
    std::size_t mark = LogMark();
    replug("");
    ASSERT_TRUE(WaitReady());
    const int requests = RequestsSince(mark);
    ASSERT_GT(requests, 5);
    std::cout << "the monitor's reading: " << requests << " requests" << std::endl;
    std::map<std::string, std::int64_t> longest;
    for (const int n : StallPoints(requests)) {
        SCOPED_TRACE("stall at request " + std::to_string(n) + " of " + std::to_string(requests));
        mark = LogMark();
        replug("stall-at " + Udid() + " " + std::to_string(n));
        // The reading ends (the status line leaves "waiting") within a deadline of the stall.
        std::optional<Clock::time_point> stalledAt;
        const auto start = Clock::now();
        while (CopyDeviceMonitor().status == waiting && Clock::now() - stalledAt.value_or(start) < kHungAfter) {
            if (!stalledAt && RequestsSince(mark) >= n) {
                stalledAt = Clock::now();
            }
            std::this_thread::sleep_for(20ms);
        }
        const auto took = Clock::now() - stalledAt.value_or(start);
        const QString status = CopyDeviceMonitor().status;
        const bool ready = IsDeviceReady();
        ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
        ASSERT_NE(status, waiting) << "the reading did not end after the stall";
        const corvane::test::EmulatorLogRecord stalled = NthRequestSince(mark, n);
        longest[Phase(stalled)] = std::max(longest[Phase(stalled)], Ms(took));
        EXPECT_LE(took, kDeadline + 4s) << Phase(stalled);
        EXPECT_FALSE(ready) << "a device whose reading was cut is not ready: " << Phase(stalled);
        // Plugged in again, it is read in full.
        replug("");
        ASSERT_TRUE(WaitReady());
        if (HasFailure()) {
            return;
        }
    }
    for (const auto& [phase, ms] : longest) {
        std::cout << "monitor: longest end after a stall in " << phase << ": " << ms << " ms" << std::endl;
    }

    // The stop while the reading waits on a stalled link: it returns, without waiting for more than that call.
    mark = LogMark();
    replug("stall-at " + Udid() + " " + std::to_string(std::max(2, requests / 2)));
    const auto limit = Clock::now() + 30s;
    while (RequestsSince(mark) < std::max(2, requests / 2) && Clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    const auto stopping = Clock::now();
    StopDeviceMonitor();
    const auto stopTook = Clock::now() - stopping;
    ASSERT_TRUE(emu.ok("faults-clear " + Udid()));
    std::cout << "the stop returned " << Ms(stopTook) << " ms after it was asked" << std::endl;
    EXPECT_LE(stopTook, kDeadline + 4s);
    ASSERT_TRUE(StartDeviceMonitor(nullptr, nullptr)); // for the fixture's own stop
}

} // namespace
