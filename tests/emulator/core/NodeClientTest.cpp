// The independent client (appium-ios-device, run by node) against the emulator: device list, values,
// apps, a vended container written, read back and deleted over AFC, a store app's container refused and its
// Documents folder vended and confined, and the media area; a passcode-locked device refuses house_arrest.
#include "tests/support/EmulatorProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <filesystem>

using corvane::test::EmulatorProcess;
using corvane::test::RunProcess;

namespace {

TEST(NodeClient, AppiumIosDeviceWorksEndToEnd)
{
    const std::filesystem::path dir = CORVANE_NODE_CLIENT_DIR;
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/appium-ios-device"))
        << "the npm packages are missing: run scripts/setup-node.sh";
    EmulatorProcess emu;
    ASSERT_TRUE(emu.ok("name " + emu.udid() + " \"Node Check\""));
    ASSERT_TRUE(emu.ok("install " + emu.udid() + " com.example.shop name=Shop signing=store sharing=on"));
    const auto result =
        RunProcess({"node", (dir / "client.js").string(), emu.udid(), "com.example.game", "com.example.shop"},
                   std::chrono::seconds(120));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* expected : {"\"productVersion\":\"14.8\"",
                                 "\"deviceName\":\"Node Check\"",
                                 "\"userApps\":[\"com.example.game\",\"com.example.shop\"]",
                                 "\"storeContainerError\":\"Failed to vend into the application container. Error: "
                                 "InstallationLookupFailed\"",
                                 "\"storeDocuments\":[\".\",\"..\",\"shared.dat\"]",
                                 "\"systemApps\":[\"com.apple.mobilesafari\"]",
                                 "\"displayName\":\"Example Game\"",
                                 "InstallationLookupFailed",
                                 "\"DCIM\""}) {
        EXPECT_NE(result.out.find(expected), std::string::npos) << expected << " not in " << result.out;
    }
    // The client went through a TLS session and its file is gone from the container again.
    EXPECT_TRUE(emu.logContains("lockdown", "StartSession", "", "OK"));
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.mobile.house_arrest", "OK"));
    EXPECT_FALSE(std::filesystem::exists(emu.containerDir("com.example.game") / "Documents/node-check"));
    EXPECT_TRUE(std::filesystem::is_directory(emu.containerDir("com.example.game") / "Documents"));
    EXPECT_TRUE(emu.logContains("com.apple.mobile.house_arrest", "VendDocuments", "com.example.shop", "Complete"));
    EXPECT_FALSE(std::filesystem::exists(emu.containerDir("com.example.shop") / "Documents/shared.dat"));
}

TEST(NodeClient, LockedDeviceRefusesHouseArrestToAnotherClientToo)
{
    const std::filesystem::path dir = CORVANE_NODE_CLIENT_DIR;
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/appium-ios-device"))
        << "the npm packages are missing: run scripts/setup-node.sh";
    EmulatorProcess emu;
    ASSERT_TRUE(emu.ok("passcode " + emu.udid() + " on refuse-start"));
    const auto result =
        RunProcess({"node", (dir / "client.js").string(), emu.udid(), "--locked"}, std::chrono::seconds(120));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("PasswordProtected"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"DCIM\""), std::string::npos) << result.out;
    EXPECT_TRUE(emu.logContains("lockdown", "StartService", "com.apple.mobile.house_arrest"));
}

} // namespace
