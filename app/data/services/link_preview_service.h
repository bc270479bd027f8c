// Link previews for URLs found in messages: a memory cache, the account store's cache, one shared fetch per
// URL, at most two page fetches at once and a one-at-a-time queue for archive messages.
#pragma once

#include "data/local/link_preview_cache.h"
#include "data/services/address_policy.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSslCertificate>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace ostrel {

class ChatDatabase;

class LinkPreviewService : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxActiveFetches = 2;
    static constexpr std::chrono::milliseconds kIngestGap{40};

    struct Options {
        // Where page fetches may connect; private networks are refused unless a test says otherwise.
        AddressPolicy allowAddress = isPublicAddress;
        std::chrono::milliseconds timeout{8000};
        QList<QSslCertificate> extraCaCertificates;
    };

    explicit LinkPreviewService(Options options);
    LinkPreviewService() : LinkPreviewService(Options{}) {}
    ~LinkPreviewService() override;

    static LinkPreviewService &instance();

    // Attaches the signed-in account's store (nullptr detaches). Empties the memory cache, the shared fetches
    // and the archive queue, then warms the memory cache from the store without waiting.
    void attachDatabase(ChatDatabase *store);
    // Starts work for the first URL of a text, at once or, for archive messages, through the queue.
    void prefetchFromText(const QString &text, bool fromArchive);
    // The preview of a URL; one fetch however many callers ask. Fails only when the store fails.
    [[nodiscard]] QCoro::Task<LinkPreviewData> fetch(QString url);
    [[nodiscard]] std::optional<LinkPreviewData> cached(const QString &url) const;

    [[nodiscard]] bool isInFlight(const QString &url) const { return _inFlight.contains(url); }
    [[nodiscard]] int activeFetches() const { return _active; }

private:
    struct Flight {
        quint64 id = 0;
        QFuture<LinkPreviewData> result;
    };

    QCoro::Task<> _prewarm(quint64 generation, QPointer<ChatDatabase> store);
    QCoro::Task<LinkPreviewData> _fetchOnce(QString url, quint64 flightId);
    QCoro::Task<> _takeSlot();
    void _releaseSlot();
    QCoro::Task<> _ingestPump();
    QCoro::Task<LinkPreviewData> _fetchOg(QString url);

    Options _options;
    QPointer<ChatDatabase> _store;
    quint64 _generation = 0;
    quint64 _nextFlightId = 0;
    QHash<QString, LinkPreviewData> _memory;
    QHash<QString, Flight> _inFlight;
    int _active = 0;
    std::deque<std::shared_ptr<QPromise<void>>> _waiters;
    std::deque<QString> _ingestQueue;
    bool _ingestRunning = false;
};

} // namespace ostrel
