#include "panelharness.h"

#include <QTcpServer>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {

// Calls `onEnabled` when the watched widget becomes enabled.
class EnabledWatcher : public QObject {
public:
    EnabledWatcher(QWidget* widget, std::function<void()> onEnabled)
        : onEnabled(std::move(onEnabled))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::EnabledChange && static_cast<QWidget*>(watched)->isEnabled())
            onEnabled();
        return false;
    }

private:
    std::function<void()> onEnabled;
};

// A loopback port with nothing listening on it.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        qFatal("cannot listen on loopback");
    return probe.serverPort();
}

} // namespace

class ConnectionTest : public QObject {
    Q_OBJECT

private slots:
    void connectAsksBeforeEnablingTheBoxes();
    void disconnectClosesAndDisables();
    void boardClosingIsShown_data();
    void boardClosingIsShown();
    void portText_data();
    void portText();
    void refusedPortShowsErrorAndTheNextClickStartsCleanly();
    void hostText_data();
    void hostText();
    void doubleClickEndsInOneConnection();
};

void ConnectionTest::connectAsksBeforeEnablingTheBoxes()
{
    PanelHarness panel;
    QByteArray receivedWhenEnabled;
    EnabledWatcher watcher(panel.relay(1), [&] {
        panel.board.pollNow(1000);
        receivedWhenEnabled = panel.board.received();
    });
    QVERIFY(panel.connectToBoard(0xA005));
    QCOMPARE(receivedWhenEnabled, "ask//"_ba);
    QCOMPARE(panel.button("connectButton")->text(), u"Disconnect"_s);
    for (int n = 1; n <= 16; ++n)
        QVERIFY(panel.relay(n)->isEnabled());
    QVERIFY(panel.button("refreshButton")->isEnabled());
}

void ConnectionTest::disconnectClosesAndDisables()
{
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x8001));
    panel.clickConnect();
    QCOMPARE(panel.status(), u"Disconnected"_s);
    QCOMPARE(panel.button("connectButton")->text(), u"Connect"_s);
    for (int n = 1; n <= 16; ++n)
        QVERIFY(!panel.relay(n)->isEnabled());
    QVERIFY(!panel.button("refreshButton")->isEnabled());
    QVERIFY(panel.button("allOnButton")->isEnabled());
    QVERIFY(panel.button("allOffButton")->isEnabled());
    QTRY_VERIFY(!panel.board.hasClient());
    // The boxes keep the last state the board reported.
    QCOMPARE(panel.shownState(), 0x8001);

    panel.click("allOnButton");
    QCOMPARE(panel.status(), u"Error Sending Data."_s);

    // The same button connects again, and the new connection asks for the state.
    QVERIFY(panel.connectToBoard(0x0002));
    QCOMPARE(panel.board.acceptedCount(), 2);
}

void ConnectionTest::boardClosingIsShown_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly close") << false;
    QTest::newRow("reset") << true;
}

void ConnectionTest::boardClosingIsShown()
{
    QFETCH(bool, reset);
    PanelHarness panel;
    QVERIFY(panel.connectToBoard(0x0000));
    panel.clickRelay(3);
    QVERIFY(panel.board.expectReceived("03+//"));

    if (reset)
        panel.board.resetClient();
    else
        panel.board.closeClient();
    QTRY_COMPARE(panel.status(), u"Disconnected"_s);
    QCOMPARE(panel.button("connectButton")->text(), u"Connect"_s);
    QVERIFY(!panel.relay(3)->isEnabled());
    QVERIFY(!panel.button("refreshButton")->isEnabled());
    QCOMPARE(panel.state().respondWaiting, 3);
    QCOMPARE(panel.tcpClient()->state() == 7, false);

    QVERIFY(panel.connectToBoard(0x2000));
}

void ConnectionTest::portText_data()
{
    QTest::addColumn<QString>("text");
    // The port an attempt must reach; 0 where the text must fail the start with "Error".
    QTest::addColumn<int>("port");
    QTest::newRow("empty") << u""_s << 0;
    QTest::newRow("letters") << u"abc"_s << 0;
    QTest::newRow("zero") << u"0"_s << 0;
    QTest::newRow("negative") << u"-1"_s << 0;
    QTest::newRow("above range") << u"65536"_s << 0;
    QTest::newRow("fraction") << u"8899.5"_s << 0;
    QTest::newRow("huge") << u"99999999999"_s << 0;
    QTest::newRow("number and letters") << u"88x99"_s << 0;
    QTest::newRow("spaces around") << u" 43817 "_s << 43817;
    QTest::newRow("above signed 16 bits") << u"32768"_s << 32768;
    QTest::newRow("highest") << u"65535"_s << 65535;
    QTest::newRow("leading zero") << u"08899"_s << 8899;
}

void ConnectionTest::portText()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    PanelHarness panel;
    QTcpServer listener;
    if (port != 0 && !listener.listen(QHostAddress::LocalHost, static_cast<quint16>(port)))
        QSKIP("that loopback port is taken here");

    panel.typeAddress(u"127.0.0.1"_s, text);
    panel.clickConnect();
    if (port == 0) {
        QCOMPARE(panel.status(), u"Error"_s);
        QCOMPARE(panel.tcpClient()->state(), 0);
        QCOMPARE(panel.button("connectButton")->text(), u"Connect"_s);
        QVERIFY(!panel.relay(1)->isEnabled());
        QCOMPARE(panel.textBox("portTextBox")->text(), text);
        QCOMPARE(panel.state().respondWaiting, 0);
        QCOMPARE(panel.state().userClick, true);
    } else {
        QTRY_VERIFY(listener.hasPendingConnections());
        QTRY_COMPARE(panel.status(), u"Connected"_s);
        QCOMPARE(panel.button("connectButton")->text(), u"Disconnect"_s);
    }
}

void ConnectionTest::refusedPortShowsErrorAndTheNextClickStartsCleanly()
{
    PanelHarness panel;
    panel.typeAddress(u"127.0.0.1"_s, QString::number(closedPort()));
    panel.clickConnect();
    QCOMPARE(panel.status(), u"Connecting..."_s);
    QTRY_COMPARE(panel.status(), u"Error"_s);
    QCOMPARE(panel.tcpClient()->state(), 0);
    QCOMPARE(panel.button("connectButton")->text(), u"Connect"_s);
    QVERIFY(!panel.relay(1)->isEnabled());

    QVERIFY(panel.connectToBoard(0x0101));
}

void ConnectionTest::hostText_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("finalStatus");
    const QString error = u"Error"_s;
    QTest::newRow("empty") << u""_s << error;
    QTest::newRow("spaces") << u"   "_s << error;
    QTest::newRow("10,000 characters") << QString(10000, u'a') << error;
    QTest::newRow("shell characters") << u"127.0.0.1; touch %1 #"_s << error;
    QTest::newRow("ipv6 loopback, nothing there") << u"::1"_s << error;
    QTest::newRow("localhost") << u"localhost"_s << u"Success"_s;
    QTest::newRow("numeric") << u"127.0.0.1"_s << u"Success"_s;
}

void ConnectionTest::hostText()
{
    QFETCH(QString, host);
    QFETCH(QString, finalStatus);
    PanelHarness panel;
    QTemporaryDir scratch;
    const QString marker = scratch.filePath(u"ran"_s);
    if (host.contains(u"%1"_s))
        host = host.arg(marker);

    panel.typeAddress(host, QString::number(panel.board.port()));
    panel.clickConnect();
    QTRY_VERIFY_WITH_TIMEOUT(panel.status() == u"Error"_s || panel.board.hasClient(), 10000);
    if (panel.board.hasClient()) {
        QVERIFY(panel.board.expectReceived("ask//"));
        panel.board.reply(stateBytes(0x0001));
        QTRY_COMPARE(panel.status(), u"Success"_s);
    }
    QCOMPARE(panel.status(), finalStatus);
    QCOMPARE(panel.textBox("ipTextBox")->text(), host);
    QVERIFY(!QFile::exists(marker));
}

void ConnectionTest::doubleClickEndsInOneConnection()
{
#ifdef Q_OS_WIN
    QSKIP("Under Wine the first attempt connects inside the second click, and the first click "
          "then shows Error");
#endif
    PanelHarness panel;
    panel.typeAddress(u"127.0.0.1"_s, QString::number(panel.board.port()));
    // The second click is queued, so it runs while the first lets pending events through.
    QMetaObject::invokeMethod(panel.button("connectButton"), &QPushButton::click,
                              Qt::QueuedConnection);
    panel.clickConnect();
    QVERIFY(panel.board.expectReceived("ask//"));
    panel.board.reply(stateBytes(0x00F0));
    QTRY_COMPARE(panel.status(), u"Success"_s);
    QCOMPARE(panel.tcpClient()->state(), 7);
    QVERIFY(panel.board.hasClient());
    QCOMPARE(panel.shownState(), 0x00F0);
}

QTEST_MAIN(ConnectionTest)
#include "connection_test.moc"
