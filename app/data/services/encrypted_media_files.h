// The decrypted local file of an end-to-end encrypted attachment. The encryption layer installs the
// resolver that makes it (downloading the blob, opening it with the message's key and nonce, keeping the
// plain file in "e2e_plaintext"); the attachment opener only asks for it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace ostrel {

// url, key, nonce and an optional extension -> path of the plain file. Fails when the media cannot be had
// or opened.
using EncryptedMediaLocalPath = std::function<QCoro::Task<QString>(
    QString url, QString key, std::optional<QString> nonce, std::optional<QString> extension)>;

// Installs (or with an empty function removes) the process-wide resolver.
void setEncryptedMediaResolver(EncryptedMediaLocalPath resolver);

class EncryptedMediaUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Asks the installed resolver; fails with EncryptedMediaUnavailable when none is installed.
[[nodiscard]] QCoro::Task<QString> encryptedMediaLocalPath(QString url, QString key, std::optional<QString> nonce,
                                                           std::optional<QString> extension);

} // namespace ostrel
