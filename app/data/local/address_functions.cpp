/*
 * Cuts chat addresses down to a contact label, each function building on the one before.
 */
#include "data/local/address_functions.h"

namespace ostrel {

QString bareJid(const QString &address)
{
    const qsizetype slash = address.indexOf(QLatin1Char('/'));
    return slash < 0 ? address : address.left(slash);
}

QString localpart(const QString &address)
{
    if (address.isEmpty())
        return {};
    const QString bare = bareJid(address);
    // Searching after the "/" cut ignores an "@" behind the slash: "room/a@b" gives "room".
    const qsizetype at = bare.indexOf(QLatin1Char('@'));
    return at < 0 ? bare : bare.left(at);
}

QString displayLabel(const std::optional<QString> &name, const QString &address)
{
    const QString trimmed = name ? name->trimmed() : QString();
    if (!trimmed.isEmpty() && !trimmed.contains(QLatin1Char('@')))
        return trimmed;
    // A stored name that looks like an address is shortened too: "ann@host" becomes "ann".
    if (trimmed.contains(QLatin1Char('@')))
        return localpart(trimmed);
    return localpart(address);
}

} // namespace ostrel
