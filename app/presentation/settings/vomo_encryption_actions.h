// The encryption tab's three flows: showing the stored recovery code, linking another device by showing or
// scanning a QR code, and restoring the history backup with a recovery code.
#pragma once

#include "presentation/entry/vomo_device_link_progress.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

// What a history restore came to.
struct VomoHistoryRestore {
    enum class Failure { none, wrongCode, noBackup, stale, unavailable };
    Failure failure = Failure::none;
    qint64 rows = 0;
};

// The encryption operations of the signed-in account, as the flows reach them. A missing operation is
// treated as not available.
struct VomoEncryptionOps {
    using Progress = std::function<void(const DeviceLinkProgress &)>;
    // The recovery code stored on this device; none when it holds none.
    std::function<QCoro::Task<std::optional<QString>>()> recoveryPhrase;
    // This device's linking offer as QR text; none before the encryption worker and device id exist.
    std::function<QCoro::Task<std::optional<QString>>()> startDeviceLink;
    // Follows the account's link progress; returns what stops following it.
    std::function<std::function<void()>(Progress)> watchLinkProgress;
    // True when the text is a linking offer.
    std::function<bool(const QString &)> isLinkOffer;
    // True when this device holds the account's master signing key and backup key.
    std::function<QCoro::Task<bool>()> isProvisioned;
    // Sends this device's secrets to the device that shows the code.
    std::function<QCoro::Task<>(QString qrText, Progress)> completeDeviceLink;
    // Asks the device that shows the code for the account's secrets.
    std::function<QCoro::Task<>(QString qrText, Progress)> requestDeviceLink;
    // Fetches the account's secret storage, opens it with the code and restores the history backup.
    std::function<QCoro::Task<VomoHistoryRestore>(QString code)> restoreHistory;
    // The scanner opens the camera; without one it takes the code's text pasted.
    bool scannerUsesCamera = true;
};

// The user-facing text of a restore that did not succeed, or of one that did ("Restored N messages.").
[[nodiscard]] QString historyRestoreText(const VomoHistoryRestore &result);

// Runs the flows for a tab; every step after a wait goes on only while the tab is still on screen.
class VomoEncryptionActions : public QObject {
    Q_OBJECT
public:
    VomoEncryptionActions(VomoEncryptionOps ops, QWidget *tab);

    QCoro::Task<> _manageRecovery();
    QCoro::Task<> _linkDevice();
    QCoro::Task<> _showDeviceLinkQr();
    QCoro::Task<> _scanDeviceLink();
    QCoro::Task<> _restoreHistory();

private:
    [[nodiscard]] bool _onScreen() const;
    QCoro::Task<> _showMessage(QString title, QString text, QString name);

    VomoEncryptionOps _ops;
    QPointer<QWidget> _tab;
};

} // namespace ostrel
