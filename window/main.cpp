#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrova TCP"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrova/icon.png")));

    MainWindow window;
    window.show();
    return QApplication::exec();
}
