/*
 * Builds the IQ texts for secret storage and history backup, reads the replies, and runs the
 * secret-storage exchanges. The request builders all go through `iq`, which puts one child element
 * in the component's namespace; the readers look that child up again by name and fall back to
 * empty values. The client methods chain the two: build the text, hand it to the send function
 * with the same id, await the reply and read it.
 */
#include "crypto/e2e/e2e_secret_storage.h"
#include "xmpp/stanza_builders.h"

namespace ostrel {

namespace {

using Attributes = std::initializer_list<std::pair<const char *, QString>>;

// Values are ids, bare JIDs, base64 and numbers, for which escaping changes nothing; the element writer
// escapes them anyway, so that an unexpected value can never alter the stanza.
QString iq(const char *type, const QString &id, const QString &to, const char *child, Attributes attributes,
           const QString &content = {})
{
    xmpp::XmlElement element(QString::fromLatin1(child), QString::fromLatin1(kE2eComponentNs));
    for (const auto &[name, value] : attributes)
        element.setAttribute(QString::fromLatin1(name), value);
    element.setText(content);
    return xmpp::iqStanza(QString::fromLatin1(type), id, to, std::move(element)).toString();
}

// Looks at direct children only and compares the name without the namespace. The pointer points
// into `reply`, so it must not outlive it.
const xmpp::XmlElement *firstNamed(const xmpp::XmlElement &reply, QStringView name)
{
    for (const auto &child : reply.children()) {
        if (child.name() == name)
            return &child;
    }
    return nullptr;
}

// A missing attribute and a malformed one such as "12x" both give 0, so callers can't tell them
// from a real 0.
qint64 numberAttribute(const xmpp::XmlElement &element, QStringView name)
{
    bool ok = false;
    const qint64 value = element.attribute(name).toLongLong(&ok);
    return ok ? value : 0;
}

// The text is trimmed because whitespace around the blob in the reply is not part of it.
E2eStoredBlob storedBlob(const xmpp::XmlElement &reply, QStringView name)
{
    const auto *element = firstNamed(reply, name);
    if (!element)
        return {};
    return {element->text().trimmed(), numberAttribute(*element, u"version")};
}

} // namespace

QString secretStorageGetIq(const QString &id, const QString &to)
{
    return iq("get", id, to, "secret-storage", {});
}

QString secretStoragePutIq(const QString &blob, const QString &id, const QString &to)
{
    return iq("set", id, to, "secret-storage", {{"version", QStringLiteral("1")}}, blob);
}

QString backupGetIq(const QString &id, const QString &to)
{
    return iq("get", id, to, "backup", {});
}

QString backupRangeGetIq(const QString &id, const QString &to, qint64 offset, qint64 max)
{
    return iq("get", id, to, "backup", {{"offset", QString::number(offset)}, {"max", QString::number(max)}});
}

QString backupPutIq(const QString &blob, const QString &id, const QString &to, qint64 version)
{
    return iq("set", id, to, "backup", {{"version", QString::number(version)}}, blob);
}

QString backupStatusIq(const QString &id, const QString &to)
{
    return iq("get", id, to, "backup-status", {});
}

// `last` travels as "1" or "0" next to `seq` and `total`; this function passes the numbers on
// unchecked, so their agreement is up to the caller.
QString backupChunkIq(const QString &chunk, const QString &id, bool last, qint64 seq, const QString &to, qint64 total,
                      qint64 version)
{
    return iq("set", id, to, "backup-chunk",
              {{"version", QString::number(version)},
               {"seq", QString::number(seq)},
               {"total", QString::number(total)},
               {"last", last ? QStringLiteral("1") : QStringLiteral("0")}},
              chunk);
}

E2eStoredBlob parseSecretStorageResult(const xmpp::XmlElement &reply)
{
    return storedBlob(reply, u"secret-storage");
}

E2eStoredBlob parseBackupResult(const xmpp::XmlElement &reply)
{
    return storedBlob(reply, u"backup");
}

E2eBackupRange parseBackupRangeResult(const xmpp::XmlElement &reply)
{
    const auto *element = firstNamed(reply, u"backup");
    E2eBackupRange range;
    if (!element)
        return range;
    range.present = true;
    range.text = element->text().trimmed();
    range.version = numberAttribute(*element, u"version");
    bool ok = false;
    // A valid `length` marks a ranged answer. Without one, or with a negative one, `length` stays
    // -1 and `offset` 0, meaning the text is the whole blob. A `length` of 0 still counts as a
    // range.
    const qint64 length = element->attribute(u"length").toLongLong(&ok);
    if (ok && length >= 0) {
        range.length = length;
        range.offset = numberAttribute(*element, u"offset");
    }
    return range;
}

E2eBackupStatus parseBackupStatusResult(const xmpp::XmlElement &reply)
{
    const auto *element = firstNamed(reply, u"backup-status");
    if (!element)
        return {};
    return {numberAttribute(*element, u"received"), numberAttribute(*element, u"total"),
            numberAttribute(*element, u"version")};
}

bool isErrorIq(const xmpp::XmlElement &reply)
{
    return reply.attribute(u"type") == u"error";
}

// An empty result can mean no reply or nothing stored; `getOrNull` tells these apart.
QCoro::Task<E2eStoredBlob> E2eSecretStorageClient::get(QString id, QString to) const
{
    auto exchange = _send(secretStorageGetIq(id, to), id);
    const auto reply = co_await std::move(exchange);
    co_return reply ? parseSecretStorageResult(*reply) : E2eStoredBlob{};
}

QCoro::Task<std::optional<E2eStoredBlob>> E2eSecretStorageClient::getOrNull(QString id, QString to) const
{
    auto exchange = _send(secretStorageGetIq(id, to), id);
    const auto reply = co_await std::move(exchange);
    if (!reply || isErrorIq(*reply))
        co_return std::nullopt;
    // A non-error reply without the element still gives a value, with an empty blob and version 0:
    // the server answered and holds nothing.
    co_return parseSecretStorageResult(*reply);
}

QCoro::Task<bool> E2eSecretStorageClient::put(QString blob, QString id, QString to) const
{
    auto exchange = _send(secretStoragePutIq(blob, id, to), id);
    const auto reply = co_await std::move(exchange);
    co_return reply && !isErrorIq(*reply);
}

} // namespace ostrel
