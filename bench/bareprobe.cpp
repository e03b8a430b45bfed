// kestrova-bench-bare: the least Qt window, one button, built and shown as the panel is.
//   startup   prints monotonicNs() once the first frame is painted, and quits
//   memory    prints its peak RSS once the first frame is painted, and quits
#include "probekit.h"

#include <QApplication>
#include <QPushButton>
#include <QWidget>
#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Bare"));

    QWidget window;
    // The panel window's size, so that both paint as many pixels.
    window.resize(12615 / 15, 3105 / 15);
    auto* button = new QPushButton(QStringLiteral("Button"), &window);
    button->setGeometry(8, 8, 120, 25);

    const QString mode = QCoreApplication::arguments().value(1);
    new bench::FirstPaint(&window, [&] {
        bool done = true;
        if (mode == QLatin1String("startup")) {
            std::printf("painted-ns=%lld\n", static_cast<long long>(bench::monotonicNs()));
        } else if (mode == QLatin1String("memory")) {
            std::printf("peak-rss-kib=%ld\n", bench::peakRssKib());
        } else {
            std::fprintf(stderr, "usage: kestrova-bench-bare startup | memory\n");
            done = false;
        }
        std::fflush(stdout);
        QCoreApplication::exit(done ? 0 : 1);
    });
    window.show();
    return QApplication::exec();
}
