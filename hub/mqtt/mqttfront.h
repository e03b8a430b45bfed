// The hub as an MQTT device: the board's availability and state, retained, under
// "prefix/id/"; commands taken from "relay/N/set" and "all/set" into the board session's queue;
// Home Assistant's discovery once per connection to the broker. Topics name relays by number
// only, so no relay name ever goes into a topic.
#pragma once

#include "boardsession.h"
#include "hubstate.h"
#include "mosquittoclient.h"
#include "mqttsettings.h"
#include "relaynames.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QString>
#include <cstdint>
#include <optional>

namespace hub {

class MqttFront : public QObject {
    Q_OBJECT

public:
    MqttFront(BoardSession& session, const RelayNames& names, MqttSettings settings,
              QObject* parent = nullptr);

    // Starts connecting to the broker; false when the MQTT library cannot be set up.
    [[nodiscard]] bool start();

signals:
    void message(const QString& line);

private:
    void brokerConnected();
    void brokerDisconnected(const QString& reason, std::chrono::milliseconds retryIn);
    void brokerMessage(const QString& topic, const QByteArray& payload, bool retained);
    void sessionStateChanged(const HubState& state);
    void sessionStopped();

    void relayCommand(int relay, const QString& topic, const QByteArray& payload);
    void allCommand(const QString& topic, const QByteArray& payload);
    void ignore(const QString& topic, const QByteArray& payload, const QString& why);
    // Logs the command's outcome; once done, publishes the state read back, with `relays` (a
    // mask like a state word) published whether they changed or not.
    [[nodiscard]] Completion logResult(const QString& what, std::uint16_t relays);

    // Discovery configs by topic, as this run publishes them; none without discovery.
    [[nodiscard]] QHash<QString, QByteArray> discoveryConfigs() const;
    void publishDiscovery();
    // Reads back the configs retained under this hub's id, until the marker returns or the
    // timeout, and clears those this run does not publish.
    void startDiscoverySweep();
    void finishDiscoverySweep();
    [[nodiscard]] bool isOwnDiscoveryTopic(const QString& topic) const;
    void publishState(const HubState& state, std::uint16_t confirmed = 0);
    void publishAvailability();
    void publish(const QString& topic, const QByteArray& payload, bool retain = true);

    [[nodiscard]] QString topic(const QString& rest) const;
    [[nodiscard]] QString relayTopic(int relay, const QString& leaf) const;
    [[nodiscard]] QString brokerText() const;

    BoardSession& session;
    const RelayNames& names;
    const MqttSettings config;
    MosquittoClient* client = nullptr;
    // Command topics by relay number, built once: incoming topics are only ever compared.
    QHash<QString, int> relaySetTopics;
    // What this connection to the broker has carried so far; nothing right after connecting.
    std::optional<HubState> publishedState;
    // The word the relays' retained states say; nothing while none is current.
    std::optional<std::uint16_t> publishedWord;
    // The relays published for publishedState, as a mask like a state word.
    std::uint16_t sentForRead = 0;
    std::optional<bool> publishedOnline;
    bool wasConnected = false;
    // The discovery topics this run publishes, and the retained ones read back so far.
    QSet<QString> publishedDiscovery;
    QSet<QString> retainedDiscovery;
    QTimer* sweepTimer = nullptr;
    // Tells this connection's marker from one an earlier connection left in flight.
    QByteArray sweepMarker;
};

} // namespace hub
