/*
 * Turns a list of emojis into a `reactions` element and back; read() finds the element in a
 * message and leaves the list to emojisOf().
 */
#include "xmpp/reactions.h"

namespace ostrel::xmpp::reactions {

XmlElement build(const QString &id, const QStringList &emojis)
{
    XmlElement e(QStringLiteral("reactions"), kNs);
    e.setAttribute(QStringLiteral("id"), id);
    for (const QString &emoji : emojis)
        e.appendTextChild(QStringLiteral("reaction"), emoji);
    return e;
}

QStringList emojisOf(const XmlElement &reactions)
{
    QStringList out;
    for (const XmlElement &child : reactions.children()) {
        // Matched by name alone, so the namespace of a child is not looked at.
        if (child.name() != u"reaction")
            continue;
        const QString emoji = child.innerText().trimmed();
        // A child holding only white space adds nothing; duplicates are kept.
        if (!emoji.isEmpty())
            out << emoji;
    }
    return out;
}

std::optional<Reactions> read(const XmlElement &message)
{
    const XmlElement *found = message.firstChild(u"reactions", kNs);
    if (!found)
        return std::nullopt;
    return Reactions{found->attribute(u"id"), emojisOf(*found)};
}

} // namespace ostrel::xmpp::reactions
