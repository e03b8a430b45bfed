// Reply decoding and matching: whatever the bytes, the protocol's answers agree with the command
// texts and the layout of the state word.
#include "relayprotocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A broken invariant ends the run here, where libFuzzer keeps the input.
void require(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// One of the texts a complete confirmation can be.
bool isConfirmation(std::string_view text)
{
    if (text == relay::allOnCommand || text == relay::allOffCommand)
        return true;
    for (int n = 1; n <= relay::relayCount; ++n) {
        if (text == relay::relayCommand(n, true) || text == relay::relayCommand(n, false))
            return true;
    }
    return false;
}

void checkStateWord(std::string_view reply)
{
    const auto state = relay::stateWord(reply);
    require(state.has_value() == (reply.size() >= 2));
    if (!state)
        return;
    const auto high = static_cast<unsigned char>(reply[0]);
    const auto low = static_cast<unsigned char>(reply[1]);
    require(*state == high * 256 + low);
    require(relay::stateReply(*state) == reply.substr(0, 2));
    for (int n = 1; n <= 8; ++n) {
        require(relay::relayBit(*state, n) == (((high >> (8 - n)) & 1) != 0));
        require(relay::relayBit(*state, n + 8) == (((low >> (8 - n)) & 1) != 0));
    }
    require(!relay::relayBit(*state, 0) && !relay::relayBit(*state, relay::relayCount + 1));
}

void checkLeadingConfirmation(std::string_view reply)
{
    const std::size_t length = relay::leadingConfirmationLength(reply);
    require(length == 0 || length == 4 || length == 5);
    require(length <= reply.size());
    if (length != 0)
        require(isConfirmation(reply.substr(0, length)));
    // No confirmation at the start is missed.
    for (const std::size_t candidate : {std::size_t{4}, std::size_t{5}}) {
        if (reply.size() >= candidate && isConfirmation(reply.substr(0, candidate)))
            require(length == candidate);
    }
}

// Skipping leading confirmations, as the panel does before it reads a state word, removes
// confirmations only and stops at the first byte that starts none.
void checkEchoSkipping(std::string_view reply)
{
    std::string_view rest = reply;
    while (const std::size_t echo = relay::leadingConfirmationLength(rest)) {
        require(isConfirmation(rest.substr(0, echo)));
        rest.remove_prefix(echo);
    }
    require(rest.size() <= reply.size() && reply.ends_with(rest));
}

// Any relay number, in range or not, and any wanted state from the first two bytes.
void checkRelayCommand(std::string_view input)
{
    if (input.size() < 2)
        return;
    const int n = static_cast<signed char>(input[0]);
    const bool on = (input[1] & 1) != 0;
    const std::string text = relay::relayCommand(n, on);
    if (!relay::isRelayNumber(n)) {
        require(text.empty());
        return;
    }
    require(text.size() == 5 && text.ends_with("//"));
    require((text[0] - '0') * 10 + (text[1] - '0') == n);
    require(text[2] == (on ? '+' : '-'));
    require(text != relay::relayCommand(n, !on));
    // Found at the start of a reply whatever follows it.
    require(relay::leadingConfirmationLength(text) == 5);
    require(relay::leadingConfirmationLength(text + std::string(input.substr(2))) == 5);
}

void checkStateReplyRoundTrip(std::string_view input)
{
    if (input.size() < 2)
        return;
    const auto state = static_cast<std::uint16_t>(static_cast<unsigned char>(input[0]) << 8 |
                                                  static_cast<unsigned char>(input[1]));
    require(relay::stateWord(relay::stateReply(state)) == state);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkStateWord(input);
    checkLeadingConfirmation(input);
    checkEchoSkipping(input);
    checkRelayCommand(input);
    checkStateReplyRoundTrip(input);
    return 0;
}
