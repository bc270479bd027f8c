// Stream negotiation after the stream opens: SASL, restart, resumption or resource binding, the legacy
// session, enabling stream management, ready.
#include "xmpp_client.h"

#include "xmpp/resource_binding.h"
#include "xmpp/stream_management.h"
#include "xmpp/xmpp_namespaces.h"

#include <QPointer>

namespace ostrel::xmpp {

// Takes a stream from its features element to a usable session, with _phase gating the steps so
// that an answer arriving in another phase is ignored. The first features element leads to SASL;
// success reopens the stream, and the next one, seen with _authenticated set, leads to resumption
// or to binding. Binding goes on through the session request, if required, and the enabling of
// stream management to becomeReady. Where code runs on after a signal, it first checks a QPointer
// and _generation, since a slot may have deleted the client or moved it to another generation.
void XmppClient::handleFeatures(const XmlElement &features)
{
    if (_phase != Phase::AwaitFeatures)
        return;
    if (!_authenticated) {
        const XmlElement *mechanisms = features.firstChild(u"mechanisms", kSaslNs);
        if (!mechanisms) {
            failStream(QStringLiteral("policy-violation"), QStringLiteral("no SASL offered"));
            return;
        }
        startSasl(*mechanisms);
        return;
    }
    // False whenever there is no _sm. The value is kept because finishSession needs it after
    // binding, when these features are gone.
    _smOffered = _sm && features.firstChild(u"sm", kSmNs);
    const XmlElement *session = features.firstChild(u"session", kSessionNs);
    // A session element marked optional needs no request; only an unmarked one makes onBound send
    // it.
    _sessionRequired = session && !session->firstChild(u"optional");
    if (_sm && _sm->canResume()) {
        if (_smOffered) {
            _phase = Phase::Resuming;
            XmlElement resume(QStringLiteral("resume"), kSmNs);
            // This side's count of handled stanzas, from which the server knows what it has to
            // resend.
            resume.setAttribute(QStringLiteral("h"), QString::number(_sm->inbound()));
            resume.setAttribute(QStringLiteral("previd"), _sm->resumeId());
            log(LogLevel::Info, QStringLiteral("[xmpp] resuming the previous session"));
            sendFrame(resume.toString());
            return;
        }
        // No answer from the server is involved here, so there is no h to pass on, unlike the
        // failed answer in handleStreamManagement.
        _sm->resumeFailed(std::nullopt);
    }
    bindResource();
}

void XmppClient::startSasl(const XmlElement &mechanisms)
{
    QStringList offered;
    for (const XmlElement *m : mechanisms.childrenNamed(u"mechanism"))
        offered << m->text().trimmed();
    const auto step = _sasl.start(offered, _accountJid.local(), _settings.password, _settings.tls);
    if (step.kind == SaslNegotiation::Step::Kind::Failed) {
        log(LogLevel::Error, step.logLine);
        QPointer<XmppClient> self(this);
        const quint64 gen = _generation;
        Q_EMIT authenticationFailed(step.condition);
        if (self && gen == _generation)
            closeTransport(TransportState::Failure);
        return;
    }
    log(LogLevel::Info, QStringLiteral("[xmpp] authenticating with %1").arg(_sasl.mechanism()));
    _phase = Phase::Sasl;
    sendFrame(step.frame.toString());
}

void XmppClient::handleSasl(const XmlElement &element)
{
    if (_phase != Phase::Sasl)
        return;
    const auto step = _sasl.handle(element);
    switch (step.kind) {
    case SaslNegotiation::Step::Kind::Send:
        // A null frame means there is nothing to answer yet; the phase stays Sasl for the next
        // element.
        if (!step.frame.isNull())
            sendFrame(step.frame.toString());
        return;
    case SaslNegotiation::Step::Kind::Authenticated:
        _authenticated = true;
        log(LogLevel::Info, step.logLine);
        // SASL success requires a fresh stream. _authenticated stays set across it, so the next
        // features element takes the second half of handleFeatures.
        _phase = Phase::AwaitOpen;
        sendOpen();
        return;
    case SaslNegotiation::Step::Kind::ProtocolError:
        if (!step.logLine.isEmpty())
            log(LogLevel::Error, step.logLine);
        if (step.abort)
            sendFrame(XmlElement(QStringLiteral("abort"), kSaslNs).toString());
        failStream(step.condition, step.text);
        return;
    case SaslNegotiation::Step::Kind::Failed: {
        log(LogLevel::Warning, step.logLine);
        QPointer<XmppClient> self(this);
        const quint64 gen = _generation;
        Q_EMIT authenticationFailed(step.condition);
        if (self && gen == _generation) {
            sendFrame(XmlElement(QStringLiteral("close"), kFramingNs).toString());
            closeTransport(TransportState::Disconnected);
        }
        return;
    }
    }
}

// Adds the reply handler before sending, so the reply finds it in the router. The captured
// generation and the phase check drop a late reply from an earlier connection.
void XmppClient::bindResource()
{
    _phase = Phase::Binding;
    const QString id = newId();
    const quint64 gen = _generation;
    _internalIqIds << id;
    (void)_iqRouter.add(id, Jid(), [this, gen](const XmlElement &reply) {
        if (gen == _generation && _phase == Phase::Binding)
            onBound(reply);
    });
    sendFrame(bindRequest(id, _accountJid.resource()).toString());
}

void XmppClient::onBound(const XmlElement &reply)
{
    const auto bound = boundJidFrom(reply, _accountJid);
    if (!bound) {
        log(LogLevel::Error, QStringLiteral("[xmpp] resource binding failed"));
        failStream(QStringLiteral("undefined-condition"), QStringLiteral("resource binding failed"));
        return;
    }
    _boundJid = *bound;
    log(LogLevel::Info, QStringLiteral("[xmpp] bound resource"));
    if (_sessionRequired) {
        _phase = Phase::StartingSession;
        const QString id = newId();
        const quint64 gen = _generation;
        _internalIqIds << id;
        (void)_iqRouter.add(id, Jid(), [this, gen](const XmlElement &) {
            if (gen == _generation && _phase == Phase::StartingSession)
                finishSession();
        });
        sendFrame(sessionRequest(id).toString());
        return;
    }
    finishSession();
}

// Runs once or twice per login. If stream management is offered, it waits for the server's answer;
// on failed, handleStreamManagement clears _smOffered and calls it again, which then takes the
// path below.
void XmppClient::finishSession()
{
    if (_smOffered) {
        _phase = Phase::Enabling;
        XmlElement enable(QStringLiteral("enable"), kSmNs);
        enable.setAttribute(QStringLiteral("resume"), QStringLiteral("true"));
        sendFrame(enable.toString());
        return;
    }
    std::vector<SmQueuedStanza> leftover;
    if (_sm)
        leftover = _sm->takeLeftoverWithoutSm();
    // Stanzas left in the queue go out before becomeReady, so they precede whatever slots send on
    // streamNegotiated. They are written directly and not tracked.
    for (const auto &item : leftover)
        sendFrame(item.xml);
    becomeReady(false);
}

// The phase is set before the signal because send() writes only in Ready, and slots may send at
// once.
void XmppClient::becomeReady(bool resumed)
{
    _phase = Phase::Ready;
    _lastProbeMono = -1;
    startKeepAlive();
    log(LogLevel::Info, QStringLiteral("[xmpp] session ready (%1)").arg(resumed ? u"resumed" : u"new"));
    Q_EMIT streamNegotiated(resumed);
}

} // namespace ostrel::xmpp
