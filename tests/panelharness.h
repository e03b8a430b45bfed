// The real panel window, offscreen, with its controls at hand and a fake board to talk to.
#pragma once

#include "boardsocket.h"
#include "fakeboard.h"
#include "mainwindow.h"
#include "panel.h"
#include "relayprotocol.h"
#include "statusline.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <array>
#include <cstdint>

// The two bytes of a state word, as the board sends them.
inline QByteArray stateBytes(std::uint16_t state)
{
    return QByteArray::fromStdString(relay::stateReply(state));
}

struct PanelHarness {
    MainWindow window;
    FakeBoard board;

    PanelHarness() { window.show(); }

    const PanelControls& controls() const { return window.controls(); }
    // A control by its object name, for tests about names or driven by a table of them.
    template <typename T> T* find(const QString& name) const
    {
        auto* found = window.findChild<T*>(name);
        if (!found)
            qFatal("no control %s", qPrintable(name));
        return found;
    }
    QPushButton* button(const char* name) const { return find<QPushButton>(QLatin1String(name)); }
    QLineEdit* textBox(const char* name) const { return find<QLineEdit>(QLatin1String(name)); }
    QCheckBox* relay(int n) const { return controls().relay(n); }
    QString status() const { return controls().statusLabel->text(); }
    BoardSocket* tcpClient() const { return controls().tcpClient; }
    const Panel::State& state() const { return window.panel().state(); }

    // The sixteen boxes as a state word, relay 1 in the highest bit.
    std::uint16_t shownState() const
    {
        std::uint16_t word = 0;
        for (int n = 1; n <= 16; ++n)
            word |= relay(n)->isChecked() ? (0x8000 >> (n - 1)) : 0;
        return word;
    }

    void typeAddress(const QString& ip, const QString& port)
    {
        controls().ipTextBox->setText(ip);
        controls().portTextBox->setText(port);
    }

    void clickConnect() { QTest::mouseClick(controls().connectButton, Qt::LeftButton); }

    // Connects to the fake board, which leaves the first "ask//" unanswered.
    [[nodiscard]] bool connectWithoutAnswer()
    {
        typeAddress(QStringLiteral("127.0.0.1"), QString::number(board.port()));
        clickConnect();
        return board.expectReceived("ask//") &&
               QTest::qWaitFor([&] { return status() == QLatin1String("Connected"); });
    }

    // Connects to the fake board and answers the first "ask//" with `initial`.
    [[nodiscard]] bool connectToBoard(std::uint16_t initial = 0)
    {
        if (!connectWithoutAnswer())
            return false;
        board.reply(stateBytes(initial));
        return QTest::qWaitFor([&] { return status() == QLatin1String("Success"); }) &&
               shownState() == initial;
    }

    void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    void click(const char* name) { click(button(name)); }
    // A user's click on a relay box.
    void clickRelay(int n) { QTest::mouseClick(relay(n), Qt::LeftButton); }

    // The board sends `bytes` in one write; returns once the panel has handled them.
    [[nodiscard]] bool boardSends(const QByteArray& bytes)
    {
        QSignalSpy arrival(tcpClient(), &BoardSocket::dataArrival);
        board.reply(bytes);
        return arrival.wait();
    }

    // Proves that the panel sent nothing since the board last took what it received: the
    // stream is ordered, so a stray command would come before the marker All OFF sends.
    [[nodiscard]] bool sentNothingMore()
    {
        if (!board.received().isEmpty()) {
            qWarning() << "panel sent" << board.received();
            return false;
        }
        click(controls().allOffButton);
        return board.expectReceived("off//");
    }
};
