/*
 * Turns a termination signal or a RequestStop call into two things readers can use: atomic flags
 * to poll, and a byte in a pipe that makes a descriptor readable. Both ways of asking end in Wake,
 * and ClearStopRequest undoes both. The pipe exists only after InstallStopSignals has run; until
 * then the flags alone carry a request.
 */
#include "ops/StopSignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> g_stopSignal{0};
std::atomic<bool> g_stopRequested{false};
int g_pipe[2] = {-1, -1};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void Wake()
{
    if (g_pipe[1] >= 0) {
        // The handler can interrupt code between a failed call and its look at errno, so write
        // must not leave its own value there.
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1); // a full pipe is awake already
        errno = saved;
    }
}

void OnStopSignal(int signal)
{
    // The number goes in first, so whoever sees the flag set by a signal can already read which
    // one it was.
    g_stopSignal.store(signal);
    g_stopRequested.store(true);
    Wake();
}

} // namespace

bool InstallStopSignals()
{
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_pipe[0] = g_pipe[1] = -1;
        }
        struct sigaction action = {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART; // the device calls in flight go on to their end (or their deadline)
        installed = sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
                    sigaction(SIGHUP, &action, nullptr) == 0;
    });
    return installed;
}

bool StopRequested()
{
    return g_stopRequested.load();
}

int StopSignalNumber()
{
    return g_stopSignal.load();
}

void RequestStop()
{
    g_stopRequested.store(true);
    Wake();
}

void ClearStopRequest()
{
    g_stopRequested.store(false);
    g_stopSignal.store(0);
    if (g_pipe[0] >= 0) {
        char buffer[64];
        // Ends when the pipe is empty, which works because its ends are non-blocking.
        while (read(g_pipe[0], buffer, sizeof buffer) > 0) {
        }
    }
}

int StopSignalDescriptor()
{
    return g_pipe[0];
}
