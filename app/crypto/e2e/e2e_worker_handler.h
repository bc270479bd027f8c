// The crypto worker's side of the request protocol: reads one request message, runs its operation on the
// session manager and builds the reply message. Runs on the worker thread only, one request at a time.
#pragma once

#include "crypto/e2e/e2e_native.h"
#include "crypto/e2e/e2e_session_manager.h"
#include "crypto/e2e/e2e_worker.h"

#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class E2eWorkerHandler {
public:
    explicit E2eWorkerHandler(E2eNative &native = E2eNative::shared());

    // Request {"req", "op", "args"} to reply {"req", "ok", "data"} or {"req", "ok": false, "error"}.
    [[nodiscard]] QVariantMap handle(const QVariantMap &request);

    // The "encryptToDevices" operation without its messages; raises when the worker is not initialised.
    // `advanced` sees the results after each device, to hand the sessions so far on while the rest are encrypted.
    [[nodiscard]] E2eWorkerFanout encryptToDevices(const QList<E2eWorkerTarget> &targets, const QString &plaintext,
                                                   bool skipWithoutSession,
                                                   const std::function<void(E2eWorkerFanout &)> &advanced = {});

    // The "decryptInbound" operation without its messages: none when no held session reads the message and
    // it opens none; raises as the operation fails.
    [[nodiscard]] std::optional<E2eWorkerDecrypted> decryptInbound(const QString &bareJid, qint64 deviceId,
                                                                   const QString &theirCurve25519, int type,
                                                                   const QString &message, bool withPickle,
                                                                   bool withAccount);

    // Frees the native account and sessions, as the "dispose" operation does.
    void dispose();

private:
    [[nodiscard]] QVariant _run(const QString &op, const QVariantMap &args);

    E2eNative &_native;
    std::unique_ptr<E2eService> _service;
};

} // namespace ostrel
