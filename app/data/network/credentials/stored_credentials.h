#pragma once

#include <QString>

#include <optional>

namespace ostrel {

// The signed-in account's address, password and server host, kept in the secure store for the next start.
// Deliberately has no debug printer: the password must never reach a log.
struct StoredCredentials {
    QString jid;
    QString password;
    QString host;

    // {"jid", "password", "host"} in that order.
    [[nodiscard]] QString toJson() const;
    // None unless the text is a JSON object with text values under all three keys.
    [[nodiscard]] static std::optional<StoredCredentials> fromJson(const QString &text);

    friend bool operator==(const StoredCredentials &, const StoredCredentials &) = default;
};

} // namespace ostrel
