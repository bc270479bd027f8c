// What the message handler asks of the encryption layer, in the handler's order: device-list updates,
// device links and link requests, encrypted stanzas. The parsers only read the element tree. Until the
// encryption layer installs its own, nothing is claimed and nothing verifies.
#pragma once

#include "xmpp/stanza.h"
#include "xmpp/xml_element.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace ostrel {

// The facts of a received encrypted stanza that intake and decryption need.
struct E2eStanzaContext {
    QString from;
    QString to;
    QString originId;
    QString archiveId;
    qint64 senderDeviceId = 0;
    QString encryptedXml;
    std::optional<qint64> serverStampMs;
    bool fromSelf = false;
    bool pushNone = false;
    bool fromArchive = false;
};

struct E2eDeviceListUpdate {
    QString sender; // bare JID of the publisher
    QString devicesXml;
};

// The link secret never travels: both devices hold it from the QR code.
struct E2eDeviceLink {
    QString ephemeralKey;
    std::optional<qint64> targetDeviceId;
    QString sealed;
};

struct E2eLinkRequest {
    QString ephemeralKey;
    std::optional<qint64> newDeviceId;
    std::optional<qint64> targetDeviceId;
    // Shows that the sender read the offer's code (keyed by its secret).
    QString proof;
};

struct E2eListedDevice {
    qint64 deviceId = 0;
    QString curve25519;
    QString ed25519;
};

struct E2eDeviceList {
    QList<E2eListedDevice> devices;
    QString mskPublic;
    QSet<qint64> revoked;
    QString signature;
    qint64 version = 0;
};

class E2eIntakeOps {
public:
    virtual ~E2eIntakeOps() = default;

    [[nodiscard]] virtual std::optional<E2eDeviceListUpdate>
    parseE2eDeviceListUpdate(const xmpp::Stanza &stanza) const = 0;
    [[nodiscard]] virtual std::optional<E2eDeviceLink> parseDeviceLink(const xmpp::XmlElement &stanza) const = 0;
    [[nodiscard]] virtual std::optional<E2eLinkRequest>
    parseDeviceLinkRequest(const xmpp::XmlElement &stanza) const = 0;
    [[nodiscard]] virtual std::optional<E2eStanzaContext> extractE2eContext(const xmpp::XmlElement &stanza,
                                                                           const QString &ownBareJid) const = 0;

    virtual QCoro::Task<bool> acceptDeviceLink(QString ephemeralKey, QString sealed) = 0;
    virtual QCoro::Task<> onLinkRequest(QString ephemeralKey, qint64 newDeviceId, QString proof) = 0;
    virtual QCoro::Task<> ingestE2e(E2eStanzaContext context) = 0;

    // Throws on a text that is not a device list.
    [[nodiscard]] virtual E2eDeviceList parseDeviceListXml(const QString &xml) const = 0;
    [[nodiscard]] virtual bool verifyDeviceList(const E2eDeviceList &list) const = 0;
    virtual void markPeerDevicesSynced(const QString &peer) = 0;
    // (Re)starts the short timer of the history backup upload.
    virtual void scheduleE2eBackupSoon() = 0;
};

// Before the encryption layer is attached: claims nothing, verifies nothing.
class E2eUnattachedIntake final : public E2eIntakeOps {
public:
    std::optional<E2eDeviceListUpdate> parseE2eDeviceListUpdate(const xmpp::Stanza &) const override { return {}; }
    std::optional<E2eDeviceLink> parseDeviceLink(const xmpp::XmlElement &) const override { return {}; }
    std::optional<E2eLinkRequest> parseDeviceLinkRequest(const xmpp::XmlElement &) const override { return {}; }
    std::optional<E2eStanzaContext> extractE2eContext(const xmpp::XmlElement &, const QString &) const override
    {
        return {};
    }
    QCoro::Task<bool> acceptDeviceLink(QString, QString) override { co_return false; }
    QCoro::Task<> onLinkRequest(QString, qint64, QString) override { co_return; }
    QCoro::Task<> ingestE2e(E2eStanzaContext) override { co_return; }
    E2eDeviceList parseDeviceListXml(const QString &xml) const override;
    bool verifyDeviceList(const E2eDeviceList &) const override { return false; }
    void markPeerDevicesSynced(const QString &) override {}
    void scheduleE2eBackupSoon() override {}
};

} // namespace ostrel
