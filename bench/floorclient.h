// The network floor: the least a client can do for one relay switch, in blocking POSIX calls.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

class FloorClient {
public:
    FloorClient() = default;
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;
    ~FloorClient();

    // Connects to address:port and reads the state; tries again while the board is still busy
    // with another client. False for an address that is neither loopback nor the test network.
    [[nodiscard]] bool open(std::uint16_t port, const std::string& address = "127.0.0.1");
    void close();

    // "nn+//" or "nn-//" for relay n, its echo, "ask//", the state word; false when the board
    // answered anything else.
    [[nodiscard]] bool switchRelay(int n);

private:
    [[nodiscard]] bool ask();

    int fd = -1;
    std::uint16_t state = 0;
};

} // namespace bench
