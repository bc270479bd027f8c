// IQ requests of the account: sent as text, answered by id, held until the session is ready; and the
// routing of incoming IQ requests to their handlers.
#pragma once

#include "data/network/connection/service_clock.h"
#include "data/network/connection/service_waiter.h"
#include "xmpp/stanza.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

namespace xmpp {
class XmppClient;
}

using namespace std::chrono_literals;

class IqChannel : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRawIqTimeout = 8s;
    static constexpr std::chrono::milliseconds kSendWhenReadyWait = 20s;

    using IqSend = std::function<QCoro::Task<std::optional<xmpp::XmlElement>>(QString, QString)>;
    // A handler of incoming IQ requests (get or set); it answers the request itself.
    using IqRequestHandler = std::function<void(const xmpp::Stanza &request)>;

    // What the channel works on: the client of the connection (none before it is made), whether the
    // connection is in use at all, and where its lines go.
    struct Link {
        ServiceClock *clock = nullptr;
        std::function<xmpp::XmppClient *()> client;
        std::function<bool()> active;
        xmpp::LogSink log;
    };
    explicit IqChannel(Link link);
    ~IqChannel() override;

    // The session as the connection reports it; requests wait for it.
    void setSessionReady(bool ready);
    [[nodiscard]] bool sessionReady() const { return _sessionReady; }
    // True when the session is ready within `limit`.
    QCoro::Task<bool> waitUntilSession(std::chrono::milliseconds limit);

    // Sends a hand-built IQ and waits for the reply with that id (result or error). Never throws; none on a
    // failure to send, on time-out, or when no session comes within the time-out.
    QCoro::Task<std::optional<xmpp::XmlElement>> sendRawIq(QString iq, QString id,
                                                           std::chrono::milliseconds timeout = kRawIqTimeout);
    // `sendRawIq` with the default time-out; handed as a function to the encryption and call clients.
    QCoro::Task<std::optional<xmpp::XmlElement>> sendIqXml(QString iq, QString id);
    [[nodiscard]] IqSend sendIqXmlFunction();
    // Fire and forget: sent when the session is (or becomes, within 20 s) ready, else dropped.
    void sendRawWhenSessionReady(QString stanza);

    // Requests whose first child is `name` in `ns` go to `handler`; requests nobody handles are answered
    // with service-unavailable.
    void addIqRequestHandler(const QString &name, const QString &ns, IqRequestHandler handler);
    void onIqRequest(const xmpp::Stanza &stanza);

Q_SIGNALS:
    // Every report of the session's state, as it is set (before the steps that follow it run).
    void sessionReported(bool ready);

private:
    QCoro::Task<> _sendWhenReady(QString stanza);
    void _log(xmpp::LogLevel level, const QString &line) const;

    struct IqRoute {
        QString name;
        QString ns;
        IqRequestHandler handler;
    };
    Link _link;
    bool _sessionReady = false;
    std::shared_ptr<ServiceWaiter<bool>> _sessionWaiter = std::make_shared<ServiceWaiter<bool>>();
    std::vector<IqRoute> _iqRoutes;
};

} // namespace ostrel
