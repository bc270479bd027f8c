// Stream management on the client's streams (XEP-0198): the store and state per account, ack requests and
// answers, enabling, resuming, and the counts a server must not exceed.
#include "xmpp_client.h"

#include "xmpp/sm_store.h"
#include "xmpp/stream_management.h"
#include "xmpp/xmpp_namespaces.h"

namespace ostrel::xmpp {

namespace {

constexpr auto kAckRequestDelay = std::chrono::milliseconds(200);

std::optional<quint32> parseH(const XmlElement &element)
{
    bool ok = false;
    const qulonglong h = element.attribute(u"h").toULongLong(&ok);
    if (!ok || h > 0xFFFFFFFFull)
        return std::nullopt;
    return quint32(h);
}

} // namespace

void XmppClient::openStreamManagement()
{
    if (!_settings.streamManagement) {
        _sm.reset();
        return;
    }
    if (_sm && _smAccount == _accountJid.bareString() && _smRoot == _settings.dataRoot)
        return;
    _sm.reset();
    // The store logs through whatever sink the client has at the time.
    _smStore = std::make_unique<SmStore>(_settings.dataRoot, [this](LogLevel level, const QString &line) { log(level, line); });
    if (!_smStore->movedAside().isEmpty())
        log(LogLevel::Warning,
            QStringLiteral("[xmpp] unreadable stream-management database moved to %1").arg(_smStore->movedAside()));
    if (!_smStore->isOpen())
        log(LogLevel::Warning, QStringLiteral("[xmpp] stream-management database unavailable; state kept in memory"));
    _smAccount = _accountJid.bareString();
    _smRoot = _settings.dataRoot;
    _sm = std::make_unique<StreamManagement>(_smStore.get(), _smAccount);
}

bool XmppClient::trackOutbound(const QString &name, const QString &text)
{
    if (!_sm->track(name, text)) {
        log(LogLevel::Warning, QStringLiteral("[xmpp] %1 unacknowledged stanzas; %2 not sent")
                                   .arg(StreamManagement::kMaxUnacknowledged)
                                   .arg(name));
        return false;
    }
    if (_phase == Phase::Ready && !_ackRequestTimer.isActive())
        _ackRequestTimer.start(kAckRequestDelay);
    return true;
}

void XmppClient::handledCountTooHigh(quint32 h)
{
    log(LogLevel::Error, QStringLiteral("[xmpp] server acknowledged more than was sent (h=%1, sent %2)")
                             .arg(h)
                             .arg(_sm->sentCount()));
    XmlElement tooHigh(QStringLiteral("handled-count-too-high"), kSmNs);
    tooHigh.setAttribute(QStringLiteral("h"), QString::number(h));
    tooHigh.setAttribute(QStringLiteral("send-count"), QString::number(_sm->sentCount()));
    // The server's view of the session cannot be trusted: no resume; what is unacknowledged stays queued for
    // the next login.
    _sm->sessionClosed();
    failStream(QStringLiteral("undefined-condition"), QStringLiteral("handled-count-too-high"), tooHigh);
}

void XmppClient::handleStreamManagement(const XmlElement &element)
{
    const QString &name = element.name();
    if (!_sm)
        return;
    if (name == u"r") {
        if (_sm->active()) {
            // What the server is told it may drop is on disk first.
            _sm->saveInbound();
            XmlElement ack(QStringLiteral("a"), kSmNs);
            ack.setAttribute(QStringLiteral("h"), QString::number(_sm->inbound()));
            sendFrame(ack.toString());
        }
        return;
    }
    if (name == u"a") {
        const auto h = parseH(element);
        if (_sm->active() && h && !_sm->acknowledge(*h))
            handledCountTooHigh(*h);
        return;
    }
    if (name == u"enabled" && _phase == Phase::Enabling) {
        const QString resume = element.attribute(u"resume");
        const bool resumable = resume == u"true" || resume == u"1";
        const auto carried = _sm->enabled(element.attribute(u"id"), resumable, _boundJid.toString());
        log(LogLevel::Info, QStringLiteral("[xmpp] stream management enabled (resumable %1, resending %2)")
                                .arg(resumable ? u"yes" : u"no")
                                .arg(carried.size()));
        for (const auto &item : carried)
            sendFrame(item.xml);
        if (!carried.empty())
            _ackRequestTimer.start(kAckRequestDelay);
        becomeReady(false);
        return;
    }
    if (name == u"resumed" && _phase == Phase::Resuming) {
        const auto h = parseH(element);
        if (element.attribute(u"previd") != _sm->resumeId() || !h) {
            log(LogLevel::Error, QStringLiteral("[xmpp] server resumed another session"));
            _sm->sessionClosed();
            failStream(QStringLiteral("undefined-condition"), QStringLiteral("bad resumed answer"));
            return;
        }
        const auto resend = _sm->resumed(*h);
        if (!resend) {
            handledCountTooHigh(*h);
            return;
        }
        _boundJid = Jid::fromString(_sm->sessionJid());
        log(LogLevel::Info, QStringLiteral("[xmpp] session resumed (resending %1)").arg(resend->size()));
        for (const auto &item : *resend)
            sendFrame(item.xml);
        if (!resend->empty())
            _ackRequestTimer.start(kAckRequestDelay);
        becomeReady(true);
        return;
    }
    if (name == u"failed") {
        if (_phase == Phase::Resuming) {
            log(LogLevel::Info, QStringLiteral("[xmpp] previous session is gone; starting a new one"));
            _sm->resumeFailed(parseH(element));
            bindResource();
        } else if (_phase == Phase::Enabling) {
            log(LogLevel::Warning, QStringLiteral("[xmpp] stream management refused"));
            _smOffered = false;
            finishSession();
        }
    }
}

} // namespace ostrel::xmpp
