// The bridge to libostrel_e2e: the only code that calls the native crypto library. Texts go in as
// NUL-terminated UTF-8, every reply is decoded from its JSON envelope and handed back to the library,
// and every failure is raised as E2eException. Handles are passed through uninterpreted.
#pragma once

#include "crypto/e2e/e2e_native_library.h"
#include "crypto/e2e/e2e_native_types.h"

#include <QList>
#include <QString>

#include <memory>

namespace ostrel {

class E2eNative {
public:
    // fileName is looked for only in the program's own directories (see E2eNativeLibrary).
    explicit E2eNative(QString libraryFileName = QString::fromLatin1(E2eNativeLibrary::kDefaultFileName));
    ~E2eNative();
    E2eNative(const E2eNative &) = delete;
    E2eNative &operator=(const E2eNative &) = delete;

    // The process-wide bridge to the product's library.
    [[nodiscard]] static E2eNative &shared();

    [[nodiscard]] E2eAccountInfo accountNew();
    [[nodiscard]] E2eAccountInfo accountFromPickle(const QString &pickleKey, const QString &pickle);
    [[nodiscard]] QString accountPickle(quint64 account, const QString &pickleKey);
    [[nodiscard]] QString accountSign(quint64 account, const QString &message);
    [[nodiscard]] QList<E2eKeyEntry> accountGenerateOneTimeKeys(quint64 account, quint64 count);
    [[nodiscard]] QList<E2eKeyEntry> accountOneTimeKeys(quint64 account);
    void accountMarkKeysAsPublished(quint64 account);
    [[nodiscard]] QList<E2eKeyEntry> accountGenerateFallbackKey(quint64 account);
    [[nodiscard]] E2eSessionInfo accountCreateOutboundSession(quint64 account, const QString &theirCurve25519,
                                                              const QString &theirOneTimeKey);
    [[nodiscard]] E2eInboundResult accountCreateInboundSession(quint64 account, const QString &theirCurve25519,
                                                               const QString &prekeyMessage);
    void accountFree(quint64 account);

    [[nodiscard]] E2eEncryptResult sessionEncrypt(quint64 session, const QString &plaintext);
    [[nodiscard]] QString sessionDecrypt(quint64 session, quint64 messageType, const QString &message);
    [[nodiscard]] QString sessionPickle(quint64 session, const QString &pickleKey);
    [[nodiscard]] E2eSessionInfo sessionFromPickle(const QString &pickleKey, const QString &pickle);
    void sessionFree(quint64 session);

    // True exactly when the library answers "true" in any letter case.
    [[nodiscard]] bool verifySignature(const QString &ed25519, const QString &message, const QString &signature);

private:
    template<typename Fn, typename... Args>
    QString call(Fn E2eNativeFunctions::*function, const Args &...args);
    // As `call`, for replies whose data is a long plain text (pickles).
    template<typename Fn, typename... Args>
    QString callText(Fn E2eNativeFunctions::*function, const Args &...args);
    template<typename Fn, typename... Args>
    void callUnread(Fn E2eNativeFunctions::*function, const Args &...args);

    std::unique_ptr<E2eNativeLibrary> _library;
};

} // namespace ostrel
