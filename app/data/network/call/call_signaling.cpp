#include "data/network/call/call_signaling.h"

#include "data/network/call/call_state.h"
#include "data/network/xmpp_service.h"

#include <QPointer>

#include <QUuid>

#include <stdexcept>

namespace ostrel {

namespace {

// &, <, >, " and, unless told otherwise, the apostrophe; in this order.
QString escaped(const QString &text, bool apostrophe = true)
{
    QString out = text;
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    out.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    if (apostrophe)
        out.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return out;
}

QString attr(const char *name, const QString &value)
{
    return QLatin1Char(' ') + QLatin1String(name) + QStringLiteral("=\"") + escaped(value) + QLatin1Char('"');
}

bool isHandshake(CallSignalKind kind)
{
    return kind <= CallSignalKind::retract;
}

} // namespace

QString encodeCallSignal(const CallSignal &signal, const QString &fromBareJid, const QString &toBareJid)
{
    const QString kind = callSignalKindName(signal.kind);
    QString xml = QStringLiteral("<message") + attr("to", toBareJid) + attr("from", fromBareJid)
        + attr("type", QStringLiteral("chat")) + attr("id", signal.id) + QLatin1Char('>');
    xml += QLatin1Char('<') + kind + attr("xmlns", isHandshake(signal.kind) ? kJingleMessageNs : kOstrelCallNs)
        + attr("id", signal.id) + attr("session", signal.session);
    if (signal.reason)
        xml += attr("reason", *signal.reason);
    if (signal.kind == CallSignalKind::fingerprint && signal.value)
        xml += attr("value", *signal.value);
    QString body;
    if (isHandshake(signal.kind))
        body += QStringLiteral("<description") + attr("xmlns", QStringLiteral("urn:xmpp:jingle:apps:rtp:1"))
            + attr("media", signal.media) + QStringLiteral("/>");
    if (signal.sdp)
        body += QStringLiteral("<sdp") + attr("xmlns", kOstrelCallNs) + QLatin1Char('>') + escaped(*signal.sdp)
            + QStringLiteral("</sdp>");
    if (signal.kind == CallSignalKind::candidate) {
        body += QStringLiteral("<candidate") + attr("xmlns", kOstrelCallNs)
            + attr("candidate", signal.candidate.value_or(QString()));
        if (signal.mid)
            body += attr("mid", *signal.mid);
        if (signal.mline)
            body += attr("mline", QString::number(*signal.mline));
        body += QStringLiteral("/>");
    }
    xml += body.isEmpty() ? QStringLiteral("/>") : QLatin1Char('>') + body + QStringLiteral("</") + kind + QLatin1Char('>');
    return xml + QStringLiteral("</message>");
}

QString callFingerprintElement(const QString &session, const QString &value)
{
    return QStringLiteral("<fingerprint xmlns=\"%1\" session=\"%2\" value=\"%3\"/>")
        .arg(kOstrelCallNs, escaped(session, false), escaped(value, false));
}

std::optional<CallSignal> parseCallSignalString(const QString &text)
{
    QString error;
    const auto root = xmpp::XmlElement::parse(text, &error);
    if (!root)
        throw std::runtime_error(("call signal is not well-formed XML: " + error).toStdString());
    return CallSignaling::parse(*root);
}

CallSignal newCallSignal(CallSignalKind kind, const QString &session)
{
    CallSignal signal;
    signal.kind = kind;
    signal.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    signal.session = session;
    signal.media = QStringLiteral("audio");
    return signal;
}

CallSignalTransport callSignalTransportFor(XmppService &service,
                                           decltype(CallSignalTransport::sendCallFingerprint) fingerprint)
{
    QPointer<XmppService> target(&service);
    if (!fingerprint) {
        fingerprint = [target](const QString &peer, const QString &session, const QString &value) -> QCoro::Task<> {
            if (target)
                co_await target->sendCallFingerprint(peer, session, value);
        };
    }
    return {[target](const QString &stanza) {
                if (target)
                    target->sendSignal(stanza);
            },
            std::move(fingerprint)};
}

CallSignalSender::CallSignalSender(QString ownBareJid, CallSignalTransport transport)
    : _ownBareJid(std::move(ownBareJid)), _transport(std::move(transport))
{
}

void CallSignalSender::send(const CallSignal &signal, const QString &peerBareJid)
{
    if (signal.kind == CallSignalKind::fingerprint) {
        // Never in the clear: the peer checks the SDP fingerprint against this one.
        callLog(QStringLiteral("[call] fingerprint signals go through the encrypted envelope only"));
        return;
    }
    if (_transport.sendSignal)
        _transport.sendSignal(encodeCallSignal(signal, _ownBareJid, peerBareJid));
}

QCoro::Task<> CallSignalSender::sendFingerprint(const QString &peerBareJid, const QString &session, const QString &value)
{
    if (_transport.sendCallFingerprint)
        co_await _transport.sendCallFingerprint(peerBareJid, session, value);
}

} // namespace ostrel
