// Texts a peer hands over outside the ratchet: the sealed device-link payload (opened under a fixed
// channel key, so the fuzzer writes its JSON), the QR text of a link offer, and session descriptions of
// a call, whose low-data rewrite must give the same text when it runs twice.
#include "crypto/e2e/e2e_aes_gcm.h"
#include "crypto/e2e/e2e_linking.h"
#include "data/network/call/call_sdp.h"

#include <cstdint>
#include <cstdlib>
#include <exception>

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: {
        const QByteArray key(kAesKeyBytes, '\x2a');
        const QByteArray nonce(kGcmNonceBytes, '\x07');
        const QString sealed = QString::fromLatin1((nonce + aesGcmSeal(key, nonce, rest)).toBase64());
        try {
            (void)openLinkingPayloadNow(key, sealed);
        } catch (const std::exception &) {
        }
        break;
    }
    case 1:
        try {
            (void)LinkingOffer::fromQrPayload(QString::fromUtf8(rest));
        } catch (const std::exception &) {
        }
        break;
    default: {
        const QString sdp = QString::fromUtf8(rest);
        const QString once = lowDataSdp(sdp, true);
        if (lowDataSdp(once, true) != once)
            std::abort();
        (void)sdpFingerprint(sdp);
        (void)sdpFingerprintAlgorithm(sdp);
        (void)sdpMidOf(sdp, int(size % 3));
        (void)candidateType(sdp);
        (void)sdpWithCrlf(sdp);
        (void)certificateFingerprint(sdp, QStringLiteral("sha-256"));
        break;
    }
    }
    return 0;
}
