#include "unansweredport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

UnansweredPort::UnansweredPort()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const auto* generic = reinterpret_cast<sockaddr*>(&address);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // With a backlog of 0 the system queues one connection and then drops further SYNs, so
    // our own connection fills the queue and nobody ever accepts.
    if (listener < 0 || ::bind(listener, generic, length) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        qFatal("unanswered port: cannot listen on loopback");
    number = ntohs(address.sin_port);
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    if (filler < 0 || ::connect(filler, generic, length) != 0)
        qFatal("unanswered port: cannot fill the backlog");
}

UnansweredPort::~UnansweredPort()
{
    ::close(filler);
    ::close(listener);
}
