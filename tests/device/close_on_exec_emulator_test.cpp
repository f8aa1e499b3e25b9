// A program the window starts (a browser, from its link) must not inherit the device connections: with the event
// subscription, a lockdown connection and service connections open, a started child holds no socket but the one
// it was handed.
#include "device/AppleApi.h"
#include "device/imd/ImdCloseOnExec.h"

#include <gtest/gtest.h>

#include "tests/support/EmulatorProcess.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using corvane::test::EmulatorProcess;
using namespace std::chrono_literals;

const AppleApi& Api()
{
    return LibimobiledeviceAppleApi();
}

AppleObject* K(const char* text)
{
    return Api().__CFStringMakeConstantString(text);
}

// The first device the subscription reports, retained.
class FirstArrival
{
public:
    FirstArrival() { EXPECT_EQ(Api().AMDeviceNotificationSubscribe(OnNotification, 0, 0, this, &m_subscription), 0); }
    ~FirstArrival()
    {
        if (m_subscription != nullptr) {
            EXPECT_EQ(Api().AMDeviceNotificationUnsubscribe(m_subscription), 0);
        }
        if (m_device != nullptr) {
            Api().AMDeviceRelease(m_device);
        }
    }
    AppleDevice* Wait()
    {
        std::unique_lock lock(m_lock);
        m_arrived.wait_for(lock, 20s, [&] { return m_device != nullptr; });
        return m_device;
    }

private:
    static void OnNotification(const DeviceNotificationInfo* info, void* context)
    {
        auto* self = static_cast<FirstArrival*>(context);
        std::lock_guard lock(self->m_lock);
        if (self->m_device == nullptr && info->message == kDeviceMessageArrived) {
            self->m_device = Api().AMDeviceRetain(info->device);
            self->m_arrived.notify_all();
        }
    }

    AppleSubscription* m_subscription = nullptr;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    AppleDevice* m_device = nullptr;
};

// The descriptors of this process that are sockets.
std::vector<int> OwnSockets()
{
    std::vector<int> sockets;
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
            sockets.push_back(fd);
        }
    }
    return sockets;
}

// Starts `ls -l /proc/self/fd` with one end of a socket pair as its standard output and returns the descriptors
// of the child that are sockets, as the child lists them.
std::vector<int> ChildSockets(std::string& listing)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1); // the one socket the child is meant to have
    char ls[] = "/bin/ls";
    char longFormat[] = "-l";
    char folder[] = "/proc/self/fd";
    char* args[] = {ls, longFormat, folder, nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, ls, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (spawned != 0) {
        close(pair[0]);
        ADD_FAILURE() << "posix_spawn failed: " << spawned;
        return {};
    }
    char buffer[4096];
    for (ssize_t n = 0; (n = read(pair[0], buffer, sizeof(buffer))) > 0;) {
        listing.append(buffer, static_cast<std::size_t>(n));
    }
    close(pair[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;

    // Lines look like "lrwx------ 1 user group 64 <date> 5 -> socket:[1234]".
    std::vector<int> sockets;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t arrow = line.find(" -> socket:");
        if (arrow == std::string::npos) {
            continue;
        }
        const std::size_t start = line.rfind(' ', arrow - 1);
        sockets.push_back(std::stoi(line.substr(start + 1, arrow - start - 1)));
    }
    return sockets;
}

TEST(CloseOnExecTest, ChildStartedWhileDeviceConnectionsAreOpenInheritsNoneOfThem)
{
    EmulatorProcess emu;
    ASSERT_TRUE(emu.ok("install " + emu.udid() + " com.example.game name=Game"));
    const std::size_t socketsBefore = OwnSockets().size();
    {
        FirstArrival arrival;
        AppleDevice* device = arrival.Wait();
        ASSERT_NE(device, nullptr) << "no device arrived";
        ASSERT_EQ(Api().AMDeviceConnect(device), 0);
        ASSERT_EQ(Api().AMDeviceValidatePairing(device), 0);
        ASSERT_EQ(Api().AMDeviceStartSession(device), 0);
        ServiceHandle afc = 0;
        ServiceHandle houseArrest = 0;
        ASSERT_EQ(Api().AMDeviceStartService(device, K("com.apple.afc"), &afc, nullptr), 0);
        ASSERT_EQ(Api().AMDeviceStartService(device, K("com.apple.mobile.house_arrest"), &houseArrest, nullptr), 0);
        AfcConnection* connection = nullptr;
        ASSERT_EQ(Api().AFCConnectionOpen(afc, 5, &connection), 0);

        // The event socket, lockdown, AFC and house_arrest: the child would have had something to inherit.
        EXPECT_GE(OwnSockets().size(), socketsBefore + 4);
        std::string listing;
        const std::vector<int> inherited = ChildSockets(listing);
        EXPECT_EQ(inherited, std::vector<int>{1}) << "the child's descriptors:\n" << listing;

        EXPECT_EQ(Api().AFCConnectionClose(connection), 0);
        EXPECT_EQ(Api().ServiceClose(houseArrest), 0);
        EXPECT_EQ(Api().AMDeviceStopSession(device), 0);
        EXPECT_EQ(Api().AMDeviceDisconnect(device), 0);
    }
}

TEST(CloseOnExecTest, MarksSocketsMadeElsewhereAndLeavesOtherDescriptorsAlone)
{
    int sockets[2];
    int pipeEnds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_GE(imd::MarkSocketsCloseOnExec(), 2);
    for (int fd : sockets) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
    }
    for (int fd : pipeEnds) {
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "pipe " << fd;
    }
    EXPECT_EQ(imd::MarkSocketsCloseOnExec(), 0) << "nothing left to mark";
    for (int fd : {sockets[0], sockets[1], pipeEnds[0], pipeEnds[1]}) {
        close(fd);
    }
}

} // namespace
