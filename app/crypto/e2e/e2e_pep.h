// Publish-subscribe requests for the device list and bundles, the readers of their replies and notifications,
// and the one-time-key requests to the server's encryption component (`E2eOtkClient`).
#pragma once

#include "crypto/e2e/e2e_secret_storage.h"
#include "xmpp/xml_element.h"

#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace ostrel {

// A version-4 UUID without braces.
[[nodiscard]] QString newE2eIqId();

[[nodiscard]] QString pepConfigureIq(const QString &id, const QString &ownBareJid, const QString &node);
[[nodiscard]] QString pepPublishRawIq(const QString &id, const QString &ownBareJid, const QString &node,
                                      const QString &payload);
[[nodiscard]] QString pepFetchDeviceListIq(const QString &id, const QString &jid);
[[nodiscard]] QString pepSubscribeDeviceListIq(const QString &id, const QString &jid, const QString &ownBareJid);

// The devices element of an items reply, serialised; none when there is none.
[[nodiscard]] std::optional<QString> pepItemXml(const xmpp::XmlElement &reply);

struct E2eDeviceListNotice {
    QString sender; // bare JID
    QString devicesXml;
};
// A device-list notification in a message stanza; none for any other stanza. `from` is the stanza's sender.
[[nodiscard]] std::optional<E2eDeviceListNotice> parseE2eDeviceListUpdate(const xmpp::XmlElement &stanza,
                                                                           const QString &from);

struct E2eOneTimeKey {
    QString id;
    QString key;
    QString sig;
};

struct E2eClaimedKey {
    bool fallback = false;
    QString id;
    QString jid;
    QString key;
    QString rid;
    QString sig;

    bool operator==(const E2eClaimedKey &) const = default;
};

[[nodiscard]] QString otkUploadIq(const QString &id, const QList<E2eOneTimeKey> &keys, const QString &deviceId,
                                  const QString &ownBareJid);
// `devices`: (bare JID, device id as text).
[[nodiscard]] QString otkClaimIq(const QString &id, const QList<QPair<QString, QString>> &devices,
                                 const QString &serverDomain);
// The reply's first child of that local name in the encryption namespace.
[[nodiscard]] const xmpp::XmlElement *e2eFirstChild(const xmpp::XmlElement &reply, QStringView localName);
[[nodiscard]] qint64 parseOtkCount(const xmpp::XmlElement &reply);
[[nodiscard]] QList<E2eClaimedKey> parseOtkClaimResult(const xmpp::XmlElement &reply);

class E2eOtkClient {
public:
    explicit E2eOtkClient(E2eIqSend send) : _send(std::move(send)) {}

    // Keys the server now holds for this device; -1 when no reply came.
    [[nodiscard]] QCoro::Task<qint64> upload(QString id, QList<E2eOneTimeKey> keys, QString deviceId,
                                             QString ownBareJid) const;
    // Empty when no reply came.
    [[nodiscard]] QCoro::Task<QList<E2eClaimedKey>> claim(QString id, QList<QPair<QString, QString>> devices,
                                                          QString serverDomain) const;

private:
    E2eIqSend _send;
};

} // namespace ostrel
