// Processes the benchmark driver starts: probes whose output it reads, and kestrova-board.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

// A child started with posix_spawn, which costs the same for every program it starts. Killed
// when still running at destruction.
class Child {
public:
    // `environment` holds NAME=VALUE entries that replace or add to the inherited ones. Standard
    // output goes to `outputFd` when given, otherwise to a pipe that readOutput() reads.
    [[nodiscard]] static std::optional<Child> start(const std::vector<std::string>& command,
                                                    const std::vector<std::string>& environment,
                                                    int outputFd = -1);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // monotonicNs() just before the spawn.
    [[nodiscard]] std::int64_t startNs() const { return started; }
    // Everything the child writes to standard output until it closes it; nothing when that
    // takes longer than `limit` (the child is then killed).
    [[nodiscard]] std::optional<std::string> readOutput(std::chrono::milliseconds limit);
    // Asks the child to end (SIGTERM) and waits for it; true when it exited with status 0.
    bool stop();
    // Waits for the child to exit; true for exit status 0.
    bool wait();

private:
    Child(pid_t pid, int output, std::int64_t started);

    pid_t pid = -1;
    int output = -1;
    std::int64_t started = 0;
};

} // namespace bench
