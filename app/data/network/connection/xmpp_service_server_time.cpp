// Server clock offset (XEP-0202 entity time).
#include "data/network/xmpp_service.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include <QDateTime>

namespace ostrel {

namespace {
const QString kTimeNs = QStringLiteral("urn:xmpp:time");
}

QCoro::Task<> XmppService::syncServerTime()
{
    if (!_sessionReady)
        co_return;
    QPointer<XmppService> self(this);
    const QString id = newStanzaId();
    const qint64 t0 = _clock->nowMs();
    const QString iq =
        xmpp::iqStanza(QStringLiteral("get"), id, _ownDomain, xmpp::XmlElement(QStringLiteral("time"), kTimeNs)).toString();
    const auto reply = co_await _iq->sendRawIq(iq, id, kRawIqTimeout);
    if (!self || !reply)
        co_return;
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
    _serverClockOffsetMs = serverMs - (t0 + (t1 - t0) / 2);
    _serverClockMeasured = true;
}

} // namespace ostrel
