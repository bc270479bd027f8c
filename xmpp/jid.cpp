/*
 * Parses and prints addresses of the form local@domain/resource. Jid::parse cuts the text into
 * parts, lowercases local and domain, checks each part with the helpers above it and stores the
 * joined bare form, which the other methods reuse. Results of short texts go through a small cache
 * for each thread, so no lock is needed.
 */
#include "jid.h"

#include <QHash>

#include <algorithm>

namespace ostrel::xmpp {

namespace {

constexpr qsizetype kMaxPartBytes = 1023;

bool tooLong(const QString &part)
{
    // The limit counts UTF-8 bytes, not characters: 512 letters of two bytes each make 1024 and
    // are too long.
    return part.toUtf8().size() > kMaxPartBytes;
}

bool hasSpaceOrControl(const QString &part)
{
    for (const QChar ch : part) {
        if (ch.isSpace() || ch.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

bool validLocal(const QString &local)
{
    static const QString kForbidden = QStringLiteral("\"&'/:<>@");
    if (tooLong(local) || hasSpaceOrControl(local))
        return false;
    for (const QChar ch : local) {
        if (kForbidden.contains(ch))
            return false;
    }
    return true;
}

bool validDomain(const QString &domain)
{
    if (domain.isEmpty() || tooLong(domain) || hasSpaceOrControl(domain))
        return false;
    if (domain.startsWith(QLatin1Char('['))) { // IPv6 literal
        if (!domain.endsWith(QLatin1Char(']')) || domain.size() <= 2)
            return false;
        // Only the character set is checked, not the structure of the address. Lowercase a to f is
        // enough because parse() lowercases the domain first; [::1] passes, and [] already failed
        // on its size.
        const auto literalChar = [](QChar ch) {
            const char16_t u = ch.unicode();
            return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || u == u':' || u == u'.';
        };
        const QStringView inner = QStringView(domain).mid(1, domain.size() - 2);
        return std::all_of(inner.begin(), inner.end(), literalChar);
    }
    static const QString kForbidden = QStringLiteral("\"&'/<>@[]\\");
    for (const QChar ch : domain) {
        if (kForbidden.contains(ch))
            return false;
    }
    // One trailing dot is dropped before this check; another would not survive printing and parsing again.
    return !domain.startsWith(QLatin1Char('.')) && !domain.endsWith(QLatin1Char('.'))
        && !domain.contains(QLatin1String(".."));
}

} // namespace

std::optional<Jid> Jid::parse(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const auto parseText = [](const QString &address) -> std::optional<Jid> {
        QString rest = address;
        Jid jid;
        // The resource is split off at the first slash before the search for @, since it may hold
        // both characters: a@b/c@d/e gives the domain b and the resource c@d/e. Its case is kept.
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        if (slash >= 0) {
            jid._resource = rest.mid(slash + 1);
            rest.truncate(slash);
            if (jid._resource.isEmpty() || tooLong(jid._resource))
                return std::nullopt;
            for (const QChar ch : jid._resource) {
                if (ch.category() == QChar::Other_Control)
                    return std::nullopt;
            }
        }
        const qsizetype at = rest.indexOf(QLatin1Char('@'));
        if (at >= 0) {
            jid._local = rest.left(at).toLower();
            jid._domain = rest.mid(at + 1);
            if (jid._local.isEmpty() || !validLocal(jid._local))
                return std::nullopt;
        } else {
            jid._domain = rest;
        }
        // Must come before validDomain, which refuses a trailing dot: example.org. is accepted as
        // example.org, while a lone dot becomes empty and fails.
        if (jid._domain.endsWith(QLatin1Char('.')))
            jid._domain.chop(1);
        jid._domain = jid._domain.toLower();
        if (!validDomain(jid._domain))
            return std::nullopt;
        jid._bare = jid._local.isEmpty() ? jid._domain : jid._local + QLatin1Char('@') + jid._domain;
        return jid;
    };
    // Stanzas name the same few addresses over and over: recent results are kept per thread, short texts only.
    constexpr qsizetype kCachedTextMax = 256;
    constexpr qsizetype kCachedEntries = 512;
    if (text.size() > kCachedTextMax)
        return parseText(text);
    thread_local QHash<QString, std::optional<Jid>> recent;
    if (const auto it = recent.constFind(text); it != recent.constEnd())
        return *it;
    std::optional<Jid> parsed = parseText(text);
    // Failed parses are stored too, so a repeated bad text is refused without new work. At 512
    // entries the whole cache is dropped instead of tracking which entry is oldest.
    if (recent.size() >= kCachedEntries)
        recent.clear();
    recent.insert(text, parsed);
    return parsed;
}

Jid Jid::bare() const
{
    // Clearing the resource is enough, as _bare never includes it.
    Jid out = *this;
    out._resource.clear();
    return out;
}

QString Jid::bareString() const
{
    return _bare;
}

QString Jid::toString() const
{
    QString out = bareString();
    if (!_resource.isEmpty())
        out += QLatin1Char('/') + _resource;
    return out;
}

Jid Jid::withResource(const QString &resource) const
{
    Jid out = *this;
    out._resource = resource;
    return out;
}

} // namespace ostrel::xmpp
