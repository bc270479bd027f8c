/*
 * Builds and sends outgoing call signals and reads signal text back. A signal from newCallSignal
 * goes through CallSignalSender::send, which has encodeCallSignal turn it into a chat message and
 * hands the text to the transport. Fingerprints take a separate path through sendFingerprint,
 * which gives the transport the bare values instead of a stanza. runLoggedCallTask wraps a
 * coroutine so that its exceptions end in the log.
 */
#include "data/network/call/call_signaling.h"

#include "data/network/call/call_state.h"
#include "data/network/call/webrtc_call_media.h"
#include "xmpp/stanza_builders.h"

#include <QUuid>

#include <stdexcept>

namespace ostrel {

namespace {

// Relies on the enum's order: propose to retract are 0 to 4, and offer, at 5, is the first kind
// outside. Where a new kind is inserted decides its namespace and whether it carries a
// description.
bool isHandshake(CallSignalKind kind)
{
    return kind <= CallSignalKind::retract;
}

} // namespace

QString encodeCallSignal(const CallSignal &signal, const QString &fromBareJid, const QString &toBareJid)
{
    const QString kind = callSignalKindName(signal.kind);
    xmpp::XmlElement message = xmpp::messageStanza(toBareJid);
    // The sender's address sits between the recipient and the type.
    message.setAttribute(QStringLiteral("from"), fromBareJid);
    message.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    // The message and the signal element carry the same id, so the parser finds the same one
    // whether it reads the element or falls back to the message.
    message.setAttribute(QStringLiteral("id"), signal.id);
    xmpp::XmlElement element(kind, isHandshake(signal.kind) ? kJingleMessageNs : kOstrelCallNs);
    element.setAttribute(QStringLiteral("id"), signal.id);
    element.setAttribute(QStringLiteral("session"), signal.session);
    if (signal.reason)
        element.setAttribute(QStringLiteral("reason"), *signal.reason);
    if (signal.kind == CallSignalKind::fingerprint && signal.value)
        element.setAttribute(QStringLiteral("value"), *signal.value);
    // Only these kinds carry the media type; the others are read back as "audio", whatever
    // signal.media held.
    if (isHandshake(signal.kind)) {
        xmpp::XmlElement description(QStringLiteral("description"), QStringLiteral("urn:xmpp:jingle:apps:rtp:1"));
        description.setAttribute(QStringLiteral("media"), signal.media);
        element.appendChild(std::move(description));
    }
    if (signal.sdp) {
        // Line ends as an XML parser reads them (CRLF and lone CR become LF); the media layer restores CRLF.
        QString sdp = *signal.sdp;
        // CRLF has to go first: replacing the lone CR before it would turn one CRLF into two line
        // feeds and put blank lines into the SDP.
        sdp.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        xmpp::XmlElement sdpElement(QStringLiteral("sdp"), kOstrelCallNs);
        sdpElement.setText(sdp);
        element.appendChild(std::move(sdpElement));
    }
    if (signal.kind == CallSignalKind::candidate) {
        xmpp::XmlElement candidate(QStringLiteral("candidate"), kOstrelCallNs);
        candidate.setAttribute(QStringLiteral("candidate"), signal.candidate.value_or(QString()));
        if (signal.mid)
            candidate.setAttribute(QStringLiteral("mid"), *signal.mid);
        if (signal.mline)
            candidate.setAttribute(QStringLiteral("mline"), QString::number(*signal.mline));
        element.appendChild(std::move(candidate));
    }
    message.appendChild(std::move(element));
    return message.toString();
}

// Carries no id of its own, so parsePayload takes the id from the fallback it is given.
QString callFingerprintElement(const QString &session, const QString &value)
{
    xmpp::XmlElement fingerprint(QStringLiteral("fingerprint"), kOstrelCallNs);
    fingerprint.setAttribute(QStringLiteral("session"), session);
    fingerprint.setAttribute(QStringLiteral("value"), value);
    return fingerprint.toString();
}

// Malformed text throws, while well-formed XML without a signal gives none. The root is taken as
// the message and only its children are examined, so a bare signal element as root also gives
// none.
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
    // Each signal gets a fresh id; the session is what ties the signals of one call together.
    signal.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    signal.session = session;
    signal.media = QStringLiteral("audio");
    return signal;
}

// Both parameters are taken by value, so that they live in the coroutine's frame for as long as
// the task is awaited.
QCoro::Task<> runLoggedCallTask(QCoro::Task<> task, QString tag)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        callLog(QStringLiteral("[call] %1 failed: %2").arg(tag, redactRelayCredentials(QString::fromUtf8(e.what()))));
    } catch (...) {
        callLog(QStringLiteral("[call] %1 failed").arg(tag));
    }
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
    // Without a sendSignal function the signal is dropped silently.
    if (_transport.sendSignal)
        _transport.sendSignal(encodeCallSignal(signal, _ownBareJid, peerBareJid));
}

// Completes without sending when the transport has no function for it. An exception from the
// transport reaches whoever awaits this task.
QCoro::Task<> CallSignalSender::sendFingerprint(const QString &peerBareJid, const QString &session, const QString &value)
{
    if (_transport.sendCallFingerprint)
        co_await _transport.sendCallFingerprint(peerBareJid, session, value);
}

} // namespace ostrel
