// Small pieces of the hand-built outgoing stanzas.
#pragma once

#include "data/network/xmpp_service.h"

namespace ostrel::outgoing {

// ` name="value"` with the value attribute-escaped.
inline QString attr(const QString &name, const QString &value)
{
    return QLatin1Char(' ') + name + QStringLiteral("=\"") + xmpp::escapeXmlAttribute(value) + QLatin1Char('"');
}

} // namespace ostrel::outgoing
