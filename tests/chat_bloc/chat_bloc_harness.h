// A chat state manager on a real store, a service that is never connected and a manual clock.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/archive/archive_sync.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/xmpp_service_parts.h"
#include "network/manual_clock.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "support/coro_helpers.h"
#include "support/service_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace ostrel::test {

inline const QString kOwn = QStringLiteral("alice@localhost");

// The manager with its internal operations open to the tests.
class OpenChatBloc : public ChatBloc {
public:
    using ChatBloc::ChatBloc;
    using ChatBloc::_applyMessagesWatch;
    using ChatBloc::_emitActiveMessages;
    using ChatBloc::_onMessagesWatch;
    using ChatBloc::_onRosterWatch;
    using ChatBloc::_publishActiveMessages;
    using ChatBloc::_rememberWindow;
    using ChatBloc::rememberedWindow;
    using ChatBloc::_catchUpHistory;
    using ChatBloc::_fetchOlderFromServer;
    using ChatBloc::_scanAndFillHoles;
    using ChatBloc::_emitSessions;

    bool localHydrated() const { return _localHydrated; }
    bool localExhausted() const { return _localExhausted; }
    bool archiveComplete() const { return _archiveComplete; }
    bool browsingHistory() const { return _browsingHistory; }
    qint64 generation() const { return _selectGeneration; }
    bool busyWithHistory() const { return _olderLoadInFlight || _serverFetchInFlight || _holeFillInFlight; }

    bool holdsMessageRows() const { return _pendingMessageRows.has_value(); }
    bool holdsRosterRows() const { return _pendingRosterRows.has_value(); }
    qsizetype heldMessageCount() const { return _pendingMessageRows ? _pendingMessageRows->size() : -1; }
    qsizetype heldRosterCount() const { return _pendingRosterRows ? _pendingRosterRows->size() : -1; }
    void openHistoryWindow(const QString &anchorLocalId)
    {
        _browsingHistory = true;
        _anchorLocalId = anchorLocalId;
    }
};

inline ChatMessage makeMessage(const QString &chat, int n, qint64 baseMs = 1'700'000'000'000)
{
    ChatMessage m;
    m.chatJid = chat;
    m.localId = chat.section(QLatin1Char('@'), 0, 0) + QStringLiteral("-m%1").arg(n, 4, 10, QLatin1Char('0'));
    m.fromJid = chat;
    m.toJid = kOwn;
    m.body = QStringLiteral("message %1").arg(n);
    m.timestamp = baseMs + n * 1000;
    m.deliveryStatus = 1;
    m.wireFormat = QStringLiteral("plain");
    return m;
}

// Newest first, as the open chat's query delivers them.
inline QList<ChatMessage> newestFirst(const QString &chat, int from, int to)
{
    QList<ChatMessage> rows;
    for (int n = to; n >= from; --n)
        rows << makeMessage(chat, n);
    return rows;
}

inline ChatSession makeSession(const QString &jid, qint64 activity, qint64 unread = 0)
{
    ChatSession s;
    s.remoteJid = jid;
    s.lastActivityAt = activity;
    s.unreadCount = unread;
    return s;
}

struct BlocRig : ServiceHome {
    BlocRig()
    {
        EXPECT_TRUE(openStore(ChatDatabase::dbNameForJid(kOwn)));
        ServiceSetup setup{kOwn, QStringLiteral("secret"), QStringLiteral("localhost"), secure};
        setup.options.clock = &clock;
        setup.options.logSink = [](xmpp::LogLevel, const QString &) {};
        buildService(std::move(setup));
    }
    ~BlocRig()
    {
        if (bloc && !bloc->isClosed())
            (void)runTask(bloc->close());
        bloc.reset();
        // Never connected: the service goes without a disconnect.
        closeStore(false);
    }

    void start()
    {
        bloc = std::make_unique<OpenChatBloc>(*db, *service, host);
        QObject::connect(bloc.get(), &ChatBloc::stateChanged, bloc.get(),
                         [this](const ChatStatePtr &s) { states.push_back(s); });
    }
    const ChatState &state() const { return *bloc->state(); }
    // Lets the store's queries and started steps deliver.
    void settle() { spinFor(std::chrono::milliseconds(150)); }
    // The service's archive catch-up depth under the test's control.
    void beginCatchUp() { service->parts().archiveSync().beginArchiveSync(); }
    // Nothing was queued: the end drains nothing and lowers the flag at once.
    void endCatchUp() { (void)runTask(service->parts().archiveSync().endArchiveSync()); }

    // Opens `chat` and waits for its first window and for its query's first result held by the debounce.
    void open(const QString &chat, std::optional<QString> draft = std::nullopt,
              std::optional<QString> logPath = std::nullopt)
    {
        bloc->dispatch(SelectChat{chat, draft, logPath});
        ASSERT_TRUE(waitUntil([&] {
            return state().activeChatJid == chat && bloc->localHydrated() && bloc->holdsMessageRows();
        }));
    }

    // Stores messages `from`..`to` of `chat` in one write, as archive intake does.
    void seed(const QString &chat, int from, int to)
    {
        QList<ArchiveUpsert> batch;
        for (int n = from; n <= to; ++n)
            batch.append(ArchiveUpsert{makeMessage(chat, n), 0});
        ASSERT_TRUE(runTask(db->upsertArchiveBatch(batch), std::chrono::seconds(30)).has_value());
    }
    std::optional<ChatMessage> stored(const QString &localId)
    {
        return runTask(db->getByLocalId(localId)).value_or(std::nullopt);
    }
    std::optional<ChatSession> session(const QString &chat)
    {
        return runTask(db->getSession(chat)).value_or(std::nullopt);
    }

    ManualClock clock;
    std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
    ChatBlocHost host;
    std::unique_ptr<OpenChatBloc> bloc;
    std::vector<ChatStatePtr> states;
};

} // namespace ostrel::test
