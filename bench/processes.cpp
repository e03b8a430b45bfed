#include "processes.h"

#include "probekit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace bench {

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](auto& o) {
            return std::string_view(o).substr(0, o.find('=')) == name;
        });
        if (!replaced)
            merged.emplace_back(text);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> list;
    for (std::string& text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

std::optional<Child> Child::start(const std::vector<std::string>& command,
                                  const std::vector<std::string>& environment, int outputFd)
{
    int pipeFds[2] = {-1, -1};
    if (outputFd < 0 && pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputFd < 0 ? pipeFds[1] : outputFd, STDOUT_FILENO);
    std::vector<std::string> arguments = command;
    std::vector<std::string> variables = mergedEnvironment(environment);
    const std::vector<char*> argv = pointers(arguments);
    const std::vector<char*> envp = pointers(variables);

    const std::int64_t started = monotonicNs();
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (outputFd < 0)
        close(pipeFds[1]);
    if (failed) {
        std::fprintf(stderr, "bench: cannot start %s: %s\n", argv[0], std::strerror(failed));
        if (outputFd < 0)
            close(pipeFds[0]);
        return std::nullopt;
    }
    return Child(pid, outputFd < 0 ? pipeFds[0] : -1, started);
}

Child::Child(pid_t pid, int output, std::int64_t started)
    : pid(pid)
    , output(output)
    , started(started)
{
}

Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1))
    , output(std::exchange(other.output, -1))
    , started(other.started)
{
}

Child::~Child()
{
    if (output >= 0)
        close(output);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

std::optional<std::string> Child::readOutput(std::chrono::milliseconds limit)
{
    const std::int64_t deadline = monotonicNs() + limit.count() * 1'000'000;
    std::string text;
    char buffer[4096];
    while (output >= 0) {
        const std::int64_t left = (deadline - monotonicNs()) / 1'000'000;
        pollfd ready{output, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) {
            std::fprintf(stderr, "bench: child %d took too long; killed\n", pid);
            kill(pid, SIGKILL);
            return std::nullopt;
        }
        const ssize_t count = read(output, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

bool Child::stop()
{
    if (pid > 0)
        kill(pid, SIGTERM);
    return wait();
}

bool Child::wait()
{
    if (pid <= 0)
        return false;
    int status = 0;
    const pid_t ended = waitpid(std::exchange(pid, -1), &status, 0);
    return ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace bench
