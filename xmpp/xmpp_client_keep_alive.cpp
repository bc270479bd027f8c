// Keep-alive and silence probes: an idle session shows it is alive (an SM ack request, else a ping), and inbound
// silence past the limit sends one probe per period so that the owner's liveness check sees traffic.
#include "xmpp_client.h"

#include "xmpp/stream_management.h"
#include "xmpp/xmpp_namespaces.h"

#include <QWebSocket>

#include <algorithm>

namespace ostrel::xmpp {

namespace {
constexpr auto kMaxSilenceCheckPeriod = std::chrono::milliseconds(5000);
constexpr auto kMinTimerPeriod = std::chrono::milliseconds(100);
} // namespace

void XmppClient::startKeepAlive()
{
    _keepAliveTimer.start(std::max(_settings.keepAliveInterval, kMinTimerPeriod));
    const auto period = std::clamp(_settings.silenceProbeAfter / 3, kMinTimerPeriod, kMaxSilenceCheckPeriod);
    _silenceTimer.start(period);
}

void XmppClient::sendProbe()
{
    if (_phase != Phase::Ready)
        return;
    if (_sm && _sm->active()) {
        sendFrame(XmlElement(QStringLiteral("r"), kSmNs).toString());
    } else {
        XmlElement iq(QStringLiteral("iq"), kClientNs);
        const QString id = newId();
        iq.setAttribute(QStringLiteral("type"), QStringLiteral("get"));
        iq.setAttribute(QStringLiteral("id"), id);
        iq.setAttribute(QStringLiteral("to"), _domain);
        iq.appendChild(XmlElement(QStringLiteral("ping"), kPingNs));
        if (const auto token = _iqRouter.add(id, Jid::fromString(_domain), {}))
            QTimer::singleShot(_settings.defaultIqTimeout, this, [this, id, token] { _iqRouter.remove(id, *token); });
        sendFrame(iq.toString());
    }
    if (_socket)
        _socket->ping();
}

void XmppClient::onKeepAlive()
{
    sendProbe();
}

void XmppClient::onSilenceCheck()
{
    if (_phase != Phase::Ready)
        return;
    const qint64 now = _clock.elapsed();
    const qint64 silence = _settings.silenceProbeAfter.count();
    const qint64 sinceInbound = _lastInboundMono < 0 ? now : now - _lastInboundMono;
    if (sinceInbound < silence)
        return;
    // One probe per silence period.
    if (_lastProbeMono >= 0 && _lastProbeMono >= _lastInboundMono && now - _lastProbeMono < silence)
        return;
    _lastProbeMono = now;
    log(LogLevel::Debug, QStringLiteral("[xmpp] inbound silence; probing the link"));
    sendProbe();
}

} // namespace ostrel::xmpp
