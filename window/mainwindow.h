// The panel window: its controls, their names, texts, places and tab order.
#pragma once

#include <QWidget>

// Names the program to the system: its name, icon and desktop entry. Called once, before the
// window is built.
void describeApplication();

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The board address the IP box starts with.
    static constexpr auto defaultBoardAddress = "192.168.1.200";
    static constexpr auto defaultBoardPort = "8899";
};
