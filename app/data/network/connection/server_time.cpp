// Server clock offset (XEP-0202 entity time).
#include "data/network/connection/server_time.h"

#include "data/network/connection/iq_channel.h"
#include "data/network/connection/spawn_logged.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include <QDateTime>
#include <QPointer>
#include <QUuid>

namespace ostrel {

namespace {
const QString kTimeNs = QStringLiteral("urn:xmpp:time");
}

ServerTime::ServerTime(Link link) : _link(std::move(link))
{
    if (!_link.clock)
        _link.clock = &ServiceClock::system();
    _timer = _link.clock->createTimer();
}

ServerTime::~ServerTime() = default;

void ServerTime::start()
{
    spawnLogged(syncServerTime(), QStringLiteral("[serverTime]"), _link.log);
    if (!_timer->isActive())
        _timer->start(kServerTimePeriod, true,
                      [this] { spawnLogged(syncServerTime(), QStringLiteral("[serverTime]"), _link.log); });
}

void ServerTime::stop()
{
    _timer->stop();
}

QCoro::Task<> ServerTime::syncServerTime()
{
    if (!_link.iq || !_link.iq->sessionReady())
        co_return;
    QPointer<ServerTime> self(this);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 t0 = _link.clock->nowMs();
    const QString iq = xmpp::iqStanza(QStringLiteral("get"), id, _link.domain,
                                      xmpp::XmlElement(QStringLiteral("time"), kTimeNs))
                           .toString();
    const auto reply = co_await _link.iq->sendRawIq(iq, id, IqChannel::kRawIqTimeout);
    if (!self || !reply)
        co_return;
    const qint64 t1 = _link.clock->nowMs();
    const xmpp::XmlElement *time = reply->firstChild(u"time", kTimeNs);
    const xmpp::XmlElement *utc = time ? time->firstChild(u"utc") : nullptr;
    if (!utc)
        co_return;
    QDateTime at = QDateTime::fromString(utc->innerText().trimmed(), Qt::ISODateWithMs);
    if (!at.isValid())
        co_return;
    // The element is UTC by definition; a stamp without a zone must not be read as local time.
    if (at.timeSpec() == Qt::LocalTime)
        at.setTimeSpec(Qt::UTC);
    // A stamp of whole seconds names a moment somewhere in that second: its middle is the best guess.
    const bool wholeSeconds = !utc->innerText().contains(QLatin1Char('.'));
    const qint64 serverMs = at.toMSecsSinceEpoch() + (wholeSeconds ? 500 : 0);
    _offsetMs = serverMs - (t0 + (t1 - t0) / 2);
    _measured = true;
}

} // namespace ostrel
