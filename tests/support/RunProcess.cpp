/*
 * Runs a program with given arguments, environment and input, and collects its output and exit
 * code within a time limit. The argument and environment arrays are built before fork, the input
 * is written, then both output pipes are polled until they close or time runs out, and the child
 * is reaped. If args is empty, or a pipe or the fork fails, the untouched default result comes
 * back.
 */
#include "tests/support/RunProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace corvane::test {

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extraEnv)
{
    // extraEnv replaces variables of the same name (getenv would find the first of two).
    auto overridden = [&](const char* entry) {
        const std::string_view name(entry, std::strcspn(entry, "="));
        for (const std::string& extra : extraEnv) {
            // The "=" check stops a mere prefix from matching: the entry HOME=/a is replaced by an
            // extra HOME=/b, but not by HOMEX=1.
            if (extra.size() > name.size() && extra.compare(0, name.size(), name) == 0 && extra[name.size()] == '=') {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        if (!overridden(*e)) {
            environment.push_back(*e);
        }
    }
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    return environment;
}

// The result points into strings, which must outlive it and stay unchanged while it is used.
std::vector<char*> ExecArray(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

ProcessResult RunProcess(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::string>& extraEnv,
                         const std::string& input)
{
    ProcessResult result;
    if (args.empty()) {
        return result;
    }
    std::vector<std::string> argStore = args;
    std::vector<std::string> envStore = ChildEnvironment(extraEnv);
    const std::vector<char*> argv = ExecArray(argStore);
    const std::vector<char*> envp = ExecArray(envStore);

    int outPipe[2];
    int errPipe[2];
    int inPipe[2];
    // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0, 1 and 2 stay
    // open. Otherwise the child would hold the write end of its own input and see no end of it.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::setpgid(0, 0);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(inPipe[0]);
    // With SIGPIPE ignored, a child that ends without reading makes write fail instead of ending
    // this process. Closing the pipe afterwards gives the child its end of input.
    if (!input.empty()) {
        ::signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] ssize_t n = ::write(inPipe[1], input.data(), input.size());
    }
    ::close(inPipe[1]);
    if (pid < 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        // Recomputed from one fixed deadline, so a child that keeps printing gains no extra time.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // The child leads its own process group, so the negative pid reaches its descendants
            // too; the second kill covers a child that has not called setpgid yet.
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        const int r = ::poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; read then returns 0 and the entry
            // becomes -1, which poll skips.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A timeout or a death by signal gives -1; a program that could not be executed gives 127.
    result.exitCode = !result.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessResult PackCopy(const std::string& packer,
                       const std::string& program,
                       const std::string& config,
                       const std::string& icon,
                       const std::string& save,
                       const std::string& out)
{
    return RunProcess({packer, "--program", program, "--config", config, "--icon", icon, "--save", save, "-o", out});
}

} // namespace corvane::test
