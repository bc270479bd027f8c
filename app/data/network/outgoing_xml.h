// Small pieces of the hand-built outgoing stanzas.
#pragma once

#include "data/network/xmpp_service.h"

namespace ostrel::outgoing {

// ` name="value"` with the value attribute-escaped.
inline QString attr(const QString &name, const QString &value)
{
    return QLatin1Char(' ') + name + QStringLiteral("=\"") + XmppService::_escapeXmlAttr(value) + QLatin1Char('"');
}

// An attachment address the upload already replaced with its server address.
inline bool isUploadedAddress(const QString &url)
{
    return url.startsWith(QLatin1String("http://")) || url.startsWith(QLatin1String("https://"));
}

} // namespace ostrel::outgoing
