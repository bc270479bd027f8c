/*
 * Translates between signal kinds and their wire names and reads CallSignal values out of XML.
 * parse offers the children of a message to parsePayload in turn, which filters by namespace and
 * element name and then fills the fields from attributes, child elements or text. No state is kept
 * between calls. Input that is no signal gives an empty optional, but a signal with parts missing
 * is still returned, so the caller has to check the fields it needs.
 */
#include "data/network/call/call_signal.h"

#include <array>

namespace ostrel {

namespace {

// Indexed by the enum's value in both directions, so the order must match CallSignalKind: offer is
// 5 in both. A kind appended to the enum alone would make callSignalKindName read past the end.
constexpr std::array<const char *, 10> kKindNames = {"propose", "proceed", "ringing", "reject", "retract",
                                                     "offer",   "answer",  "candidate", "fingerprint", "terminate"};

std::optional<QString> attributeOf(const xmpp::XmlElement &element, QStringView name)
{
    return element.attributeIfPresent(name);
}

std::optional<int> intAttribute(const xmpp::XmlElement &element, QStringView name)
{
    const auto text = element.attributeIfPresent(name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const int value = text->toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

QString callSignalKindName(CallSignalKind kind)
{
    return QString::fromLatin1(kKindNames[std::size_t(kind)]);
}

std::optional<CallSignalKind> callSignalKindFromName(QStringView name)
{
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (name == QLatin1String(kKindNames[i]))
            return CallSignalKind(i);
    }
    return std::nullopt;
}

std::optional<CallSignal> CallSignaling::parsePayload(const xmpp::XmlElement &element,
                                                      const std::optional<QString> &fallbackId)
{
    const QString &ns = element.namespaceUri();
    if (ns != kJingleMessageNs && ns != kOstrelCallNs)
        return std::nullopt;
    const auto kind = callSignalKindFromName(element.name());
    if (!kind)
        return std::nullopt;

    CallSignal signal;
    signal.kind = *kind;
    // With id "a" on the element and "m" on the message, id and session both become "a"; without
    // the element's id both become "m". With neither, both are empty.
    signal.id = attributeOf(element, u"id").value_or(fallbackId.value_or(QString()));
    signal.session = attributeOf(element, u"session").value_or(signal.id);
    bool candidateFromChild = false;
    for (const xmpp::XmlElement &child : element.children()) {
        if (child.namespaceUri() != kOstrelCallNs)
            continue;
        if (child.name() == u"sdp") {
            signal.sdp = child.innerText();
        } else if (child.name() == u"candidate") {
            signal.candidate = attributeOf(child, u"candidate");
            signal.mid = attributeOf(child, u"mid");
            signal.mline = intAttribute(child, u"mline");
            candidateFromChild = signal.candidate.has_value();
        }
    }
    // The three fields are taken from one place together: a child without the candidate attribute
    // has its mid and mline overwritten here too.
    if (*kind == CallSignalKind::candidate && !candidateFromChild) {
        signal.candidate = attributeOf(element, u"candidate");
        signal.mid = attributeOf(element, u"mid");
        signal.mline = intAttribute(element, u"mline");
    }
    // An sdp child wins over the element's own text, even when that child is empty.
    if ((*kind == CallSignalKind::offer || *kind == CallSignalKind::answer) && !signal.sdp) {
        const QString text = element.text();
        if (!text.isEmpty())
            signal.sdp = text;
    }
    signal.media = attributeOf(element, u"media").value_or(QStringLiteral("audio"));
    // The last child with a media attribute wins over the element itself. The namespace is not
    // checked, because the description that encodeCallSignal writes is in neither call namespace.
    for (const xmpp::XmlElement &child : element.children()) {
        if (const auto media = attributeOf(child, u"media"))
            signal.media = *media;
    }
    if (*kind == CallSignalKind::fingerprint)
        signal.value = attributeOf(element, u"value").value_or(element.text());
    signal.reason = attributeOf(element, u"reason");
    return signal;
}

std::optional<CallSignal> CallSignaling::parse(const xmpp::XmlElement &message)
{
    const auto fallback = message.attributeIfPresent(u"id");
    for (const xmpp::XmlElement &child : message.children()) {
        if (auto signal = parsePayload(child, fallback))
            return signal;
    }
    return std::nullopt;
}

} // namespace ostrel
