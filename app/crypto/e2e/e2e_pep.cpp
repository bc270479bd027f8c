/*
 * Builds the XMPP requests that publish, fetch and subscribe to device lists and that upload or
 * claim one-time keys, and reads the replies and notifications back into plain values. The
 * builders return finished stanza text and send nothing; E2eOtkClient joins a builder, its send
 * function and a parser into one exchange. The parsers do not raise on missing elements: they
 * return nothing, zero or an empty list. Key signatures are carried along as text and not checked
 * here.
 */
#include "crypto/e2e/e2e_pep.h"
#include "xmpp/stanza_builders.h"

#include <QUuid>

namespace ostrel {

namespace {

constexpr auto kPubsubNs = u"http://jabber.org/protocol/pubsub";
constexpr auto kPepNs = u"urn:xmpp:pep:0";
constexpr auto kEventNs = u"http://jabber.org/protocol/pubsub#event";

xmpp::XmlElement formField(const QString &var, const QString &value, bool hidden = false)
{
    xmpp::XmlElement field(QStringLiteral("field"));
    field.setAttribute(QStringLiteral("var"), var);
    if (hidden)
        field.setAttribute(QStringLiteral("type"), QStringLiteral("hidden"));
    field.appendTextChild(QStringLiteral("value"), value);
    return field;
}

xmpp::XmlElement submitForm(std::initializer_list<xmpp::XmlElement> fields)
{
    xmpp::XmlElement form(QStringLiteral("x"), QStringLiteral("jabber:x:data"));
    form.setAttribute(QStringLiteral("type"), QStringLiteral("submit"));
    for (const xmpp::XmlElement &field : fields)
        form.appendChild(field);
    return form;
}

// A null second child is left out, so requests with one or two children share this function.
xmpp::XmlElement pubsubIq(const QString &type, const QString &id, const QString &to, QStringView ns,
                          xmpp::XmlElement child, xmpp::XmlElement second = {})
{
    xmpp::XmlElement pubsub(QStringLiteral("pubsub"), ns.toString());
    pubsub.appendChild(std::move(child));
    if (!second.isNull())
        pubsub.appendChild(std::move(second));
    return xmpp::iqStanza(type, id, to, std::move(pubsub));
}

// Named child in the first namespace that has one, else in any namespace.
const xmpp::XmlElement *childInOrder(const xmpp::XmlElement &parent, QStringView name,
                                     std::initializer_list<QStringView> namespaces)
{
    // Namespaces are tried in the caller's order, and only then the bare name. A reply whose
    // "items" sits in an unexpected namespace is therefore still read, but an exact match wins
    // even if it comes later in the element.
    for (QStringView ns : namespaces)
        if (const auto *found = parent.firstChild(name, ns))
            return found;
    return parent.firstChild(name);
}

} // namespace

// A random UUID, so requests waiting at the same time can be told apart by their ids.
QString newE2eIqId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString pepConfigureIq(const QString &id, const QString &ownBareJid, const QString &node)
{
    xmpp::XmlElement configure(QStringLiteral("configure"));
    configure.setAttribute(QStringLiteral("node"), node);
    // The node keeps a single stored item that anyone may read, which lets contacts fetch it
    // without a presence subscription. The hidden FORM_TYPE field tells the service which set of
    // options the form holds.
    configure.appendChild(
        submitForm({formField(QStringLiteral("FORM_TYPE"), QStringLiteral("http://jabber.org/protocol/pubsub#node_config"), true),
                    formField(QStringLiteral("pubsub#access_model"), QStringLiteral("open")),
                    formField(QStringLiteral("pubsub#persist_items"), QStringLiteral("1")),
                    formField(QStringLiteral("pubsub#max_items"), QStringLiteral("1"))}));
    return pubsubIq(QStringLiteral("set"), id, ownBareJid, u"http://jabber.org/protocol/pubsub#owner", std::move(configure))
        .toString();
}

QString pepPublishRawIq(const QString &id, const QString &ownBareJid, const QString &node, const QString &payload)
{
    // A payload that does not parse leaves no request to send.
    std::optional<xmpp::XmlElement> item = xmpp::parseWrapped(QStringLiteral("item"), {}, payload);
    // The caller gets an empty string and must test for it before sending.
    if (!item)
        return {};
    // The fixed item id makes each publish replace the previous item instead of adding another.
    item->setAttribute(QStringLiteral("id"), QStringLiteral("current"));
    xmpp::XmlElement publish(QStringLiteral("publish"));
    publish.setAttribute(QStringLiteral("node"), node);
    publish.appendChild(std::move(*item));
    // Asks for open access with the publish itself, matching the access model set by
    // pepConfigureIq.
    xmpp::XmlElement options(QStringLiteral("publish-options"));
    options.appendChild(submitForm(
        {formField(QStringLiteral("FORM_TYPE"), QStringLiteral("http://jabber.org/protocol/pubsub#publish-options"), true),
         formField(QStringLiteral("pubsub#access_model"), QStringLiteral("open"))}));
    return pubsubIq(QStringLiteral("set"), id, ownBareJid, kPubsubNs, std::move(publish), std::move(options)).toString();
}

QString pepFetchDeviceListIq(const QString &id, const QString &jid)
{
    xmpp::XmlElement items(QStringLiteral("items"));
    // The same node name appears in the subscription request and in the notification check. All
    // three must change together, or updates would be asked for on one node and discarded on
    // arrival.
    items.setAttribute(QStringLiteral("node"), QStringLiteral("urn:ostrel:e2e:devices:0"));
    return pubsubIq(QStringLiteral("get"), id, jid, kPubsubNs, std::move(items)).toString();
}

QString pepSubscribeDeviceListIq(const QString &id, const QString &jid, const QString &ownBareJid)
{
    xmpp::XmlElement subscribe(QStringLiteral("subscribe"));
    subscribe.setAttribute(QStringLiteral("node"), QStringLiteral("urn:ostrel:e2e:devices:0"));
    // The request goes to the contact's address, while this attribute names the subscriber, our
    // own bare address.
    subscribe.setAttribute(QStringLiteral("jid"), ownBareJid);
    return pubsubIq(QStringLiteral("set"), id, jid, kPubsubNs, std::move(subscribe)).toString();
}

std::optional<QString> pepItemXml(const xmpp::XmlElement &reply)
{
    const auto *pubsub = childInOrder(reply, u"pubsub", {kPepNs, kPubsubNs});
    if (!pubsub)
        return std::nullopt;
    const auto *items = childInOrder(*pubsub, u"items", {kPepNs, kPubsubNs});
    if (!items)
        return std::nullopt;
    // Items without a "devices" child are passed over and the first one that has it wins. Its XML
    // is returned whole, for the caller to interpret.
    for (const auto *item : items->childrenNamed(u"item")) {
        if (const auto *devices = childInOrder(*item, u"devices", {QStringView(u"urn:ostrel:e2e:0")}))
            return devices->toString();
    }
    return std::nullopt;
}

// Returns a notice only when every layer is present: event, items for the device-list node, item,
// and devices. The event must be in the pubsub event namespace, while the inner elements may fall
// back to other namespaces. Unlike pepItemXml, it looks at the first item only.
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
    xmpp::XmlElement upload(QStringLiteral("otk-upload"), QLatin1String(kE2eComponentNs));
    upload.setAttribute(QStringLiteral("rid"), deviceId);
    for (const E2eOneTimeKey &k : keys) {
        // The reference is to the child already inside the upload element, so the attributes set
        // below land in the request; it is not used after the next key is appended.
        xmpp::XmlElement &key = upload.appendTextChild(QStringLiteral("key"), k.key);
        key.setAttribute(QStringLiteral("id"), k.id);
        key.setAttribute(QStringLiteral("sig"), k.sig);
    }
    return xmpp::iqStanza(QStringLiteral("set"), id, ownBareJid, std::move(upload)).toString();
}

// One request covers several devices, each named by its address and device id. It goes to the
// server's domain, not to the devices' owners.
QString otkClaimIq(const QString &id, const QList<QPair<QString, QString>> &devices, const QString &serverDomain)
{
    xmpp::XmlElement claim(QStringLiteral("otk-claim"), QLatin1String(kE2eComponentNs));
    for (const auto &d : devices) {
        xmpp::XmlElement device(QStringLiteral("device"));
        device.setAttribute(QStringLiteral("jid"), d.first);
        device.setAttribute(QStringLiteral("rid"), d.second);
        claim.appendChild(std::move(device));
    }
    return xmpp::iqStanza(QStringLiteral("get"), id, serverDomain, std::move(claim)).toString();
}

// Looks at direct children only and requires the exact namespace, without the fallback of
// childInOrder. The pointer refers into the reply and is valid only as long as the reply is.
const xmpp::XmlElement *e2eFirstChild(const xmpp::XmlElement &reply, QStringView localName)
{
    for (const auto &child : reply.children())
        if (child.name() == localName && child.namespaceUri() == QLatin1String(kE2eComponentNs))
            return &child;
    return nullptr;
}

// A missing element and an unreadable number both give 0, so 0 does not prove that the server's
// stock is empty.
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
        // Entries marked missing="true" carry no key and are dropped, so the result can be shorter
        // than the list of devices asked for. Match keys to devices by jid and rid, never by
        // position.
        if (child.name() != u"key" || child.attribute(u"missing") == u"true")
            continue;
        E2eClaimedKey k;
        k.fallback = child.attribute(u"fallback") == u"true";
        k.id = child.attribute(u"id");
        k.jid = child.attribute(u"jid");
        // Line breaks and spaces around the key text are removed, so that indentation in the XML
        // does not become part of the key.
        k.key = child.innerText().trimmed();
        k.rid = child.attribute(u"rid");
        k.sig = child.attribute(u"sig");
        out << k;
    }
    return out;
}

// Parameters are taken by value because the coroutine outlives the caller's expression, and
// references could dangle once it suspends. Gives -1 when no reply came, which callers can tell
// from the 0 of a reply without a usable count.
QCoro::Task<qint64> E2eOtkClient::upload(QString id, QList<E2eOneTimeKey> keys, QString deviceId,
                                         QString ownBareJid) const
{
    // The id goes both into the stanza and to the send function; the two must be equal for the
    // reply to be matched to this request.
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
    // No reply gives the same empty list as a reply without keys, so the caller cannot tell the
    // two apart.
    if (!reply)
        co_return QList<E2eClaimedKey>{};
    QList<E2eClaimedKey> keys = parseOtkClaimResult(*reply);
    co_return keys;
}

} // namespace ostrel
