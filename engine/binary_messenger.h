// Named-channel message bus between the host and the library, both in one process.
// A ChannelBus owns two endpoints; what one endpoint sends on a channel reaches the handler
// the other endpoint installed for that channel. Delivery and replies are always queued on
// the owning (UI) thread, never re-entrant.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>

namespace ostrel::engine {

class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    // Called once with the reply bytes; empty bytes mean "not implemented". Every message is
    // answered: a handler that throws answers a standard error result, and a reply whose last copy
    // is dropped uncalled answers "not implemented". Answers for a destroyed sender are dropped.
    using Reply = std::function<void(const QByteArray &reply)>;
    using Handler = std::function<void(const QByteArray &message, Reply reply)>;

    // Messages for a channel without a handler are held, oldest first; past this bound the
    // oldest held message is answered "not implemented" and dropped.
    static constexpr int kMaxHeldPerChannel = 64;

    explicit BinaryMessenger(QObject *parent = nullptr);
    ~BinaryMessenger() override;

    void send(const QString &channel, const QByteArray &message, Reply onReply = {});
    // Installing a handler delivers the held messages in order; a null handler removes it.
    void setHandler(const QString &channel, Handler handler);
    bool hasHandler(const QString &channel) const;
    int heldCount(const QString &channel) const;

    static void connectPeers(BinaryMessenger *a, BinaryMessenger *b);

private:
    struct Pending {
        QByteArray message;
        Reply reply;
    };

    void receive(const QString &channel, const QByteArray &message, Reply reply);
    void dispatch(const QString &channel, const QByteArray &message, Reply reply);
    void scheduleDrain(const QString &channel);
    void drain(const QString &channel);

    QPointer<BinaryMessenger> _peer;
    QHash<QString, Handler> _handlers;
    QHash<QString, std::deque<Pending>> _held;
    QSet<QString> _drainScheduled;
};

// The two ends of the bus: one for the host program, one for the library.
class ChannelBus : public QObject {
    Q_OBJECT
public:
    explicit ChannelBus(QObject *parent = nullptr);
    BinaryMessenger *host() { return &_host; }
    BinaryMessenger *app() { return &_app; }

private:
    BinaryMessenger _host;
    BinaryMessenger _app;
};

} // namespace ostrel::engine
