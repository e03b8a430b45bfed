#include "replyframing.h"

#include "relayprotocol.h"

namespace relay {

StateFrame frameStateWord(std::string_view received)
{
    StateFrame frame;
    std::string_view rest = received;
    while (const std::size_t echo = leadingConfirmationLength(rest)) {
        rest.remove_prefix(echo);
        frame.echoBytes += echo;
    }
    if (const auto state = stateWord(rest)) {
        frame.framing = Framing::complete;
        frame.state = *state;
        frame.extraBytes = rest.size() - 2;
    }
    return frame;
}

std::string_view heldStatePrefix(std::string_view received, const StateFrame& frame)
{
    if (frame.framing != Framing::incomplete)
        return {};
    return received.substr(frame.echoBytes);
}

ExactReply frameExactReply(std::string_view received, std::string_view command)
{
    if (command != askCommand)
        return {frameConfirmation(received, command), 0};
    const StateFrame frame = frameStateWord(received);
    if (frame.echoBytes > 0 || frame.extraBytes > 0)
        return {Framing::wrong, 0};
    return {frame.framing, frame.state};
}

} // namespace relay
