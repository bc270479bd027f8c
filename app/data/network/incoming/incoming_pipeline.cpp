/*
 * Sorts every received message stanza: it is dropped, emitted as a call signal, claimed by the
 * encryption intake, or handed to the merge. onMessageStanza runs these stages synchronously, and
 * the first one that takes a stanza ends its way. Work that has to wait is spawned as a coroutine,
 * so the handler returns without waiting for it. The static identity helpers supply the id under
 * which the merge looks for a stored copy.
 */
#include "data/network/incoming/incoming_pipeline.h"

#include "data/network/archive/archive_intake.h"
#include "data/network/call/call_signaling.h"
#include "data/network/connection/spawn_logged.h"
#include "data/network/incoming/message_merge.h"
#include "data/network/incoming/stanza_parser.h"

#include <QPointer>

namespace ostrel {

using xmpp::XmlElement;

IncomingPipeline::IncomingPipeline(Link link) : _link(std::move(link)) {}

void IncomingPipeline::spawn(QCoro::Task<> task, const QString &tag)
{
    spawnLogged(std::move(task), tag, _link.log);
}

void IncomingPipeline::log(xmpp::LogLevel level, const QString &line) const
{
    if (_link.log)
        _link.log(level, line);
}

// A null intake puts the unattached one back, so _e2eIntake holds an object at all times and
// claimedByE2e can dereference it unchecked.
void IncomingPipeline::setE2eIntake(std::unique_ptr<E2eIntakeOps> intake)
{
    _e2eIntake = intake ? std::move(intake) : std::make_unique<E2eUnattachedIntake>();
}

void IncomingPipeline::onMessageStanza(const xmpp::Stanza &stanza)
{
    if (stanza.element.isNull())
        return;
    // Has to run first: rawMessageIdentity looks inside carbons and archive results without asking
    // who sent them.
    if (forgedWrapper(stanza)) {
        log(xmpp::LogLevel::Warning,
            QStringLiteral("[incoming] dropped a carbon or archive result not sent by the own account"));
        return;
    }
    if (auto signal = parseCallSignal(stanza)) {
        // An empty sender means "consumed": nothing is emitted, yet the stanza still stops here
        // and does not reach the merge.
        if (!signal->from.isEmpty())
            Q_EMIT callSignals(*signal);
        return;
    }
    if (claimedByE2e(stanza))
        return;

    // A copy of a message already stored complete (stanza id and server time) is dropped. Archive results
    // skip the store read here: an archived message known by its origin id is checked by the archive intake
    // in its one store lookup per batch, and the id of an archived receipt, marker, reaction or correction
    // names no stored message.
    const auto identity = rawMessageIdentity(stanza);
    std::optional<XmppEvent> event = StanzaParser::fromMessage(stanza, _link.ownBareJid);
    // mergeNow only reads the event, so after a false it is still whole and can be moved into
    // mergeStanza.
    if (!event || _link.merge->mergeNow(identity, *event))
        return;
    spawn(_link.merge->mergeStanza(identity, std::move(*event)), QStringLiteral("[incoming]"));
}

bool IncomingPipeline::forgedWrapper(const xmpp::Stanza &stanza) const
{
    // Carbons come from the own bare JID only; archive results only as the library marked them.
    if (StanzaParser::_carbonOf(stanza.element) && !StanzaParser::_fromOwnAccount(stanza, _link.ownBareJid))
        return true;
    return ArchiveIntake::mamResult(stanza) && !stanza.isArchiveResult;
}

bool IncomingPipeline::claimedByE2e(const xmpp::Stanza &stanza)
{
    E2eIntakeOps &intake = *_e2eIntake;
    if (auto update = intake.parseE2eDeviceListUpdate(stanza)) {
        spawn(_link.applyDeviceListUpdate(update->sender, update->devicesXml), QStringLiteral("[e2e]"));
        return true;
    }
    // Device links hand out account keys: only the own account may send them, and only to this device.
    const bool fromOwnAccount = StanzaParser::bare(stanza.element.attribute(u"from")) == _link.ownBareJid;
    const std::optional<qint64> ownDevice = _link.e2e().ownDeviceId();
    if (auto link = intake.parseDeviceLink(stanza.element)) {
        if (fromOwnAccount && ownDevice && link->targetDeviceId == ownDevice) {
            // The lambda captures nothing and takes its values as parameters. Parameters are
            // copied into the coroutine's frame, while captures would live in the lambda object,
            // which is gone once this block ends.
            auto accept = [](E2eIntakeOps *ops, E2eDeviceLink l) -> QCoro::Task<> {
                (void)co_await ops->acceptDeviceLink(l.ephemeralKey, l.sealed);
            };
            spawn(accept(&intake, *link), QStringLiteral("[e2e]"));
        } else {
            log(xmpp::LogLevel::Warning,
                QStringLiteral("[e2e] device link dropped (not from the own account or not for this device)"));
        }
        // A refused link counts as claimed too; otherwise it would go on to the merge as an
        // ordinary message.
        return true;
    }
    if (auto request = intake.parseDeviceLinkRequest(stanza.element)) {
        if (fromOwnAccount && ownDevice && request->targetDeviceId == ownDevice && request->newDeviceId
            && !request->ephemeralKey.isEmpty()) {
            spawn(intake.onLinkRequest(request->ephemeralKey, *request->newDeviceId, request->proof),
                  QStringLiteral("[e2e]"));
        } else {
            log(xmpp::LogLevel::Warning,
                QStringLiteral("[e2e] link request dropped (not from the own account or not for this device)"));
        }
        return true;
    }
    if (auto context = intake.extractE2eContext(stanza.element, _link.ownBareJid)) {
        auto ingest = [](QPointer<IncomingPipeline> self, E2eStanzaContext c) -> QCoro::Task<> {
            // The device step finishes before the content is ingested. The pipeline can be
            // destroyed during that wait, hence the check of self afterwards; the intake is read
            // after the wait, so one installed meanwhile is the one used.
            co_await self->_link.e2e().ensurePeerE2eDevices(c.from, c.senderDeviceId, true);
            if (self)
                co_await self->_e2eIntake->ingestE2e(std::move(c));
        };
        spawn(ingest(this, std::move(*context)), QStringLiteral("[incoming]"));
        return true;
    }
    return false;
}

std::optional<IncomingCallSignal> IncomingPipeline::parseCallSignal(const xmpp::Stanza &stanza) const
{
    auto signal = parseCallSignalIn(stanza);
    if (!signal)
        return std::nullopt;
    // A bounce of an own signal carries its payload back: it is nobody's signal. The fingerprint counts
    // only end-to-end encrypted; a plain one is anyone's word. Both are consumed without effect.
    if (stanza.element.attribute(u"type") == u"error" || signal->signal.kind == CallSignalKind::fingerprint)
        return IncomingCallSignal{};
    return signal;
}

// Looks in three places, in this order: the stanza's own children, carbons from the own account,
// and a marked archive result. The first payload found wins. A carbon without a usable message,
// signal or peer is skipped and the search goes on.
std::optional<IncomingCallSignal> IncomingPipeline::parseCallSignalIn(const xmpp::Stanza &stanza) const
{
    const XmlElement &m = stanza.element;
    if (m.children().empty())
        return std::nullopt;
    for (const XmlElement &child : m.children()) {
        if (auto signal = CallSignaling::parsePayload(child)) {
            IncomingCallSignal incoming;
            incoming.from = _link.normalizeJid(StanzaParser::bare(m.attribute(u"from")));
            incoming.signal = std::move(*signal);
            return incoming;
        }
    }
    if (StanzaParser::_fromOwnAccount(stanza, _link.ownBareJid)) {
        for (const XmlElement &child : m.children()) {
            if (child.namespaceUri() != ns::kCarbons)
                continue;
            const XmlElement *inner = StanzaParser::_forwardedMessage(&child);
            if (!inner)
                continue;
            auto signal = CallSignaling::parse(*inner);
            if (!signal)
                continue;
            // The peer is the other side of the call: the recipient of a sent carbon, the sender
            // of a received one. A sent carbon addressed to bob@host/phone therefore gives
            // bob@host to normalizeJid.
            const bool sent = child.name() == u"sent";
            const QString peer =
                _link.normalizeJid(sent ? StanzaParser::bare(inner->attribute(u"to")) : inner->attribute(u"from"));
            if (peer.isEmpty())
                continue;
            // The last two values tell the sources apart: true, false for a sent carbon, false,
            // false for a received one, and false, true for the archive branch below.
            return IncomingCallSignal{peer, std::move(*signal), sent, false};
        }
    }
    if (stanza.isArchiveResult) {
        if (const XmlElement *inner = StanzaParser::_forwardedMessage(ArchiveIntake::mamResult(stanza))) {
            if (auto signal = CallSignaling::parse(*inner)) {
                const QString from = _link.normalizeJid(StanzaParser::bare(inner->attribute(u"from")));
                if (!from.isEmpty())
                    return IncomingCallSignal{from, std::move(*signal), false, true};
            }
        }
    }
    return std::nullopt;
}

bool IncomingPipeline::isRetractionStanza(const XmlElement &element)
{
    return StanzaParser::_findChild(&element, u"retract", ns::kRetract)
        || StanzaParser::_findChild(&element, u"retracted", ns::kRetract);
}

// The origin id goes before the id attribute, as in rawMessageIdentity. With origin id "a1" and id
// "s9" the result is "a1"; with no origin id it is "s9"; with neither there is none.
std::optional<QString> IncomingPipeline::forwardedIdentity(const XmlElement &element)
{
    const XmlElement *inner = StanzaParser::_forwardedMessage(&element);
    if (!inner || isRetractionStanza(*inner))
        return std::nullopt;
    QString id = StanzaParser::_originId(*inner);
    if (id.isEmpty())
        id = inner->attribute(u"id");
    return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

std::optional<QString> IncomingPipeline::rawMessageIdentity(const xmpp::Stanza &stanza)
{
    const XmlElement &m = stanza.element;
    for (const auto &[name, ns] : {std::pair{u"result", ns::kMam}, std::pair{u"sent", ns::kCarbons},
                                   std::pair{u"received", ns::kCarbons}}) {
        // A wrapper's answer is final, even when it is none. Falling back to the outer stanza's id
        // would name the envelope and not the message inside it.
        if (const XmlElement *wrapper = StanzaParser::_findChild(&m, QStringView(name), ns))
            return forwardedIdentity(*wrapper);
    }
    // With an identity, a retraction could be taken for a copy of a stored message and dropped by
    // the merge; without one it skips that check.
    if (isRetractionStanza(m))
        return std::nullopt;
    QString id = StanzaParser::_originId(m);
    if (id.isEmpty())
        id = m.attribute(u"id");
    return id.isEmpty() ? std::nullopt : std::optional<QString>(id);
}

} // namespace ostrel
