// What the encryption layer uses of the messaging service besides its parts: a way to start tasks, the IQ
// channel, the incoming merge's appliers, the outbox's flush for one peer and the service's streams.
#pragma once

#include "data/network/call/call_signal.h"
#include "data/network/incoming/incoming_appliers.h"
#include "data/network/task_spawner.h"
#include "data/network/xmpp_event.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

// Sends an IQ and waits for the reply with that id; none on a failure to send or time-out.
using IqFunction = std::function<QCoro::Task<std::optional<xmpp::XmlElement>>(QString iq, QString id)>;

struct E2eLayerFaces {
    TaskSpawner spawn;
    std::function<void(xmpp::LogLevel level, const QString &line)> log;
    IqFunction sendIq;
    IncomingAppliers *appliers = nullptr;
    // A stored message's time, so that later own messages are stamped after it.
    std::function<void(qint64 ms)> noteMessageTime;
    // Withdraws the chat's notifications once it was read elsewhere.
    std::function<QCoro::Task<>(QString chat)> clearChatNotifications;
    // Registers the push token again now that the device id is known.
    std::function<QCoro::Task<>()> reregisterPushWithDevice;
    // Sends what waited in the outbox for the peer's first device.
    std::function<QCoro::Task<>(QString peer, bool ignoreWindow)> flushPendingForPeer;
    // Sends a stanza as it is; false when the connection refused it.
    std::function<bool(const QString &stanza)> sendSignal;
    // The service's streams.
    std::function<void(const XmppEvent &)> events;
    std::function<void(const XmppEvent &)> state;
    std::function<void(const IncomingCallSignal &)> callSignals;
};

} // namespace ostrel
