// Requests to the server's encryption component in "urn:ostrel:e2e:0" (secret storage and history backup),
// the readers of its replies, and the secret-storage client.
#pragma once

#include "xmpp/xml_element.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

inline constexpr auto kE2eComponentNs = "urn:ostrel:e2e:0";

// Sends a raw IQ text and gives the reply with the same id, or none when no session or no reply came in time
// (the messaging service's sendIqXml).
using E2eIqSend = std::function<QCoro::Task<std::optional<xmpp::XmlElement>>(QString iq, QString id)>;

struct E2eStoredBlob {
    QString blob;
    qint64 version = 0;

    bool operator==(const E2eStoredBlob &) const = default;
};

// One range of the stored backup blob: `length` is the whole blob's length in characters, -1 when the server
// answered with the whole blob; `present` is false when it holds none.
struct E2eBackupRange {
    bool present = false;
    QString text;
    qint64 version = 0;
    qint64 offset = 0;
    qint64 length = -1;
};

struct E2eBackupStatus {
    qint64 received = 0;
    qint64 total = 0;
    qint64 version = 0;

    bool operator==(const E2eBackupStatus &) const = default;
};

// Request texts: attributes in the order type, id, to; the child's xmlns first.
[[nodiscard]] QString secretStorageGetIq(const QString &id, const QString &to);
[[nodiscard]] QString secretStoragePutIq(const QString &blob, const QString &id, const QString &to);
[[nodiscard]] QString backupGetIq(const QString &id, const QString &to);
// At most `max` characters of the blob from `offset` on.
[[nodiscard]] QString backupRangeGetIq(const QString &id, const QString &to, qint64 offset, qint64 max);
[[nodiscard]] QString backupPutIq(const QString &blob, const QString &id, const QString &to, qint64 version);
[[nodiscard]] QString backupStatusIq(const QString &id, const QString &to);
[[nodiscard]] QString backupChunkIq(const QString &chunk, const QString &id, bool last, qint64 seq, const QString &to,
                                    qint64 total, qint64 version);

// Reply readers: the first child of the reply with the element's local name; a missing element or
// attribute, or one that is not a number, reads as empty and 0.
[[nodiscard]] E2eStoredBlob parseSecretStorageResult(const xmpp::XmlElement &reply);
[[nodiscard]] E2eStoredBlob parseBackupResult(const xmpp::XmlElement &reply);
[[nodiscard]] E2eBackupRange parseBackupRangeResult(const xmpp::XmlElement &reply);
[[nodiscard]] E2eBackupStatus parseBackupStatusResult(const xmpp::XmlElement &reply);

[[nodiscard]] bool isErrorIq(const xmpp::XmlElement &reply);

class E2eSecretStorageClient {
public:
    explicit E2eSecretStorageClient(E2eIqSend send) : _send(std::move(send)) {}

    // No reply: the empty blob and version 0; any reply, an error included, is read.
    [[nodiscard]] QCoro::Task<E2eStoredBlob> get(QString id, QString to) const;
    // None when no reply came or the reply is an error.
    [[nodiscard]] QCoro::Task<std::optional<E2eStoredBlob>> getOrNull(QString id, QString to) const;
    // True when a reply came that is not an error.
    [[nodiscard]] QCoro::Task<bool> put(QString blob, QString id, QString to) const;

    [[nodiscard]] const E2eIqSend &send() const { return _send; }

private:
    E2eIqSend _send;
};

} // namespace ostrel
