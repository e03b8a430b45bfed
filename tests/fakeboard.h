// A scriptable board on loopback: records every byte the panel sends and answers exactly as the
// test says, one write per reply.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class FakeBoard : public QObject {
    Q_OBJECT

public:
    explicit FakeBoard(QObject* parent = nullptr);

    [[nodiscard]] quint16 port() const { return listenPort; }
    [[nodiscard]] bool hasClient() const;
    [[nodiscard]] int acceptedCount() const { return accepted; }

    // Everything received from the panel since the last takeReceived().
    [[nodiscard]] const QByteArray& received() const { return inbox; }
    QByteArray takeReceived();
    // Waits until the panel has sent exactly `bytes` since the last takeReceived(), and takes it.
    [[nodiscard]] bool expectReceived(const QByteArray& bytes, int timeoutMs = 5000);

    // Accepts and reads what the system already holds, without the event loop: for looking at
    // the board's side from inside a panel handler. Waits at most `timeoutMs` for each.
    void pollNow(int timeoutMs);
    // Accepts a waiting connection without the event loop; waits at most `timeoutMs` for it.
    void acceptNow(int timeoutMs);

    // One write, flushed at once.
    void reply(const QByteArray& bytes);
    // Writes `piece` `count` times, each once the last has left the board, so the board holds at
    // most one piece however much it sends.
    void stream(const QByteArray& piece, int count);
    // Closes the connection in order (FIN).
    void closeClient();
    // Resets the connection (RST).
    void resetClient();
    // Stops sending but keeps reading (shutdown of the write side: FIN).
    void halfClose();
    // Refuses connections from now on (the port is closed), until listenAgain().
    void stopListening();
    // Listens on the same port again; false when it has been taken meanwhile.
    [[nodiscard]] bool listenAgain();

private:
    void serverNewConnection();
    void clientBytesWritten();

    QTcpServer server;
    QPointer<QTcpSocket> client;
    QByteArray inbox;
    int accepted = 0;
    QByteArray streamPiece;
    int streamLeft = 0;
    quint16 listenPort = 0;
};
