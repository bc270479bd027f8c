/*
 * Builds and reads chat state elements, with one table of names deciding in both directions what
 * counts as a state.
 */
#include "xmpp/chat_states.h"

#include <array>

namespace ostrel::xmpp::chatstates {

namespace {

constexpr std::array<QStringView, 5> kStates = {u"composing", u"paused", u"active", u"inactive", u"gone"};

} // namespace

bool isState(QStringView state)
{
    return std::find(kStates.begin(), kStates.end(), state) != kStates.end();
}

XmlElement build(const QString &state)
{
    if (!isState(state))
        return {};
    return XmlElement(state, kNs);
}

std::optional<QString> read(const XmlElement &message)
{
    for (const XmlElement &child : message.children()) {
        if (child.namespaceUri() != kNs && child.namespaceUri() != kAltNs)
            continue;
        // An unknown name in a matching namespace is skipped, so a later valid child can still
        // supply the state.
        if (isState(child.name()))
            return child.name();
    }
    return std::nullopt;
}

} // namespace ostrel::xmpp::chatstates
