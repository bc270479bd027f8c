// Server clock offset (XEP-0202 entity time).
#include "data/network/xmpp_service.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include <QDateTime>

#include <algorithm>
#include <optional>
#include <utility>

namespace ostrel {

namespace {
const QString kTimeNs = QStringLiteral("urn:xmpp:time");
}

QCoro::Task<> XmppService::syncServerTime()
{
    if (!_sessionReady)
        co_return;
    QPointer<XmppService> self(this);
    // The answer's stamp lies somewhere in the round trip: a long one (a busy server, a full link) leaves the
    // offset off by up to half of it, so the shortest of a few tries counts.
    std::optional<std::pair<qint64, qint64>> best; // offset, round trip
    for (int attempt = 0; attempt < kServerTimeTries; ++attempt) {
        if (attempt > 0) {
            co_await _sleepFor(kServerTimeRetryDelay);
            if (!self || !_sessionReady)
                co_return;
        }
        const QString id = newStanzaId();
        const qint64 t0 = _clock->nowMs();
        const QString iq = xmpp::iqStanza(QStringLiteral("get"), id, _ownDomain,
                                          xmpp::XmlElement(QStringLiteral("time"), kTimeNs))
                               .toString();
        const auto reply = co_await _sendRawIq(iq, id, kRawIqTimeout);
        if (!self)
            co_return;
        if (!reply)
            continue;
        const qint64 t1 = _clock->nowMs();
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
    if (_serverClockMeasured && roundTrip > kServerTimeTrustedRoundTrip.count() && roundTrip > _serverClockRoundTripMs) {
        _log(xmpp::LogLevel::Info, QStringLiteral("[serverTime] offset %1 ms kept; the answer took %2 ms")
                                       .arg(_serverClockOffsetMs)
                                       .arg(roundTrip));
        co_return;
    }
    _serverClockOffsetMs = offset;
    _serverClockRoundTripMs = roundTrip;
    _serverClockMeasured = true;
    _log(xmpp::LogLevel::Info,
         QStringLiteral("[serverTime] offset %1 ms (round trip %2 ms)").arg(offset).arg(roundTrip));
}

} // namespace ostrel
