// The board's command language: fixed texts, relay commands and the two-byte state word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

inline constexpr int relayCount = 16;

inline constexpr std::string_view askCommand = "ask//";
inline constexpr std::string_view allOnCommand = "on//";
inline constexpr std::string_view allOffCommand = "off//";

// True for 1..16.
[[nodiscard]] constexpr bool isRelayNumber(int n)
{
    return n >= 1 && n <= relayCount;
}

// "nn+//" or "nn-//" for relay n (1..16); empty for any other n.
[[nodiscard]] std::string relayCommand(int n, bool on);

// b0 * 256 + b1 from the first two bytes of a reply; nothing when it has fewer.
[[nodiscard]] std::optional<std::uint16_t> stateWord(std::string_view reply);

// The two bytes of a state word as the board sends them, high byte first.
[[nodiscard]] std::string stateReply(std::uint16_t state);

// Relay 1 is bit 15, relay 16 bit 0; false for a relay number outside 1..16.
[[nodiscard]] constexpr bool relayBit(std::uint16_t state, int n)
{
    return isRelayNumber(n) && (state & (0x8000u >> (n - 1))) != 0;
}

// The state word with relay n switched on or off; unchanged for a relay number outside 1..16.
[[nodiscard]] constexpr std::uint16_t withRelay(std::uint16_t state, int n, bool on)
{
    if (!isRelayNumber(n))
        return state;
    const auto mask = static_cast<std::uint16_t>(0x8000u >> (n - 1));
    return static_cast<std::uint16_t>(on ? state | mask : state & ~mask);
}

// Length of the confirmation text ("nn+//", "nn-//", "on//", "off//") that starts the reply;
// 0 when the reply does not start with a complete one.
[[nodiscard]] std::size_t leadingConfirmationLength(std::string_view reply);

} // namespace relay
