// The message list's logic without painting: each new chat state is turned into a diff against the previous
// one, which decides the entering and flashing rows, the rows that leave with an exit animation, the badge
// of new messages, the paging corrections and the scroll requests. The view paints `rows()`.
#pragma once

#include "presentation/chat_bloc/chat_state.h"
#include "presentation/media/chat_row_items.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <optional>

namespace ostrel {

class ChatPaneModel;
class MessageListScrollController;

struct DisplayRow {
    MessageRef message;
    bool leaving = false;
    bool entering = false;
    bool editFlash = false;
    bool spotlight = false;
    bool dayDivider = false;
    bool newMessagesDivider = false;
    bool groupStart = true;
    bool continuesGroup = false;
    // A run of single pictures merged into this row, oldest first; empty otherwise.
    QStringList albumUrls;
    QList<MediaKeyNonce> albumKeys;
    QList<std::optional<QString>> albumNames;
    // The merged run's caption; empty for none.
    std::optional<QString> albumCaption;
};

// Local calendar day of a time as "y-m-d" without leading zeros.
[[nodiscard]] QString listDayKey(qint64 ms);
// Whether two messages (older, newer) sit in one group: same side and sender, same day, at most 5 minutes apart.
[[nodiscard]] bool listSameGroup(const ChatMessage &older, const ChatMessage &newer);
// The index of the n-th incoming row from the newest end; -1 when n <= 0 or there are fewer.
[[nodiscard]] int unreadDividerRowIndex(const QList<MessageRef> &rows, qint64 n);

class MessageListController : public QObject {
    Q_OBJECT
public:
    static constexpr int kEnterMs = 280;
    static constexpr int kExitMs = 280;
    static constexpr int kFlashMs = 420;
    static constexpr int kSpotlightMs = 2000;
    static constexpr int kMaxFillTries = 6;

    MessageListController(ChatPaneModel *model, MessageListScrollController *scroll, QObject *parent = nullptr);

    // The diff of one update.
    void onMessages(const ChatStatePtr &state);

    [[nodiscard]] const QList<DisplayRow> &rows() const { return _rows; }
    // The message whose row shows this one: the lead of a merged run of pictures, else the message itself.
    [[nodiscard]] QString rowIdOf(const QString &localId) const { return _leadOf.value(localId, localId); }
    [[nodiscard]] qint64 unseenCount() const { return _unseenCount; }
    [[nodiscard]] std::optional<QString> enteringId() const { return _enteringId; }
    [[nodiscard]] std::optional<QString> flashId() const { return _flashId; }
    [[nodiscard]] std::optional<QString> spotlightId() const { return _spotlightId; }
    [[nodiscard]] std::optional<QString> targetId() const { return _targetId; }
    [[nodiscard]] QStringList leavingIds() const { return _exits.keys(); }
    [[nodiscard]] const QStringList &order() const { return _order; }
    [[nodiscard]] int fillTries() const { return _fillTries; }
    // Entry progress 0..1 of the entering row; exit progress 1..0 of a leaving row.
    [[nodiscard]] qreal enterProgress() const;
    // The view reports the first frame that shows the entering row (the entry's clock starts) and each
    // animation tick (a first tick past kEnterRestartAbove restarts the entry from 0, once).
    static constexpr qreal kEnterRestartAbove = 0.34;
    void enterShown();
    void enterTick();
    [[nodiscard]] bool enterStarted() const { return _enterStarted; }
    [[nodiscard]] qreal exitProgress(const QString &localId) const;
    [[nodiscard]] bool animating() const;

    // Row actions.
    void deleteMessage(const MessageRef &message);
    // Older history while near the oldest end (the view calls it on every position change and scroll end).
    void maybeLoadOlder();
    void fillViewportIfNeeded();
    void jumpToLatest();

    // The live list of a state: the open chat's messages that are not retracted, newest first.
    [[nodiscard]] static QList<MessageRef> liveList(const ChatState &state);

Q_SIGNALS:
    void rowsChanged();
    void activeChatSwitched();
    // Messages that arrived at the newest end of the open chat (not its first load or older pages), oldest
    // first.
    void messagesArrived(const QList<MessageRef> &messages);
    // The view scrolls to this message after the frame (its bottom at 38 % of the viewport).
    void scrollToMessageRequested(const QString &localId);

private:
    void _rebuild();
    void _remember(const QList<MessageRef> &live);
    void _noteOrder(const QList<MessageRef> &live);
    bool _stageExit(const QString &id, const MessageRef &message);
    void _onExitAnimComplete(const QString &id);
    void _flushExitsGoneFromLive(const QSet<QString> &ids);
    void _finishExit(const QString &id);
    void _clearExitClocks();
    void _armSpotlight(const QString &id);
    void _requestOlder();
    [[nodiscard]] bool _messageStillLive(const QString &id) const;
    [[nodiscard]] bool _nearOldestEdge(qreal edge) const;

    ChatPaneModel *_model;
    QPointer<MessageListScrollController> _scroll;
    ChatStatePtr _state;

    bool _first = true;
    std::optional<QString> _lastJid;
    qint64 _lastCount = -1;
    std::optional<QString> _lastNewestId;
    QSet<QString> _liveIds;
    QHash<QString, std::pair<QString, bool>> _textSeen;
    QHash<QString, MessageRef> _snapshots;
    QHash<QString, MessageRef> _exits;
    QHash<QString, QElapsedTimer> _exitClocks;
    QSet<QString> _exitDone;
    QStringList _order;
    QHash<QString, std::pair<bool, bool>> _frozenGroups;
    bool _groupsFrozen = false;
    std::optional<QString> _enteringId;
    QElapsedTimer _enterClock;
    bool _enterStarted = false;
    bool _enterTicked = false;
    bool _enterRestarted = false;
    quint64 _enterGeneration = 0;
    void _armEnterEnd();
    std::optional<QString> _flashId;
    qint64 _unseenCount = 0;
    int _fillTries = 0;
    qint64 _bottomEpochSeen = 0;
    qint64 _scrollToEpochSeen = 0;
    std::optional<QString> _spotlightId;
    std::optional<QString> _targetId;
    QTimer _spotlightTimer;
    QTimer _olderTimer;
    quint64 _exitGeneration = 0;
    QHash<QString, quint64> _exitTokens;
    QList<DisplayRow> _rows;
    QHash<QString, QString> _leadOf;
};

} // namespace ostrel
