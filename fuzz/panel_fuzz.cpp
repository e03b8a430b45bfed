// Board replies from the fuzzer, through the real panel window over loopback.
//
// An input is: one byte that picks what the panel waits for (Refresh, a relay box, All ON, All
// OFF, or a fresh connection), two bytes of the state the board reports first, then chunks of
// reply bytes, each a length byte (1..32) and that many bytes. The board writes each chunk once
// the panel has handled the one before. After every chunk the panel must show only what the board
// reported, have sent nothing while it set the boxes, and be ready for the user again.
#include "boardsocket.h"
#include "mainwindow.h"
#include "panel.h"
#include "relayprotocol.h"
#include "statusline.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// A broken invariant ends the run here, where libFuzzer keeps the input.
void require(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "panel_fuzz: %s\n", what);
    __builtin_trap();
}

// Whole "ask//" texts, the last one perhaps not all there yet.
bool onlyStateQueries(QByteArrayView bytes)
{
    const QByteArrayView ask(relay::askCommand.data(),
                             static_cast<qsizetype>(relay::askCommand.size()));
    for (qsizetype at = 0; at < bytes.size(); at += ask.size()) {
        if (!ask.startsWith(bytes.sliced(at, std::min(ask.size(), bytes.size() - at))))
            return false;
    }
    return true;
}

// Hands over each connection as the bare system socket, so the board reads and writes it
// directly, with no event handling of its own between the panel's steps.
class BoardListener : public QTcpServer {
public:
    [[nodiscard]] int takeConnection() { return std::exchange(pending, -1); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (pending >= 0)
            ::close(pending);
        pending = static_cast<int>(descriptor);
        // Each chunk goes out as it is written, as from a board that answers at once.
        const int noDelay = 1;
        ::setsockopt(pending, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    }

private:
    int pending = -1;
};

constexpr int refreshMode = 0;
constexpr int reconnectMode = 19;
constexpr int modeCount = 20;
constexpr std::size_t longestChunk = 32;

class PanelRig {
public:
    PanelRig();
    void run(std::span<const std::uint8_t> input);

private:
    const PanelControls& controls() const { return window.controls(); }
    QCheckBox* relay(int n) const { return controls().relay(n); }
    QString status() const { return controls().statusLabel->text(); }
    std::uint16_t shownState() const;

    void connectPanel();
    void act(int mode);
    void reply(std::span<const std::uint8_t> chunk, const QByteArray& replied);
    void boardWrite(std::span<const std::uint8_t> bytes);
    void expectSent(std::string_view text);
    void expectOnlyStateQueries();
    void drainBoard();
    template <typename Done> void waitFor(Done done, const char* what);

    int argc = 1;
    char programName[11] = "panel_fuzz";
    std::array<char*, 2> argv{programName, nullptr};
    QApplication app{argc, argv.data()};
    MainWindow window;
    const Panel* panel = nullptr;
    BoardSocket* tcpClient = nullptr;
    BoardListener listener;
    int board = -1;
    // What the panel sent that the board has read and not yet checked.
    QByteArray received;
    // Bytes the board wrote, and bytes the panel was told of.
    qint64 written = 0;
    qint64 arrived = 0;
    int arrivals = 0;
    // True while the board's replies are handled: every box change must then be the program's.
    bool replying = false;
};

PanelRig::PanelRig()
{
    panel = &window.panel();
    tcpClient = controls().tcpClient;
    require(listener.listen(QHostAddress::LocalHost, 0), "cannot listen on loopback");

    // Connected after the panel's own handlers, so these run once the panel has handled an event.
    QObject::connect(tcpClient, &BoardSocket::dataArrival, &window, [this](qint64 byteCount) {
        arrived += byteCount;
        ++arrivals;
        require(tcpClient->getData().isEmpty(), "the panel left received bytes unread");
    });
    for (int n = 1; n <= relay::relayCount; ++n) {
        QObject::connect(relay(n), &QCheckBox::toggled, &window, [this] {
            if (!replying)
                return;
            require(!panel->state().userClick, "a box changed outside a state word");
            // What reached the board by now: the panel's own handler of this box has run.
            drainBoard();
            require(onlyStateQueries(received), "the panel sent a command while it set the boxes");
        });
    }

    window.show();
    controls().ipTextBox->setText(QStringLiteral("127.0.0.1"));
    controls().portTextBox->setText(QString::number(listener.serverPort()));
    connectPanel();
}

std::uint16_t PanelRig::shownState() const
{
    std::uint16_t word = 0;
    for (int n = 1; n <= relay::relayCount; ++n)
        word |= relay(n)->isChecked() ? static_cast<std::uint16_t>(0x8000 >> (n - 1)) : 0;
    return word;
}

template <typename Done> void PanelRig::waitFor(Done done, const char* what)
{
    const QDeadlineTimer deadline(5000);
    while (!done()) {
        require(!deadline.hasExpired(), what);
        QCoreApplication::processEvents();
    }
}

void PanelRig::connectPanel()
{
    controls().connectButton->click();
    waitFor([this] { return (board = listener.takeConnection()) >= 0; }, "no connection came");
    waitFor([this] { return status() == QLatin1String("Connected"); }, "the panel never connected");
    expectSent(relay::askCommand);
}

void PanelRig::drainBoard()
{
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto got = ::recv(board, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0)
            return;
        received.append(buffer.data(), got);
    }
}

void PanelRig::expectSent(std::string_view text)
{
    const auto size = static_cast<qsizetype>(text.size());
    waitFor(
        [&] {
            drainBoard();
            return received.size() >= size;
        },
        "the panel did not send its command");
    require(received == QByteArrayView(text.data(), size), "the panel sent the wrong command");
    received.clear();
}

// The panel answers board data with state queries and nothing else; the Refresh sent last is one.
void PanelRig::expectOnlyStateQueries()
{
    const QByteArrayView ask(relay::askCommand.data(),
                             static_cast<qsizetype>(relay::askCommand.size()));
    waitFor(
        [&] {
            drainBoard();
            return received.size() % ask.size() == 0 && received.endsWith(ask);
        },
        "the panel sent something other than state queries");
    require(onlyStateQueries(received), "the panel sent an unasked command");
    received.clear();
}

void PanelRig::boardWrite(std::span<const std::uint8_t> bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto put = ::send(board, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        require(put > 0 || errno == EAGAIN || errno == EINTR, "the board cannot write");
        if (put > 0)
            sent += static_cast<std::size_t>(put);
    }
    written += static_cast<qint64>(bytes.size());
    waitFor([this] { return arrived >= written; }, "the panel did not read what the board sent");
}

// Sets what the panel waits for, the way a user does.
void PanelRig::act(int mode)
{
    if (mode == refreshMode) {
        controls().refreshButton->click();
        expectSent(relay::askCommand);
    } else if (relay::isRelayNumber(mode)) {
        QCheckBox* box = relay(mode);
        box->click();
        expectSent(relay::relayCommand(mode, box->isChecked()));
    } else if (mode == Panel::allOnCode) {
        controls().allOnButton->click();
        expectSent(relay::allOnCommand);
    } else if (mode == Panel::allOffCode) {
        controls().allOffButton->click();
        expectSent(relay::allOffCommand);
    } else {
        controls().connectButton->click();
        require(status() == QLatin1String("Disconnected"), "Disconnect did not disconnect");
        ::close(board);
        connectPanel();
    }
    require(panel->state().respondWaiting == (mode == reconnectMode ? 0 : mode),
            "the action set the wrong reply code");
}

void PanelRig::reply(std::span<const std::uint8_t> chunk, const QByteArray& replied)
{
    const std::uint16_t before = shownState();
    const QString statusBefore = status();
    const qint16 waitingBefore = panel->state().respondWaiting;
    const int arrivalsBefore = arrivals;

    boardWrite(chunk);

    const auto& state = panel->state();
    require(state.userClick, "userClick stayed false");
    require(state.respondWaiting >= 0 && state.respondWaiting <= Panel::allOffCode,
            "respondWaiting holds no reply code");
    require(Panel::statusTexts().contains(status()), "the status line shows an unknown text");
    // A state word can only have been read when one was awaited, or after a confirmation that
    // came in an earlier read of this chunk.
    const bool couldApply = waitingBefore == Panel::stateWordCode || arrivals - arrivalsBefore > 1;
    const std::uint16_t shown = shownState();
    if (shown != before) {
        require(couldApply, "the boxes changed while no state word was awaited");
        require(status() == QLatin1String("Success"), "the boxes changed without Success");
        const char word[2] = {static_cast<char>(shown >> 8), static_cast<char>(shown & 0xFF)};
        require(replied.contains(QByteArrayView(word, 2)), "the boxes show a state not sent");
    }
    if (status() == QLatin1String("Success") && statusBefore != QLatin1String("Success"))
        require(couldApply && replied.size() >= 2, "Success without a state word");
}

void PanelRig::run(std::span<const std::uint8_t> input)
{
    if (input.size() < 3)
        return;
    const int mode = input[0] % modeCount;
    const std::array<std::uint8_t, 2> initial{input[1], input[2]};

    // The panel waits for a state word here: after connecting, or after the last input's Refresh.
    boardWrite(initial);
    require(shownState() == (initial[0] << 8 | initial[1]), "the board's state is not shown");
    act(mode);

    QByteArray replied;
    replying = true;
    for (std::size_t at = 3; at < input.size();) {
        const std::size_t length =
            std::min<std::size_t>(input[at] % longestChunk + 1, input.size() - at - 1);
        ++at;
        if (length == 0)
            break;
        const auto chunk = input.subspan(at, length);
        at += length;
        replied.append(reinterpret_cast<const char*>(chunk.data()),
                       static_cast<qsizetype>(chunk.size()));
        reply(chunk, replied);
    }
    replying = false;

    // Back to waiting for a state word, ready for the next input.
    controls().refreshButton->click();
    expectOnlyStateQueries();
    // Sockets of earlier connections, dropped outside any event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One window and connection for the whole run; each input leaves the panel as it found it.
    static PanelRig rig;
    rig.run(std::span(data, size));
    return 0;
}
