/*
 * Connects the composer's two interfaces to ChatBloc and to QTimer. Reads, events and messages are
 * passed straight to the bloc, and a failure of submitMessage reaches whoever awaits it. Chat
 * states have no one awaiting them, so their failures end in the log.
 */
#include "presentation/composer/composer_port.h"

#include "data/network/xmpp_service.h"
#include "presentation/chat_bloc/chat_bloc.h"

#include <QDebug>
#include <QTimer>

namespace ostrel {

namespace {

// Takes the task by value so that the coroutine's frame keeps it until it ends; the caller may
// drop the returned task, as the work goes on without it.
QCoro::Task<> logFailure(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qWarning().noquote() << "[composer] chat state failed:" << e.what();
    } catch (...) {
        qWarning().noquote() << "[composer] chat state failed";
    }
}

class QtOneShot final : public VomoOneShot {
public:
    QtOneShot(std::chrono::milliseconds delay, std::function<void()> fire)
    {
        _timer.setSingleShot(true);
        // The connection has no receiver object and lasts as long as _timer, so destroying the
        // one-shot also drops the callback.
        QObject::connect(&_timer, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
        _timer.start(delay);
    }

private:
    QTimer _timer;
};

class QtTimerSource final : public VomoTimerSource {
public:
    std::unique_ptr<VomoOneShot> start(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        return std::make_unique<QtOneShot>(delay, std::move(fire));
    }
};

} // namespace

VomoComposerChat ChatBlocComposerPort::chat() const
{
    const auto &s = _bloc.state();
    return {s->activeChatJid, s->replyingTo, s->editingMessage};
}

void ChatBlocComposerPort::dispatch(const ChatEvent &event) { _bloc.dispatch(event); }

QCoro::Task<> ChatBlocComposerPort::submitMessage(QString text, std::optional<QString> replyToStanzaId)
{
    return _bloc.submitMessage(std::move(text), std::move(replyToStanzaId));
}

void ChatBlocComposerPort::sendChatState(const QString &jid, const QString &state)
{
    logFailure(_bloc.xmpp().sendChatState(jid, state));
}

VomoTimerSource &VomoTimerSource::system()
{
    // Built on the first call and holds no state, so all callers can share it.
    static QtTimerSource source;
    return source;
}

} // namespace ostrel
