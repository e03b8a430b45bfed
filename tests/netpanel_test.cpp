// The panel on a host of its own, in front of a board on another host (tests/net_panel_test.py
// starts it inside the lab's `desk` namespace). The board's link dies without a reset between
// two steps: the driver cuts it when this program prints "cut", then answers on standard input.

#include "keepalive.h"
#include "mainwindow.h"
#include "panelcontrols.h"
#include "statusline.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <iostream>
#include <string>

using namespace std::chrono_literals;

class NetPanelTest : public QObject {
    Q_OBJECT

private slots:
    void vanishedBoardEndsInDisconnected();
};

void NetPanelTest::vanishedBoardEndsInDisconnected()
{
    const QString host = qEnvironmentVariable("KESTROVA_NET_BOARD_HOST");
    const QString port = qEnvironmentVariable("KESTROVA_NET_BOARD_PORT");
    QVERIFY2(!host.isEmpty() && !port.isEmpty(), "run by tests/net_panel_test.py");

    MainWindow window;
    window.show();
    const PanelControls& controls = window.controls();
    const auto status = [&] {
        return controls.statusLabel->text();
    };
    controls.ipTextBox->setText(host);
    controls.portTextBox->setText(port);
    QTest::mouseClick(controls.connectButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Success"), 10000);
    QVERIFY(!controls.relay(3)->isChecked());

    QTest::mouseClick(controls.relay(3), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Success"), 10000);
    QVERIFY(controls.relay(3)->isChecked());

    std::cout << "cut" << std::endl;
    std::string answer;
    QVERIFY(std::getline(std::cin, answer) && answer == "cut");
    QElapsedTimer sinceCut;
    sinceCut.start();

    // Nothing is sent on the panel's own: only keepalive can find that the board is gone.
    const auto bound = std::chrono::milliseconds(keepalive::standard.bound());
    // Not QTRY: on a miss it would wait twice as long again to say when it came.
    static_cast<void>(QTest::qWaitFor([&] { return status() == QLatin1String("Disconnected"); },
                                      static_cast<int>((bound + 5s).count())));
    QCOMPARE(status(), QStringLiteral("Disconnected"));
    QCOMPARE(controls.statusLabel->toolTip(), QStringLiteral("No answer from the board for %1 s")
                                                  .arg(keepalive::standard.bound().count()));
    // Not some other end: keepalive waits its idle time before the first probe.
    QVERIFY2(sinceCut.elapsed() >= std::chrono::milliseconds(keepalive::standard.idle).count(),
             qPrintable(QStringLiteral("ended after %1 ms").arg(sinceCut.elapsed())));
    QVERIFY(!controls.relay(3)->isEnabled());
    std::cout << "disconnected after " << sinceCut.elapsed() << " ms" << std::endl;
}

QTEST_MAIN(NetPanelTest)
#include "netpanel_test.moc"
