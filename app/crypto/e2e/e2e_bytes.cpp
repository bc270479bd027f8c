/*
 * Decodes base64 strictly and clears secrets in place, so that callers elsewhere can hold key
 * material briefly and get an exception instead of partly decoded data.
 */
#include "crypto/e2e/e2e_bytes.h"

#include "crypto/e2e/e2e_exception.h"

#include <sodium.h>

namespace ostrel {

QByteArray decodeBase64Text(const QString &text, const char *what)
{
    auto decoded = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 maps characters outside Latin-1 to "?", which the decoder refuses.
    if (!decoded)
        throw E2eException(QStringLiteral("E2E: invalid base64 in %1").arg(QLatin1String(what)));
    return std::move(*decoded);
}

void wipeBytes(QByteArray &bytes)
{
    // sodium_memzero is not optimised away, as a plain memset just before clear() could be.
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipeText(QString &text)
{
    if (!text.isEmpty())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

} // namespace ostrel
