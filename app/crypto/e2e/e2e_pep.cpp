#include "crypto/e2e/e2e_pep.h"

#include <QUuid>

namespace ostrel {

namespace {

constexpr auto kPubsubNs = u"http://jabber.org/protocol/pubsub";
constexpr auto kPepNs = u"urn:xmpp:pep:0";
constexpr auto kEventNs = u"http://jabber.org/protocol/pubsub#event";

QString formField(const QString &var, const QString &value, bool hidden = false)
{
    return QStringLiteral("<field var=\"%1\"%2><value>%3</value></field>")
        .arg(var, hidden ? QStringLiteral(" type=\"hidden\"") : QString(), value);
}

// Named child in the first namespace that has one, else in any namespace.
const xmpp::XmlElement *childInOrder(const xmpp::XmlElement &parent, QStringView name,
                                     std::initializer_list<QStringView> namespaces)
{
    for (QStringView ns : namespaces)
        if (const auto *found = parent.firstChild(name, ns))
            return found;
    return parent.firstChild(name);
}

} // namespace

QString newE2eIqId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString pepConfigureIq(const QString &id, const QString &ownBareJid, const QString &node)
{
    return QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"%2\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub#owner\">"
                          "<configure node=\"%3\"><x xmlns=\"jabber:x:data\" type=\"submit\">")
               .arg(id, ownBareJid, node) +
           formField(QStringLiteral("FORM_TYPE"), QStringLiteral("http://jabber.org/protocol/pubsub#node_config"), true) +
           formField(QStringLiteral("pubsub#access_model"), QStringLiteral("open")) +
           formField(QStringLiteral("pubsub#persist_items"), QStringLiteral("1")) +
           formField(QStringLiteral("pubsub#max_items"), QStringLiteral("1")) +
           QStringLiteral("</x></configure></pubsub></iq>");
}

QString pepPublishRawIq(const QString &id, const QString &ownBareJid, const QString &node, const QString &payload)
{
    return QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"%2\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
                          "<publish node=\"%3\"><item id=\"current\">")
               .arg(id, ownBareJid, node) +
           payload +
           QStringLiteral("</item></publish><publish-options><x xmlns=\"jabber:x:data\" type=\"submit\">") +
           formField(QStringLiteral("FORM_TYPE"), QStringLiteral("http://jabber.org/protocol/pubsub#publish-options"),
                     true) +
           formField(QStringLiteral("pubsub#access_model"), QStringLiteral("open")) +
           QStringLiteral("</x></publish-options></pubsub></iq>");
}

QString pepFetchDeviceListIq(const QString &id, const QString &jid)
{
    return QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"%2\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
                          "<items node=\"urn:ostrel:e2e:devices:0\"/></pubsub></iq>")
        .arg(id, jid);
}

QString pepSubscribeDeviceListIq(const QString &id, const QString &jid, const QString &ownBareJid)
{
    return QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"%2\"><pubsub xmlns=\"http://jabber.org/protocol/pubsub\">"
                          "<subscribe node=\"urn:ostrel:e2e:devices:0\" jid=\"%3\"/></pubsub></iq>")
        .arg(id, jid, ownBareJid);
}

std::optional<QString> pepItemXml(const xmpp::XmlElement &reply)
{
    const auto *pubsub = childInOrder(reply, u"pubsub", {kPepNs, kPubsubNs});
    if (!pubsub)
        return std::nullopt;
    const auto *items = childInOrder(*pubsub, u"items", {kPepNs, kPubsubNs});
    if (!items)
        return std::nullopt;
    for (const auto *item : items->childrenNamed(u"item")) {
        if (const auto *devices = childInOrder(*item, u"devices", {QStringView(u"urn:ostrel:e2e:0")}))
            return devices->toString();
    }
    return std::nullopt;
}

std::optional<E2eDeviceListNotice> parseE2eDeviceListUpdate(const xmpp::XmlElement &stanza, const QString &from)
{
    const auto *event = stanza.firstChild(u"event", kEventNs);
    if (!event)
        return std::nullopt;
    const auto *items = childInOrder(*event, u"items", {kEventNs});
    if (!items || items->attribute(u"node") != QLatin1String("urn:ostrel:e2e:devices:0"))
        return std::nullopt;
    const auto *item = items->firstChild(u"item");
    if (!item)
        return std::nullopt;
    const auto *devices = childInOrder(*item, u"devices", {QStringView(u"urn:ostrel:e2e:0")});
    if (!devices)
        return std::nullopt;
    // Only the account's own publish-subscribe service sends from the bare address; anything with a resource
    // was written by a client and is not a notification.
    const QString sender = from.trimmed();
    if (sender.isEmpty() || sender.contains(QLatin1Char('/')))
        return std::nullopt;
    return E2eDeviceListNotice{sender, devices->toString()};
}

QString otkUploadIq(const QString &id, const QList<E2eOneTimeKey> &keys, const QString &deviceId,
                    const QString &ownBareJid)
{
    QString out = QStringLiteral("<iq type=\"set\" id=\"%1\" to=\"%2\"><otk-upload xmlns=\"urn:ostrel:e2e:0\" rid=\"%3\">")
                      .arg(id, ownBareJid, deviceId);
    for (const E2eOneTimeKey &k : keys)
        out += QStringLiteral("<key id=\"%1\" sig=\"%2\">%3</key>").arg(k.id, k.sig, k.key);
    return out + QStringLiteral("</otk-upload></iq>");
}

QString otkClaimIq(const QString &id, const QList<QPair<QString, QString>> &devices, const QString &serverDomain)
{
    QString out = QStringLiteral("<iq type=\"get\" id=\"%1\" to=\"%2\"><otk-claim xmlns=\"urn:ostrel:e2e:0\">")
                      .arg(id, serverDomain);
    for (const auto &d : devices)
        out += QStringLiteral("<device jid=\"%1\" rid=\"%2\"/>").arg(d.first, d.second);
    return out + QStringLiteral("</otk-claim></iq>");
}

const xmpp::XmlElement *e2eFirstChild(const xmpp::XmlElement &reply, QStringView localName)
{
    for (const auto &child : reply.children())
        if (child.name() == localName && child.namespaceUri() == QLatin1String(kE2eComponentNs))
            return &child;
    return nullptr;
}

qint64 parseOtkCount(const xmpp::XmlElement &reply)
{
    const auto *count = e2eFirstChild(reply, u"otk-count");
    if (!count)
        return 0;
    bool ok = false;
    const qint64 value = count->attribute(u"remaining").toLongLong(&ok);
    return ok ? value : 0;
}

QList<E2eClaimedKey> parseOtkClaimResult(const xmpp::XmlElement &reply)
{
    QList<E2eClaimedKey> out;
    const auto *keys = e2eFirstChild(reply, u"otk-keys");
    if (!keys)
        return out;
    for (const auto &child : keys->children()) {
        if (child.name() != u"key" || child.attribute(u"missing") == u"true")
            continue;
        E2eClaimedKey k;
        k.fallback = child.attribute(u"fallback") == u"true";
        k.id = child.attribute(u"id");
        k.jid = child.attribute(u"jid");
        k.key = child.innerText().trimmed();
        k.rid = child.attribute(u"rid");
        k.sig = child.attribute(u"sig");
        out << k;
    }
    return out;
}

QCoro::Task<qint64> E2eOtkClient::upload(QString id, QList<E2eOneTimeKey> keys, QString deviceId,
                                         QString ownBareJid) const
{
    auto exchange = _send(otkUploadIq(id, keys, deviceId, ownBareJid), id);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
    if (!reply)
        co_return -1;
    co_return parseOtkCount(*reply);
}

QCoro::Task<QList<E2eClaimedKey>> E2eOtkClient::claim(QString id, QList<QPair<QString, QString>> devices,
                                                      QString serverDomain) const
{
    auto exchange = _send(otkClaimIq(id, devices, serverDomain), id);
    const std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
    if (!reply)
        co_return QList<E2eClaimedKey>{};
    QList<E2eClaimedKey> keys = parseOtkClaimResult(*reply);
    co_return keys;
}

} // namespace ostrel
