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

} // namespace relay
