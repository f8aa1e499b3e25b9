// One emulator with the game installed and the device monitor connected to its device, for one test.
#pragma once

#include "OpsTestSupport.h"

#include "device/DeviceMonitor.h"
#include "tests/support/EmulatorProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

namespace opstest {

class OpsEmulatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu.ok("install " + emu.udid() + " " + kGame.toStdString() + " name=Game"));
        // The same tests run once against a device whose rename does not replace an existing file.
        if (const char* replace = std::getenv("CORVANE_TEST_RENAME_REPLACE"); replace != nullptr && *replace != '\0') {
            ASSERT_TRUE(emu.ok("rename-replace " + emu.udid() + " " + replace));
        }
        ASSERT_TRUE(StartDeviceMonitor(nullptr, nullptr));
        ASSERT_TRUE(WaitReady());
    }
    void TearDown() override { StopDeviceMonitor(); }

    // Polls until the device is ready (sessions run in TLS; sanitizer builds are slow).
    static bool WaitReady(bool ready = true, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (IsDeviceReady() != ready && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return IsDeviceReady() == ready;
    }

    std::filesystem::path Container() const { return emu.containerDir(kGame.toStdString()); }
    std::filesystem::path BackupFile() const { return emu.mediaDir() / kGame.toStdString(); }
    std::string Udid() const { return emu.udid(); }

    void Put(const std::string& relative, const std::string& content)
    {
        WriteHostFile(Container() / relative, content);
    }
    std::optional<std::string> Get(const std::string& relative) const { return ReadHostFile(Container() / relative); }

    // The request log's length now, to look at what came after.
    std::size_t LogMark() const { return emu.log().size(); }

    // The AFC operations the device received since the mark, in order (the emulator's fault counters count them).
    std::vector<corvane::test::EmulatorLogRecord> AfcRecordsSince(std::size_t mark) const
    {
        static const std::set<std::string> kOperations = {"ReadDir",
                                                          "GetFileInfo",
                                                          "GetDevInfo",
                                                          "MakeDir",
                                                          "RemovePath",
                                                          "RemovePathAndContents",
                                                          "RenamePath",
                                                          "Truncate",
                                                          "SetFileModTime",
                                                          "FileOpen",
                                                          "FileRead",
                                                          "FileWrite",
                                                          "FileSeek",
                                                          "FileTell",
                                                          "FileSetSize",
                                                          "FileLock",
                                                          "FileClose"};
        const auto records = emu.log();
        std::vector<corvane::test::EmulatorLogRecord> afc;
        for (std::size_t i = mark; i < records.size(); ++i) {
            if (kOperations.count(records[i].operation) > 0) {
                afc.push_back(records[i]);
            }
        }
        return afc;
    }
    int AfcOperationsSince(std::size_t mark) const { return static_cast<int>(AfcRecordsSince(mark).size()); }
    // True when a container was vended since the mark.
    bool ContainerOpenedSince(std::size_t mark) const
    {
        const auto records = emu.log();
        for (std::size_t i = mark; i < records.size(); ++i) {
            if (records[i].operation == "VendContainer") {
                return true;
            }
        }
        return false;
    }

    corvane::test::EmulatorProcess emu;
};

} // namespace opstest
