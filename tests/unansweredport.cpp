#include "unansweredport.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
using Native = SOCKET;
using AddressLength = int;
constexpr Native noSocket = INVALID_SOCKET;
void closeSocket(qintptr socket)
{
    ::closesocket(static_cast<Native>(socket));
}
#else
using Native = int;
using AddressLength = socklen_t;
constexpr Native noSocket = -1;
void closeSocket(qintptr socket)
{
    ::close(static_cast<Native>(socket));
}
#endif

} // namespace

UnansweredPort::UnansweredPort()
{
#ifdef Q_OS_WIN
    // Qt starts Winsock only once it makes a socket of its own.
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        qFatal("unanswered port: cannot start Winsock");
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressLength length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    const Native listening = ::socket(AF_INET, SOCK_STREAM, 0);
    listener = static_cast<qintptr>(listening);
    // With a backlog of 0 the system queues one connection and then drops further SYNs, so
    // our own connection fills the queue and nobody ever accepts.
    if (listening == noSocket || ::bind(listening, generic, length) != 0 ||
        ::listen(listening, 0) != 0 || ::getsockname(listening, generic, &length) != 0)
        qFatal("unanswered port: cannot listen on loopback");
    number = ntohs(address.sin_port);
    const Native filling = ::socket(AF_INET, SOCK_STREAM, 0);
    filler = static_cast<qintptr>(filling);
    if (filling == noSocket || ::connect(filling, generic, length) != 0)
        qFatal("unanswered port: cannot fill the backlog");
}

UnansweredPort::~UnansweredPort()
{
    closeSocket(filler);
    closeSocket(listener);
#ifdef Q_OS_WIN
    WSACleanup();
#endif
}
