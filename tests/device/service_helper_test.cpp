// The device service check: on this platform the service is the usbmuxd daemon, running when its socket answers.
#include "device/CServiceHelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/EmulatorProcess.h"

namespace {

// Points libusbmuxd at another socket for one test and restores the environment afterwards.
class SocketAddress
{
public:
    explicit SocketAddress(const std::string& address)
    {
        if (const char* previous = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
            m_previous = previous;
        }
        setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
    }
    ~SocketAddress()
    {
        if (m_previous) {
            setenv("USBMUXD_SOCKET_ADDRESS", m_previous->c_str(), 1);
        } else {
            unsetenv("USBMUXD_SOCKET_ADDRESS");
        }
    }

private:
    std::optional<std::string> m_previous;
};

TEST(ServiceHelperTest, NoDaemonBehindTheSocketMeansNotRunningAndNothingIsStarted)
{
    SocketAddress address("UNIX:/nonexistent-corvane-dir/usbmuxd.sock");
    CServiceHelper helper;
    EXPECT_FALSE(helper.QueryRunning(kAppleMobileDeviceService));
    EXPECT_FALSE(helper.StartAndWait(kAppleMobileDeviceService));
    EXPECT_FALSE(helper.QueryRunning(kAppleMobileDeviceService));
}

TEST(ServiceHelperTest, AnsweringSocketMeansRunning)
{
    corvane::test::EmulatorProcess emu;
    CServiceHelper helper;
    EXPECT_TRUE(helper.QueryRunning(kAppleMobileDeviceService));
    // Only the one service exists on this platform.
    EXPECT_FALSE(helper.QueryRunning(QStringLiteral("Some Other Service")));
    EXPECT_FALSE(helper.QueryRunning(QString()));
    // A running service is never started again.
    EXPECT_FALSE(helper.StartAndWait(kAppleMobileDeviceService));
    emu.stop();
    EXPECT_FALSE(helper.QueryRunning(kAppleMobileDeviceService));
}

} // namespace
