// What the bytes received from a board mean for the reply being awaited. TCP may split a reply
// across reads or join it with the next one; these rules say when a reply is complete, when the
// bytes so far are only its beginning, and when they can no longer become it. Each caller keeps
// its own policy on top: the panel takes one read as one reply, a client that waits for the
// expected length treats any extra byte as a wrong answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace relay {

enum class Framing {
    // A proper prefix of the reply (possibly nothing yet): the rest may still come.
    incomplete,
    // The whole reply, and nothing else.
    complete,
    // The bytes can no longer become the reply.
    wrong,
};

// A confirmation must equal `expected` byte for byte: a trailing line end or the same
// confirmation twice is wrong, like any other difference.
[[nodiscard]] constexpr Framing frameConfirmation(std::string_view received,
                                                  std::string_view expected)
{
    if (received == expected)
        return Framing::complete;
    if (received.size() < expected.size() && expected.starts_with(received))
        return Framing::incomplete;
    return Framing::wrong;
}

struct StateFrame {
    Framing framing = Framing::incomplete;
    // Valid when framing is complete.
    std::uint16_t state = 0;
    // Bytes of complete confirmations (late echoes of earlier commands) ahead of the word.
    std::size_t echoBytes = 0;
    // Bytes after the two of the word.
    std::size_t extraBytes = 0;
};

// A state word awaited: complete once two bytes follow any leading late echoes. Never wrong:
// every 16-bit value is a state. Whether echoes or extra bytes are acceptable is the caller's
// policy.
[[nodiscard]] StateFrame frameStateWord(std::string_view received);

// The bytes a StateFrame left incomplete that are worth holding for the next read: those after
// the leading echoes (at most one byte of a word).
[[nodiscard]] std::string_view heldStatePrefix(std::string_view received, const StateFrame& frame);

struct ExactReply {
    Framing framing = Framing::incomplete;
    // The state word, when the command was "ask//" and framing is complete.
    std::uint16_t state = 0;
};

// For a client that sends one command at a time and reads a stream: the reply to `command` and
// nothing else — the two bytes of the state word for "ask//", the exact echo for any other
// command. A late echo ahead of a state word, or any byte beyond the reply, is wrong: the
// replies would be out of step.
[[nodiscard]] ExactReply frameExactReply(std::string_view received, std::string_view command);

} // namespace relay
