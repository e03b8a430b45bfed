#include "connectionlimits.h"

#include <QTcpSocket>

namespace hub {

Admission admission(int open, int untrustedFromPeer, bool peerIsLoopback)
{
    if (open >= maxConnections)
        return Admission::full;
    if (!peerIsLoopback && untrustedFromPeer >= maxUntrustedPerPeer)
        return Admission::peerFull;
    return Admission::admit;
}

QString admissionText(Admission admission)
{
    switch (admission) {
    case Admission::admit:
        break;
    case Admission::full:
        return QStringLiteral("%1 connections already").arg(maxConnections);
    case Admission::peerFull:
        return QStringLiteral("%1 connections from this address without a token already")
            .arg(maxUntrustedPerPeer);
    }
    return {};
}

Slot::Slot(ConnectionBooks& books, QTcpSocket& socket, QHostAddress peer)
    : QObject(&socket)
    , books(books)
    , address(std::move(peer))
{
    ++books.open_;
    books.countUntrusted(address, 1);
}

Slot::~Slot()
{
    --books.open_;
    if (!trusted)
        books.countUntrusted(address, -1);
}

void Slot::trust()
{
    if (std::exchange(trusted, true))
        return;
    books.countUntrusted(address, -1);
}

Admission ConnectionBooks::admit(const QHostAddress& peer) const
{
    return admission(open_, untrusted.value(peer), peer.isLoopback());
}

Slot* ConnectionBooks::open(QTcpSocket& socket)
{
    return new Slot(*this, socket, peerOf(socket));
}

QHostAddress ConnectionBooks::peerOf(const QTcpSocket& socket)
{
    const QHostAddress peer = socket.peerAddress();
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : peer;
}

void ConnectionBooks::countUntrusted(const QHostAddress& peer, int change)
{
    const int count = untrusted.value(peer) + change;
    if (count > 0)
        untrusted.insert(peer, count);
    else
        untrusted.remove(peer);
}

RefusalLog::RefusalLog(std::function<void(const QString&)> log, QObject* parent)
    : QObject(parent)
    , log(std::move(log))
{
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, &RefusalLog::summarize);
}

void RefusalLog::refused(const QString& peer, Admission why)
{
    if (timer.isActive()) {
        ++unlogged;
        return;
    }
    log(QStringLiteral("http %1 refused: %2").arg(peer, admissionText(why)));
    timer.start();
}

void RefusalLog::summarize()
{
    if (unlogged == 0) {
        timer.stop();
        return;
    }
    log(QStringLiteral("http refused %1 more connections in the last second").arg(unlogged));
    unlogged = 0;
}

} // namespace hub
