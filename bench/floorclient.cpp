#include "floorclient.h"

#include "probekit.h"
#include "relayprotocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr int openTries = 200;
constexpr timeval replyLimit{2, 0};

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool receiveExactly(int fd, char* into, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, into, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

FloorClient::~FloorClient()
{
    close();
}

bool FloorClient::open(std::uint16_t port, const std::string& address)
{
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(port);
    if (!isTestAddress(address) || inet_pton(AF_INET, address.c_str(), &board.sin_addr) != 1)
        return false;
    for (int attempt = 0; attempt < openTries; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // The same socket options as the panel's.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &replyLimit, sizeof replyLimit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &replyLimit, sizeof replyLimit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&board), sizeof board) == 0 && ask())
            return true;
        // The board closes a newcomer while it still serves the client before.
        close();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FloorClient::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool FloorClient::switchRelay(int n)
{
    const bool on = !relay::relayBit(state, n);
    const std::string command = relay::relayCommand(n, on);
    std::string echo(command.size(), '\0');
    if (!sendAll(fd, command) || !receiveExactly(fd, echo.data(), echo.size()) || echo != command ||
        !ask())
        return false;
    return relay::relayBit(state, n) == on;
}

bool FloorClient::ask()
{
    char word[2];
    if (!sendAll(fd, relay::askCommand) || !receiveExactly(fd, word, sizeof word))
        return false;
    state = *relay::stateWord(std::string_view(word, sizeof word));
    return true;
}

} // namespace bench
