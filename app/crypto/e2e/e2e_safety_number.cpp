/*
 * Turns two master public keys into a decimal number that people can compare, and answers trust
 * questions from stored account identities. The number is computed synchronously; the store
 * functions are coroutines that reduce a JID to its bare form, read its identity and decide from
 * `verified` and `changedAt`. Only `verifyContact` writes to the store.
 */
#include "crypto/e2e/e2e_safety_number.h"

#include "data/local/address_functions.h"
#include "data/local/chat_database.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QStringList>

namespace ostrel {

namespace {

constexpr auto kSafetyPrefix = "ostrel-e2e-safety-v1\n";
constexpr int kGroups = 12;
// Twelve groups of five bytes use the first 60 of the 64 digest bytes; a product above 64 would
// index past the digest.
constexpr int kGroupBytes = 5;
constexpr quint64 kGroupModulus = 100000;

} // namespace

QString computeSafetyNumber(const QString &a, const QString &b)
{
    // QString's operator< compares UTF-16 code units.
    const bool ordered = !(b < a);
    const QString &first = ordered ? a : b;
    const QString &second = ordered ? b : a;
    const QByteArray input = QByteArray(kSafetyPrefix) + first.toUtf8() + '\n' + second.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(input, QCryptographicHash::Sha512);

    QStringList groups;
    for (int g = 0; g < kGroups; ++g) {
        // Five bytes form a big-endian 40-bit number, of which the last five decimal digits stay:
        // 00 00 01 86 A1 is 100001 and gives "00001" with its padding.
        quint64 value = 0;
        for (int i = 0; i < kGroupBytes; ++i)
            value = (value << 8) | quint8(digest[g * kGroupBytes + i]);
        groups << QStringLiteral("%1").arg(value % kGroupModulus, 5, 10, QLatin1Char('0'));
    }
    return groups.join(QLatin1Char(' '));
}

QCoro::Task<QString> safetyNumber(QString a, QString b)
{
    co_return computeSafetyNumber(a, b);
}

QCoro::Task<std::optional<QString>> safetyNumberFor(ChatDatabase &store, QString ownBareJid, QString peer)
{
    QPointer<ChatDatabase> db(&store);
    // Awaited tasks are made in statements of their own (g++ 12 destroys temporaries of a throwing co_await
    // expression twice).
    auto readOwn = db->getAccountIdentity(bareJid(ownBareJid));
    const auto own = co_await std::move(readOwn);
    // The store may have gone during the wait, so `db` is checked before its next use; after the
    // second read nothing touches it.
    if (!db || !own || own->mskPublic.isEmpty())
        co_return std::nullopt;
    auto readTheirs = db->getAccountIdentity(bareJid(peer));
    const auto theirs = co_await std::move(readTheirs);
    if (!theirs || theirs->mskPublic.isEmpty())
        co_return std::nullopt;
    co_return computeSafetyNumber(own->mskPublic, theirs->mskPublic);
}

QCoro::Task<bool> peerKeyChanged(ChatDatabase &store, QString peer)
{
    auto read = store.getAccountIdentity(bareJid(peer));
    const auto identity = co_await std::move(read);
    co_return identity && identity->changedAt.has_value();
}

QCoro::Task<bool> peerVerified(ChatDatabase &store, QString peer)
{
    auto read = store.getAccountIdentity(bareJid(peer));
    const auto identity = co_await std::move(read);
    co_return identity && identity->verified && !identity->changedAt.has_value();
}

// Differs from `peerVerified` only in the change stamp, so the two never both hold for one
// identity.
QCoro::Task<bool> peerKeyHeld(ChatDatabase &store, QString peer)
{
    auto read = store.getAccountIdentity(bareJid(peer));
    const auto identity = co_await std::move(read);
    co_return identity && identity->verified && identity->changedAt.has_value();
}

QCoro::Task<> verifyContact(ChatDatabase &store, QString peer)
{
    QPointer<ChatDatabase> db(&store);
    auto read = db->getAccountIdentity(bareJid(peer));
    auto identity = co_await std::move(read);
    if (!db || !identity)
        co_return;
    // Both fields change together: `verified` alone would turn a stamped peer into a held one.
    identity->verified = true;
    identity->changedAt.reset();
    auto save = db->saveAccountIdentity(*identity);
    co_await std::move(save);
}

} // namespace ostrel
