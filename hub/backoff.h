// How long to wait before trying a lost connection again: 0.2 s, doubling up to 5 s, and from the
// start again once a connection succeeds. The board and the broker connection both keep one.
#pragma once

#include <algorithm>
#include <chrono>

namespace hub {

class Backoff {
public:
    static constexpr std::chrono::milliseconds first{200};
    static constexpr std::chrono::milliseconds longest{5000};

    // The wait before the next attempt; the one after it is twice as long, up to `longest`.
    [[nodiscard]] std::chrono::milliseconds next()
    {
        const std::chrono::milliseconds wait = delay;
        delay = std::min(delay * 2, longest);
        return wait;
    }

    // A connection succeeded.
    void reset() { delay = first; }

private:
    std::chrono::milliseconds delay = first;
};

} // namespace hub
