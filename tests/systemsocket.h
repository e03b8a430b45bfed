// What the tests need of a system socket that Qt does not offer, in one place for POSIX and
// Winsock: a reset instead of a close, a half close, a wait that runs no event loop.
#pragma once

#include <QtGlobal>

namespace systemsocket {

// The socket's next close sends RST instead of FIN.
void resetOnClose(qintptr descriptor);

// Ends the sending side only: the peer reads an end, and this side can still read.
void shutdownSending(qintptr descriptor);

// Waits up to timeoutMs, without the event loop, until the socket has something to read (bytes,
// an end or a reset).
[[nodiscard]] bool waitReadable(qintptr descriptor, int timeoutMs);

} // namespace systemsocket
