// A loopback port whose listener never answers: a connection attempt to it stays under way.
#pragma once

#include <QtGlobal>

class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    [[nodiscard]] quint16 port() const { return number; }

private:
    qintptr listener = -1;
    qintptr filler = -1;
    quint16 number = 0;
};
