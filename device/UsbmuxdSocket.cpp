/*
 * Picks the address of the usbmuxd service and tests it by opening a connection and closing it at
 * once, without sending anything. The answer therefore holds only for the moment of the test.
 */
#include "device/UsbmuxdSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kSystemSocket[] = "/var/run/usbmuxd";
constexpr int kConnectMilliseconds = 3000;

bool ConnectUnix(const std::string& path)
{
    sockaddr_un address{};
    // Keeps room for the terminating zero, which the zeroed structure supplies: with the 108 bytes
    // of Linux, 107 characters fit.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

// A connection to one resolved address, waiting at most kConnectMilliseconds.
bool ConnectWithin(const addrinfo& candidate)
{
    const int fd = socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    bool connected = connect(fd, candidate.ai_addr, candidate.ai_addrlen) == 0;
    // The socket does not block, so a connection still under way reports EINPROGRESS; another
    // error is final.
    if (!connected && errno == EINPROGRESS) {
        pollfd watch{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A failed connection also makes the socket ready, so SO_ERROR decides. A timeout (0) or a
        // poll error (-1) counts as not connected.
        connected = poll(&watch, 1, kConnectMilliseconds) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return connected;
}

bool ConnectNetwork(const std::string& hostAndPort)
{
    // The last colon separates the port: "::1:5000" gives host "::1" and port "5000". ":5000" and
    // "host:" are refused.
    const std::size_t colon = hostAndPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostAndPort.size()) {
        return false;
    }
    const std::string host = hostAndPort.substr(0, colon);
    const std::string port = hostAndPort.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return false;
    }
    bool connected = false;
    // The time limit applies per address, so three silent ones take about 9 seconds, name lookup
    // not included.
    for (const addrinfo* candidate = found; candidate != nullptr && !connected; candidate = candidate->ai_next) {
        connected = ConnectWithin(*candidate);
    }
    freeaddrinfo(found);
    return connected;
}

} // namespace

UsbmuxdAddress CurrentUsbmuxdAddress()
{
    UsbmuxdAddress address;
    const char* set = std::getenv("USBMUXD_SOCKET_ADDRESS");
    // A variable set to an empty text counts as unset.
    if (set != nullptr && set[0] != '\0') {
        address.text = set;
        address.fromEnvironment = true;
    } else {
        address.text = kSystemSocket;
    }
    return address;
}

bool IsUsbmuxdReachable(const UsbmuxdAddress& address)
{
    if (!address.fromEnvironment) {
        return ConnectUnix(address.text);
    }
    // "UNIX:/tmp/mux" leads to the socket "/tmp/mux". The prefix is case-sensitive; text without
    // it is read as host and port.
    if (address.text.rfind("UNIX:", 0) == 0) {
        return ConnectUnix(address.text.substr(5));
    }
    return ConnectNetwork(address.text);
}
