// XMPP addresses: local@domain/resource.
#pragma once

#include <QString>

#include <optional>

namespace ostrel::xmpp {

class Jid {
public:
    Jid() = default;

    // Parses an address; none when it is malformed (empty domain, empty local part before "@", empty resource
    // after "/", forbidden characters, white space, parts longer than 1023 bytes). Local part and domain are
    // lower-cased and a trailing dot of the domain is dropped; the resource is kept as written.
    [[nodiscard]] static std::optional<Jid> parse(const QString &text);
    // Parses or gives an empty Jid.
    [[nodiscard]] static Jid fromString(const QString &text) { return parse(text).value_or(Jid()); }

    [[nodiscard]] bool isEmpty() const { return _domain.isEmpty(); }
    [[nodiscard]] bool isBare() const { return _resource.isEmpty(); }
    [[nodiscard]] const QString &local() const { return _local; }
    [[nodiscard]] const QString &domain() const { return _domain; }
    [[nodiscard]] const QString &resource() const { return _resource; }

    [[nodiscard]] Jid bare() const;
    [[nodiscard]] QString bareString() const;
    [[nodiscard]] QString toString() const;
    [[nodiscard]] Jid withResource(const QString &resource) const;

    friend bool operator==(const Jid &, const Jid &) = default;

private:
    QString _local;
    QString _domain;
    QString _resource;
    // local@domain (or the domain alone), made once at parse: callers ask for it many times a stanza.
    QString _bare;
};

} // namespace ostrel::xmpp
