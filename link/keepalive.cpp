#include "keepalive.h"

#include <QVariant>

#ifdef _WIN32
// winsock2.h first: the others build on it.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace keepalive {

namespace {

#ifdef _WIN32

bool tune(qintptr descriptor, const Tuning& tuning)
{
    const auto handle = static_cast<SOCKET>(descriptor);
    const BOOL on = TRUE;
    bool fine = setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                           sizeof on) == 0;
    // Windows sends ten probes and has no count to set: spread the same bound over ten.
    const auto interval = std::chrono::milliseconds(tuning.bound() - tuning.idle) / 10;
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(tuning.idle).count());
    values.keepaliveinterval = static_cast<ULONG>(interval.count());
    DWORD returned = 0;
    fine = WSAIoctl(handle, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                    nullptr, nullptr) == 0 &&
           fine;
    return fine;
}

#else

bool setInt(qintptr descriptor, int level, int name, int value)
{
    return setsockopt(static_cast<int>(descriptor), level, name, &value, sizeof value) == 0;
}

bool tune(qintptr descriptor, const Tuning& tuning)
{
    bool fine = setInt(descriptor, SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(TCP_KEEPIDLE)
    fine = setInt(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(tuning.idle.count())) &&
           fine;
#elif defined(TCP_KEEPALIVE)
    // macOS names the idle time so.
    fine = setInt(descriptor, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(tuning.idle.count())) &&
           fine;
#endif
#if defined(TCP_KEEPINTVL)
    fine =
        setInt(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(tuning.interval.count())) &&
        fine;
#endif
#if defined(TCP_KEEPCNT)
    fine = setInt(descriptor, IPPROTO_TCP, TCP_KEEPCNT, tuning.count) && fine;
#endif
#if defined(TCP_USER_TIMEOUT)
    // Probes are sent only while nothing of ours waits for an acknowledgement; this bounds that
    // case too (a command written into a dead link).
    fine = setInt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT,
                  static_cast<int>(std::chrono::milliseconds(tuning.bound()).count())) &&
           fine;
#endif
    return fine;
}

#endif

} // namespace

bool apply(QAbstractSocket& socket, const Tuning& tuning)
{
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, QVariant(1));
    const qintptr descriptor = socket.socketDescriptor();
    return descriptor != -1 && tune(descriptor, tuning);
}

bool applyToDescriptor(qintptr descriptor, const Tuning& tuning)
{
    return descriptor >= 0 && tune(descriptor, tuning);
}

} // namespace keepalive
