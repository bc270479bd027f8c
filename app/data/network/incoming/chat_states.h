// Typing indicators from peers: stored on the conversation row, "composing" expires on its own.
#pragma once

#include "data/network/connection/service_clock.h"
#include "data/network/xmpp_event.h"
#include "xmpp/xmpp_log.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace ostrel {

class ChatDatabase;

using namespace std::chrono_literals;

struct ChatStatesLink {
    ChatDatabase *database = nullptr;
    ServiceClock *clock = nullptr;
    QString ownBareJid;
    std::function<bool()> inBackgroundSync;
    // When the current session became ready; none while there is none.
    std::function<std::optional<qint64>()> sessionReadyAt;
    xmpp::LogSink log;
};

class ChatStates : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kComposingExpiry = 6s;
    static constexpr std::chrono::milliseconds kChatStateMuteAfterSession = 8s;

    explicit ChatStates(ChatStatesLink link);

    QCoro::Task<> applyChatState(ChatStateEvent event);
    // The peer's typing ends now (a message from it came).
    void clearComposing(const QString &peer);
    // Stops every expiry timer; the stored states are left to the caller.
    void cancelComposingTimers();

private:
    ChatStatesLink _link;
    // Typing-expiry timers per peer bare JID.
    std::map<QString, std::unique_ptr<ServiceTimer>> _composingTimers;
};

} // namespace ostrel
