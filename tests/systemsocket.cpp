#include "systemsocket.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace systemsocket {

namespace {

#ifdef Q_OS_WIN
using Native = SOCKET;
using OptionValue = const char*;
constexpr int sendingSide = SD_SEND;
#else
using Native = int;
using OptionValue = const void*;
constexpr int sendingSide = SHUT_WR;
#endif

} // namespace

void resetOnClose(qintptr descriptor)
{
    const linger noLinger{1, 0};
    ::setsockopt(static_cast<Native>(descriptor), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<OptionValue>(&noLinger), sizeof noLinger);
}

void shutdownSending(qintptr descriptor)
{
    ::shutdown(static_cast<Native>(descriptor), sendingSide);
}

bool waitReadable(qintptr descriptor, int timeoutMs)
{
#ifdef Q_OS_WIN
    WSAPOLLFD watched{static_cast<Native>(descriptor), POLLRDNORM, 0};
    return WSAPoll(&watched, 1, timeoutMs) == 1;
#else
    pollfd watched{static_cast<Native>(descriptor), POLLIN, 0};
    return ::poll(&watched, 1, timeoutMs) == 1;
#endif
}

} // namespace systemsocket
