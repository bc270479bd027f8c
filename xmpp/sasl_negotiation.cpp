/*
 * Drives one SASL login as a small state machine that does no input or output itself: each call
 * returns a Step telling the caller what to send or how the login ended. start() chooses the
 * mechanism and resets the state, then each server element goes through handle(). For SCRAM,
 * _finalSent tells the first challenge from the second, and _verified remembers a server signature
 * that came before <success/>. PLAIN leaves _scram null, which is how handle() tells the two
 * apart.
 */
#include "sasl_negotiation.h"

#include "xmpp/xmpp_namespaces.h"

namespace ostrel::xmpp {

namespace {

QString base64(const QByteArray &data)
{
    // "=" stands for data that is present but empty, as opposed to an element without text;
    // fromBase64Text() reverses it.
    return data.isEmpty() ? QStringLiteral("=") : QString::fromLatin1(data.toBase64());
}

QByteArray fromBase64Text(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == u"=")
        return {};
    return QByteArray::fromBase64(trimmed.toLatin1());
}

SaslNegotiation::Step send(XmlElement frame)
{
    // The kind keeps its default, Send.
    SaslNegotiation::Step step;
    step.frame = std::move(frame);
    return step;
}

SaslNegotiation::Step protocolError(const QString &condition, const QString &text, const QString &logLine)
{
    SaslNegotiation::Step step;
    step.kind = SaslNegotiation::Step::Kind::ProtocolError;
    step.condition = condition;
    step.text = text;
    step.logLine = logLine;
    return step;
}

SaslNegotiation::Step signatureMismatch()
{
    return protocolError(QStringLiteral("policy-violation"), QStringLiteral("server signature mismatch"),
                         QStringLiteral("[xmpp] server signature mismatch"));
}

} // namespace

SaslNegotiation::Step SaslNegotiation::start(const QStringList &offered, const QString &user, const QString &password,
                                             bool tls)
{
    // A new attempt must not inherit the last one's progress: a leftover _verified would let a
    // success without data pass with no proof from the server.
    _scram.reset();
    _finalSent = false;
    _verified = false;
    XmlElement auth(QStringLiteral("auth"), kSaslNs);
    QByteArray initial;
    if (offered.contains(u"SCRAM-SHA-256") || offered.contains(u"SCRAM-SHA-1")) {
        const auto hash = offered.contains(u"SCRAM-SHA-256") ? ScramClient::Hash::Sha256 : ScramClient::Hash::Sha1;
        _scram = std::make_unique<ScramClient>(hash, user, password);
        _mechanism = ScramClient::mechanismName(hash);
        initial = _scram->clientFirstMessage();
    } else if (offered.contains(u"PLAIN") && tls) {
        _mechanism = QStringLiteral("PLAIN");
        // Layout is NUL, user, NUL, password; the empty part before the first NUL is the
        // authorisation identity, so the server derives it from the user. For "ann" and "pw" that
        // makes 7 bytes.
        initial = QByteArray(1, '\0') + user.toUtf8() + QByteArray(1, '\0') + password.toUtf8();
    } else {
        Step failed;
        failed.kind = Step::Kind::Failed;
        failed.condition = QStringLiteral("invalid-mechanism");
        failed.logLine = QStringLiteral("[xmpp] no acceptable SASL mechanism among: %1").arg(offered.join(u' '));
        return failed;
    }
    auth.setAttribute(QStringLiteral("mechanism"), _mechanism);
    auth.setText(base64(initial));
    return send(std::move(auth));
}

SaslNegotiation::Step SaslNegotiation::handle(const XmlElement &element)
{
    const QString &name = element.name();
    if (name == u"challenge") {
        // True for PLAIN, before start(), and once an outcome has dropped the client.
        if (!_scram)
            return protocolError(QStringLiteral("policy-violation"), QStringLiteral("unexpected SASL challenge"), {});
        const QByteArray data = fromBase64Text(element.text());
        XmlElement response(QStringLiteral("response"), kSaslNs);
        // First challenge: the server-first message, answered with the proof.
        if (!_finalSent) {
            const auto final = _scram->clientFinalMessage(data);
            if (!final) {
                Step bad = protocolError(QStringLiteral("policy-violation"), QStringLiteral("bad SCRAM challenge"),
                                         QStringLiteral("[xmpp] unacceptable SCRAM challenge"));
                // The exchange is still open on the server's side here, so it is told to abort
                // before the stream ends.
                bad.abort = true;
                return bad;
            }
            _finalSent = true;
            response.setText(base64(*final));
        } else {
            // Some servers send the server-final message as a challenge.
            if (!_scram->verifyServerFinal(data))
                return signatureMismatch();
            // The response stays without text: it only acknowledges the server's proof, and
            // <success/> is still to come.
            _verified = true;
        }
        return send(std::move(response));
    }
    if (name == u"success") {
        if (_scram) {
            // Data-less success counts only when the server-final message already came as a challenge.
            const QByteArray data = fromBase64Text(element.text());
            // When data is present it alone decides, even if an earlier challenge was verified.
            // Text of "=" decodes to nothing and so counts as no data.
            const bool verified = data.isEmpty() ? _verified : _scram->verifyServerFinal(data);
            if (!verified)
                return signatureMismatch();
        }
        // The exchange is over; dropping the client makes a later challenge a protocol error.
        _scram.reset();
        Step done;
        done.kind = Step::Kind::Authenticated;
        done.logLine = QStringLiteral("[xmpp] authenticated");
        return done;
    }
    if (name == u"failure") {
        Step failed;
        failed.kind = Step::Kind::Failed;
        for (const auto &child : element.children()) {
            // The condition is the name of the first SASL child that is not the human-readable
            // `text`, so the order of the two does not matter.
            if (child.namespaceUri() == kSaslNs && child.name() != u"text") {
                failed.condition = child.name();
                break;
            }
        }
        // Callers can rely on a condition even when the server names none.
        if (failed.condition.isEmpty())
            failed.condition = QStringLiteral("not-authorized");
        failed.logLine = QStringLiteral("[xmpp] authentication failed: %1").arg(failed.condition);
        _scram.reset();
        return failed;
    }
    return {};
}

} // namespace ostrel::xmpp
