// Trust is per account: the safety number of two accounts comes from their master public keys, and a peer
// whose master key changed stays marked until the user confirms the contact.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace ostrel {

class ChatDatabase;

// Twelve groups of five digits from SHA-512 over both keys in ascending order; the same either way round.
[[nodiscard]] QString computeSafetyNumber(const QString &a, const QString &b);
[[nodiscard]] QCoro::Task<QString> safetyNumber(QString a, QString b);

// The operations the messaging service offers on the account's store. The store must stay open while they
// run; a store closed meanwhile gives none, false, or nothing stored.

// None unless both accounts have an identity with a master key.
[[nodiscard]] QCoro::Task<std::optional<QString>> safetyNumberFor(ChatDatabase &store, QString ownBareJid,
                                                                  QString peer);
[[nodiscard]] QCoro::Task<bool> peerKeyChanged(ChatDatabase &store, QString peer);
// True while the peer's identity is marked verified and its key has not changed since.
[[nodiscard]] QCoro::Task<bool> peerVerified(ChatDatabase &store, QString peer);
// True when the peer was verified and its master key changed since: sends to it wait for the user.
[[nodiscard]] QCoro::Task<bool> peerKeyHeld(ChatDatabase &store, QString peer);
// Marks the peer verified and clears its change stamp; a peer without an identity is left alone.
QCoro::Task<> verifyContact(ChatDatabase &store, QString peer);

} // namespace ostrel
