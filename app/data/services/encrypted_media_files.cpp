/*
 * Keeps one process-wide resolver function and passes each request for a decrypted file on to it,
 * throwing when none is installed.
 */
#include "data/services/encrypted_media_files.h"

namespace ostrel {

namespace {
EncryptedMediaLocalPath &resolver()
{
    static EncryptedMediaLocalPath installed;
    return installed;
}
} // namespace

void setEncryptedMediaResolver(EncryptedMediaLocalPath r)
{
    resolver() = std::move(r);
}

QCoro::Task<QString> encryptedMediaLocalPath(QString url, QString key, std::optional<QString> nonce,
                                             std::optional<QString> extension)
{
    // A copy, so replacing the resolver while this coroutine waits does not destroy the function
    // it is running.
    const EncryptedMediaLocalPath r = resolver();
    if (!r)
        throw EncryptedMediaUnavailable("E2E: encrypted media is not available");
    co_return co_await r(std::move(url), std::move(key), std::move(nonce), std::move(extension));
}

} // namespace ostrel
