#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrova TCP"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrova/icon.png")));
    // Lets Wayland desktops match the window to its installed desktop entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.kestrova.KestrovaTCP"));

    MainWindow window;
    window.show();
    return QApplication::exec();
}
