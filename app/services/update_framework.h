// The software-update framework on Linux: fetches the appcast over HTTPS on a schedule or on demand and
// announces what it finds. It never runs downloaded code: a package is only downloaded on request, checked
// against its Ed25519 signature with the configured public key, and offered as a file.
#pragma once

#include "services/appcast.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

namespace ostrel {

using namespace std::chrono_literals;

struct UpdateFrameworkSettings {
    // The running version, compared with the feed's versions.
    QString currentVersion;
    // Ed25519 public key of the release signer, base64 of its 32 bytes. Without it no package is offered.
    QString publicEdKey;
    // CA certificates trusted on top of the system store (verification is never turned off).
    QList<QSslCertificate> caCertificates;
    qint64 maxFeedBytes = 1 << 20;
    qint64 maxPackageBytes = qint64(1) << 30;
    std::chrono::milliseconds transferTimeout = 60s;
    // Where verified packages are put; the private temporary directory when empty.
    QString downloadDirectory;
};

// The product's build settings: version, signing key, CA files named at build time.
[[nodiscard]] UpdateFrameworkSettings defaultUpdateFrameworkSettings();

enum class UpdateCheckOutcome { Available, NotAvailable, Failed };

class UpdateFramework : public QObject {
    Q_OBJECT
public:
    explicit UpdateFramework(UpdateFrameworkSettings settings, QObject *parent = nullptr);

    [[nodiscard]] const UpdateFrameworkSettings &settings() const { return _settings; }
    [[nodiscard]] QUrl feedUrl() const { return _feedUrl; }
    [[nodiscard]] std::chrono::seconds scheduledCheckInterval() const { return _interval; }

    // Only https addresses are accepted; std::invalid_argument otherwise.
    void setFeedUrl(const QUrl &url);
    // Starts (or restarts) the scheduled background checks; 0 stops them.
    void setScheduledCheckInterval(std::chrono::seconds interval);

    // One check. std::logic_error when no feed address is set; fetch and feed errors are reported through
    // updateError and give Failed.
    QCoro::Task<UpdateCheckOutcome> checkForUpdates(bool userInitiated);
    [[nodiscard]] const std::optional<AppcastItem> &lastFound() const { return _lastFound; }

    // Downloads the item's package and checks its signature. The verified file's path, or empty when the
    // package was refused (unsigned, wrong signature, no public key, too large, failed download).
    QCoro::Task<QString> downloadUpdate(AppcastItem item);

Q_SIGNALS:
    void checkingForUpdate(bool userInitiated);
    void updateAvailable(const ostrel::AppcastItem &item);
    void updateNotAvailable();
    void updateError(const QString &message);
    void updateReady(const ostrel::AppcastItem &item, const QString &packagePath);
    void updateRefused(const ostrel::AppcastItem &item, const QString &reason);

private:
    QNetworkRequest request(const QUrl &url) const;
    QString refuse(const AppcastItem &item, const QString &reason);

    UpdateFrameworkSettings _settings;
    QUrl _feedUrl;
    std::chrono::seconds _interval{0};
    QNetworkAccessManager _network;
    QTimer _schedule;
    std::optional<AppcastItem> _lastFound;
};

// Checks a detached Ed25519 signature (base64) of `data` with a base64 public key.
[[nodiscard]] bool verifyEd25519(const QByteArray &data, const QString &signatureBase64, const QString &publicKeyBase64);

} // namespace ostrel
