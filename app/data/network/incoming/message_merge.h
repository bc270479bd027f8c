// The incoming merge: one parsed event at a time into the store. New messages or copies of stored ones,
// receipts, read markers, corrections, retractions and reactions; actions whose target is not stored yet wait
// for it. One chat's stanzas are merged in the order they came.
#pragma once

#include "data/network/connection/service_clock.h"
#include "data/network/connection/service_waiter.h"
#include "data/network/incoming/incoming_appliers.h"
#include "data/network/incoming/incoming_merge.h"
#include "data/network/xmpp_event.h"
#include "data/network/xmpp_service_hooks.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class ArchiveIntake;
class ChatDatabase;
class ChatStates;
struct ArchiveLookup;
struct ArchiveLookupResult;

struct MessageMergeLink {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    QString ownBareJid;
    ChatStates *chatStates = nullptr;
    std::function<QString(const QString &address)> normalizeJid;
    std::function<qint64()> serverNowMs;
    std::function<bool()> inBackgroundSync;
    // Whether the archive catch-up under way counts unread messages.
    std::function<bool()> incrementsUnread;
    // Where archived events go; made after the merge.
    std::function<ArchiveIntake &()> archiveIntake;
    std::function<QCoro::Task<>(ConversationDeletedEvent event)> applyConversationDeleted;
    // Replies started without waiting.
    std::function<QCoro::Task<>(QString peer, QString id)> sendReceipt;
    std::function<QCoro::Task<>(QString peer, QString id)> markRead;
    // The time of a message just stored, for the stamps of own messages made after it.
    std::function<void(qint64 ms)> noteMessageTime;
    std::function<void()> scheduleE2eBackupSoon;
    std::function<const XmppServiceHooks &()> hooks;
    xmpp::LogSink log;
};

class MessageMerge : public QObject, public IncomingAppliers {
    Q_OBJECT
public:
    using Link = MessageMergeLink;
    // Corrections, retractions and reactions whose target is not stored yet wait for it, at most this many.
    static constexpr int kMaxHeldActions = 5000;

    explicit MessageMerge(Link link);

    // One stanza's event after the chat's earlier ones; a copy of a message stored complete (by `identity`,
    // its origin or stanza id) is dropped.
    QCoro::Task<> mergeStanza(std::optional<QString> identity, XmppEvent event);
    // `mergeStanza` done at once where it would not wait: an archived message the archive intake checks,
    // with no earlier stanza of its chat still being merged. False when the event is left to `mergeStanza`.
    bool mergeNow(const std::optional<QString> &identity, const XmppEvent &event);
    // The event applied (archived ones queued to the archive intake) and published.
    QCoro::Task<> handleIncoming(XmppEvent event);

    // Reads the store, writes nothing. Unset arguments take the current archive settings.
    QCoro::Task<std::optional<PreparedIncoming>> prepareIncoming(MessageEvent event,
                                                                 std::optional<bool> incrementUnread = std::nullopt,
                                                                 std::optional<bool> inBackgroundSync = std::nullopt);
    // Several events prepared as `prepareIncoming` does, with one store read; in order, none where nothing is kept.
    QCoro::Task<QList<std::optional<PreparedIncoming>>> prepareIncomingBatch(QList<MessageEvent> events) override;
    // Stores one message, after an earlier write of the same message.
    QCoro::Task<> persistIncoming(MessageEvent event);
    QCoro::Task<bool> alreadyHaveMessage(MessageEvent event);
    // What the merge asks the store about one message.
    [[nodiscard]] ArchiveLookup lookupOf(const MessageEvent &event) const;
    // The merge's decision for one message from the store's answers for it (see `lookupArchivePage`).
    [[nodiscard]] std::optional<PreparedIncoming> prepareFromLookup(const MessageEvent &event,
                                                                    const ArchiveLookupResult &found,
                                                                    bool countsUnread, bool backgroundRun) const;
    void prefetchLinkPreview(const MessageEvent &event);

    QCoro::Task<std::optional<ChatMessage>> findByReceiptId(std::optional<QString> id);
    // True when a stored message changed.
    QCoro::Task<bool> applyDelivered(DeliveredEvent event) override;
    QCoro::Task<bool> applyDisplayed(DisplayedEvent event) override;
    // Read on another device of the account, through `throughMs` (else the chat's newest message).
    QCoro::Task<bool> applyOwnRead(QString chat, std::optional<qint64> throughMs = std::nullopt);
    QCoro::Task<> applyEdit(EditedEvent event) override;
    QCoro::Task<> applyRetraction(RetractedEvent event);
    QCoro::Task<> applyReactions(ReactionsEvent event) override;
    // The action's target, or none: not stored yet (the action is then held) or not found.
    QCoro::Task<std::optional<ChatMessage>> findActionTarget(XmppEvent event);
    // Applies the held actions that name one of `ids` (a message just stored), in the order they came.
    QCoro::Task<> applyHeldActions(QStringList ids);
    [[nodiscard]] int heldActionCount() const { return _heldActionCount; }
    static QCoro::Task<> clearChatNotifications(QString chat);

    [[nodiscard]] std::optional<QString> activeConversation() const { return _activeConversation; }
    void setActiveConversation(std::optional<QString> chat) { _activeConversation = std::move(chat); }
    [[nodiscard]] std::optional<qint64> archiveTailTsFor(const QString &peer) const;
    // Read-through times per peer from other devices of the account.
    [[nodiscard]] const QHash<QString, qint64> &ownReadMarks() const { return _ownReadMarks; }
    // The turns still running: stanzas waiting in their chat, and the stores of live messages.
    [[nodiscard]] std::vector<std::shared_ptr<ServiceWaiter<bool>>> incomingTurns() const;
    [[nodiscard]] std::vector<std::shared_ptr<ServiceWaiter<bool>>> persistTurns() const;

Q_SIGNALS:
    void published(const ostrel::XmppEvent &event);

private:
    QCoro::Task<> mergeUnlessStored(std::optional<QString> identity, XmppEvent event);
    // The newest server time seen per chat.
    void noteArchiveTail(const XmppEvent &event);
    QCoro::Task<> handleLiveMessage(MessageEvent event);
    QCoro::Task<> persistIncomingBody(MessageEvent event);
    void spawn(QCoro::Task<> task, const QString &tag);
    struct HeldAction {
        quint64 ticket = 0;
        XmppEvent event;
    };
    void holdAction(const XmppEvent &event, quint64 ticket);
    bool takeHeldAction(const QString &id, quint64 ticket);

    Link _link;
    std::optional<QString> _activeConversation;
    QHash<QString, qint64> _ownReadMarks;
    QHash<QString, qint64> _archiveTailTs;
    std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> _persistChains;
    // One chat's incoming stanzas are merged one after the other, in the order they came.
    std::map<QString, std::shared_ptr<ServiceWaiter<bool>>> _incomingChains;
    QHash<QString, QList<HeldAction>> _heldActions;
    QList<std::pair<QString, quint64>> _heldActionOrder;
    quint64 _heldActionTicket = 0;
    int _heldActionCount = 0;
    // Server time (or arrival time) of the reaction set applied last, per message and reactor.
    QHash<QString, qint64> _reactionStamps;
};

} // namespace ostrel
