#pragma once

#include <QString>
#include <QtGlobal>

#include <limits>
#include <optional>

namespace ostrel {

// One received encrypted stanza waiting in, or done with, the inbox.
struct InboundCiphertext {
    qint64 id = std::numeric_limits<qint64>::min();
    // Sender's bare address, "|", origin id.
    QString dedupeKey;
    QString fromJid;
    qint64 senderDeviceId = 0;
    QString toJid;
    QString encryptedXml;
    std::optional<QString> mamId;
    qint64 serverOrder = 0;
    std::optional<QString> failedReason;
    qint64 attempts = 0;
    // Tries handed to the crypto worker that ended with no outcome recorded: a try that took the process
    // down leaves its mark here.
    qint64 drainStarts = 0;
    bool isControl = false;
    bool isArchive = false;
    bool processed = false;
    friend bool operator==(const InboundCiphertext &, const InboundCiphertext &) = default;
};

} // namespace ostrel
