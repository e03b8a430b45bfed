// The controls the panel reads and writes, handed over by the window that owns them.
#pragma once

#include <array>

class BoardSocket;
class QCheckBox;
class QLineEdit;
class QPushButton;
class StatusLine;

struct PanelControls {
    // Relay n (1..16) at index n - 1.
    std::array<QCheckBox*, 16> relays{};
    QPushButton* allOnButton = nullptr;
    QPushButton* allOffButton = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* connectButton = nullptr;
    QLineEdit* ipTextBox = nullptr;
    QLineEdit* portTextBox = nullptr;
    StatusLine* statusLabel = nullptr;
    BoardSocket* tcpClient = nullptr;

    [[nodiscard]] QCheckBox* relay(int n) const
    {
        return relays.at(static_cast<std::size_t>(n - 1));
    }
};
