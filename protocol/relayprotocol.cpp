#include "relayprotocol.h"

namespace relay {

std::string relayCommand(int n, bool on)
{
    if (!isRelayNumber(n))
        return {};
    std::string text = "00+//";
    text[0] = static_cast<char>('0' + n / 10);
    text[1] = static_cast<char>('0' + n % 10);
    text[2] = on ? '+' : '-';
    return text;
}

std::optional<std::uint16_t> stateWord(std::string_view reply)
{
    if (reply.size() < 2)
        return std::nullopt;
    // Bytes are read unsigned, whatever the signedness of char.
    const auto high = static_cast<unsigned char>(reply[0]);
    const auto low = static_cast<unsigned char>(reply[1]);
    return static_cast<std::uint16_t>(high << 8 | low);
}

std::string stateReply(std::uint16_t state)
{
    return {static_cast<char>(state >> 8), static_cast<char>(state & 0xFF)};
}

std::size_t leadingConfirmationLength(std::string_view reply)
{
    for (const auto fixed : {allOnCommand, allOffCommand}) {
        if (reply.starts_with(fixed))
            return fixed.size();
    }
    constexpr std::size_t relayCommandLength = 5;
    if (reply.size() < relayCommandLength)
        return 0;
    const auto digit = [](char c) {
        return c >= '0' && c <= '9';
    };
    if (!digit(reply[0]) || !digit(reply[1]) || (reply[2] != '+' && reply[2] != '-') ||
        reply.substr(3, 2) != "//")
        return 0;
    const int n = (reply[0] - '0') * 10 + (reply[1] - '0');
    return isRelayNumber(n) ? relayCommandLength : 0;
}

} // namespace relay
