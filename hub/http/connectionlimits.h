// How many connections the HTTP front holds, and from whom: 64 in all, and at most 8 from one
// peer beyond loopback that has not shown a valid token, so that strangers cannot take every
// slot. A WebSocket keeps the slot of the connection it was upgraded from.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

class QTcpSocket;

namespace hub {

inline constexpr int maxConnections = 64;
inline constexpr int maxUntrustedPerPeer = 8;

enum class Admission {
    admit,
    // maxConnections are open.
    full,
    // This peer already holds maxUntrustedPerPeer connections without a valid token.
    peerFull,
};

// Whether one more connection from a peer may open.
[[nodiscard]] Admission admission(int open, int untrustedFromPeer, bool peerIsLoopback);

// What a refusal says, for the 503 body and the log.
[[nodiscard]] QString admissionText(Admission admission);

class ConnectionBooks;

// One connection's place in the books, for as long as its socket lives (it is the socket's
// child, so it goes with it whoever deletes the socket, the WebSocket server included).
class Slot : public QObject {
public:
    Slot(ConnectionBooks& books, QTcpSocket& socket, QHostAddress peer);
    ~Slot() override;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The connection showed a valid token: it no longer counts against its peer.
    void trust();
    [[nodiscard]] const QHostAddress& peer() const { return address; }

private:
    ConnectionBooks& books;
    QHostAddress address;
    bool trusted = false;
};

class ConnectionBooks {
public:
    [[nodiscard]] Admission admit(const QHostAddress& peer) const;
    // Books a connection admitted from its peer; the slot is a child of `socket`.
    [[nodiscard]] Slot* open(QTcpSocket& socket);
    [[nodiscard]] int openCount() const { return open_; }

    // The address a peer is counted by (an IPv4 address mapped into IPv6 as itself).
    [[nodiscard]] static QHostAddress peerOf(const QTcpSocket& socket);

private:
    friend class Slot;
    void countUntrusted(const QHostAddress& peer, int change);

    int open_ = 0;
    QHash<QHostAddress, int> untrusted;
};

// Refused connections in the log: the first at once, then at most one line a second with how
// many more there were, so a client reconnecting in a loop cannot flood the log.
class RefusalLog : public QObject {
public:
    explicit RefusalLog(std::function<void(const QString&)> log, QObject* parent = nullptr);
    void refused(const QString& peer, Admission why);

private:
    void summarize();

    std::function<void(const QString&)> log;
    QTimer timer;
    int unlogged = 0;
};

} // namespace hub
