// Server clock offset (XEP-0202 entity time).
#include "data/network/connection/server_time.h"

#include "data/network/connection/iq_channel.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/connection/spawn_logged.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include <QDateTime>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <optional>
#include <utility>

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
    // The answer's stamp lies somewhere in the round trip: a long one (a busy server, a full link) leaves the
    // offset off by up to half of it, so the shortest of a few tries counts.
    std::optional<std::pair<qint64, qint64>> best; // offset, round trip
    for (int attempt = 0; attempt < kServerTimeTries; ++attempt) {
        if (attempt > 0) {
            auto never = std::make_shared<ServiceWaiter<bool>>();
            (void)co_await never->wait(*_link.clock, kServerTimeRetryDelay);
            if (!self || !_link.iq->sessionReady())
                co_return;
        }
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const qint64 t0 = _link.clock->nowMs();
        const QString iq = xmpp::iqStanza(QStringLiteral("get"), id, _link.domain,
                                          xmpp::XmlElement(QStringLiteral("time"), kTimeNs))
                               .toString();
        const auto reply = co_await _link.iq->sendRawIq(iq, id, IqChannel::kRawIqTimeout);
        if (!self)
            co_return;
        if (!reply)
            continue;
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
        const qint64 roundTrip = std::max<qint64>(0, t1 - t0);
        if (!best || roundTrip < best->second)
            best = std::pair{serverMs - (t0 + roundTrip / 2), roundTrip};
        if (roundTrip <= kServerTimeTrustedRoundTrip.count())
            break;
    }
    if (!best)
        co_return;
    const auto [offset, roundTrip] = *best;
    // An uncertain measurement stands in only for one no better.
    if (_measured && roundTrip > kServerTimeTrustedRoundTrip.count() && roundTrip > _roundTripMs) {
        log(QStringLiteral("[serverTime] offset %1 ms kept; the answer took %2 ms").arg(_offsetMs).arg(roundTrip));
        co_return;
    }
    _offsetMs = offset;
    _roundTripMs = roundTrip;
    _measured = true;
    log(QStringLiteral("[serverTime] offset %1 ms (round trip %2 ms)").arg(offset).arg(roundTrip));
}

void ServerTime::log(const QString &line) const
{
    if (_link.log)
        _link.log(xmpp::LogLevel::Info, line);
}

} // namespace ostrel
