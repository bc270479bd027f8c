// Drives one instance of the program through its own start-up and screens, without a window system: signs in
// through the login screen, optionally starts a chat and sends a message through the composer, and waits for
// the peer's encrypted message. Used by `scripts/demo --check`.
//
//   ostrel_demo_driver --user=ADDRESS --password-file=FILE --peer=ADDRESS [--instance=PROFILE]
//                      [--send=TEXT] [--expect=TEXT] [--reply=TEXT] [--ready-file=FILE] [--timeout=SECONDS]
//                      [--type-burst=N] [--expect-burst=N] [--key-ms=MS]
//
// --type-burst types N messages into the composer, one key every MS milliseconds (every fourth one spans
// lines, Shift+Enter between them), pressing Enter after each without waiting; --expect-burst waits until
// the peer's N messages have each arrived exactly once, exactly as typed.
#include "data/local/chat_database.h"
#include "data/local/chat_message.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "data/network/xmpp_service.h"
#include "presentation/app_state/app_startup.h"
#include "presentation/app_state/ostrel_app.h"
#include "presentation/chat_bloc/chat_bloc.h"
#include "presentation/chat_pane/chat_pane_slot.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/entry/login_screen.h"
#include "presentation/entry/recovery_phrase_dialogs.h"
#include "presentation/ostrel_root_view.h"
#include "presentation/roster/vomo_new_chat_dialog.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/shell/adaptive_chat_shell.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

using namespace ostrel;

namespace {

// Plays a user against the real widgets and reads the results from the bloc's state and the
// database. main parses the options, runs AppStartup on a fresh window, then hands it to Driver,
// whose run() chains the steps so that the first failure ends the run. Driver and program share
// one thread, so a wait has to pump the event loop itself, as waitFor and waitTask do. burstText
// ties two instances together: the typing side and the receiving side derive the same texts from
// the message number alone.
struct Options {
    QString user;
    QString password;
    QString peer;
    QString instance;
    QString send;
    QString expect;
    QString reply;
    QString readyFile;
    int timeoutSeconds = 120;
    int typeBurst = 0;
    int expectBurst = 0;
    int keyMs = 40;
};

// The n-th message of a burst; every fourth has a line break, some two.
QString burstText(int n)
{
    // Of the numbers 0 to 7, 1 and 5 get two lines, 3 gets three lines, and 0, 2, 4, 6 and 7 stay
    // on one. The pattern repeats every eight messages.
    if (n % 4 == 1)
        return QStringLiteral("burst %1 first line\nsecond line").arg(n);
    if (n % 8 == 3)
        return QStringLiteral("burst %1 a\nb\nc").arg(n);
    return QStringLiteral("burst %1 one line").arg(n);
}

// Flushed line by line, so a run that hangs or is killed still shows the last step it reached.
void say(const QString &line)
{
    std::fprintf(stderr, "demo-driver: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

// Polls the condition while events are processed, and checks it before the clock, so a condition
// that already holds returns at once. The condition may be called many times, so it must be cheap
// to repeat. It must not block either, because the time limit is looked at between calls.
bool waitFor(const std::function<bool()> &done, int seconds)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // One last look after the deadline: the events handled in the previous pass may just have
        // made the condition true.
        if (t.elapsed() > seconds * 1000LL)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, 0);
    }
    return true;
}

std::optional<Options> parse(const QStringList &arguments)
{
    Options o;
    for (const QString &a : arguments.mid(1)) {
        // Returns the text after "--name=" when this argument has that prefix: for "timeout",
        // "--timeout=30" gives "30". "--send=" gives an empty string rather than nullopt, so it
        // counts as a known option and simply leaves the step off.
        const auto value = [&](const char *name) -> std::optional<QString> {
            const QString prefix = QStringLiteral("--%1=").arg(QLatin1String(name));
            if (a.startsWith(prefix))
                return a.mid(prefix.size());
            return std::nullopt;
        };
        if (auto v = value("user"))
            o.user = *v;
        else if (auto v = value("password-file")) {
            QFile f(*v);
            if (!f.open(QIODevice::ReadOnly))
                return std::nullopt;
            // Trimming drops the newline that usually ends a text file. Spaces at either end of
            // the password are lost with it.
            o.password = QString::fromUtf8(f.readAll()).trimmed();
        } else if (auto v = value("peer"))
            o.peer = *v;
        else if (auto v = value("instance"))
            o.instance = *v;
        else if (auto v = value("send"))
            o.send = *v;
        else if (auto v = value("expect"))
            o.expect = *v;
        else if (auto v = value("reply"))
            o.reply = *v;
        else if (auto v = value("ready-file"))
            o.readyFile = *v;
        else if (auto v = value("timeout"))
            o.timeoutSeconds = v->toInt();
        else if (auto v = value("type-burst"))
            o.typeBurst = v->toInt();
        else if (auto v = value("expect-burst"))
            o.expectBurst = v->toInt();
        else if (auto v = value("key-ms"))
            o.keyMs = v->toInt();
        else
            return std::nullopt;
    }
    // toInt gives 0 for text that is not a number, so "--timeout=abc" is refused here. A malformed
    // burst count also becomes 0, which skips that step instead of refusing the command line.
    if (o.user.isEmpty() || o.password.isEmpty() || o.peer.isEmpty() || o.timeoutSeconds <= 0)
        return std::nullopt;
    return o;
}

// Borrows the AppStartup and asks it for the app and the root view on each use instead of keeping
// them, since they may not exist yet. The window and the start-up must outlive run().
class Driver {
public:
    Driver(Options options, AppStartup *startup) : _o(std::move(options)), _startup(startup) {}

    // Each step says what it waited for when it gives up.
    bool run()
    {
        // The && chain fixes the order and stops at the first step that returns false; a step
        // whose option is unset is skipped. The order matters to typeBurst, which opens no chat
        // itself: it waits for the peer's chat to be the active one, as sendFirst and sendReply
        // leave it.
        return signIn() && dismissRecoveryCode() && announceReady() && (_o.send.isEmpty() || sendFirst())
               && (_o.expect.isEmpty() || receive()) && (_o.reply.isEmpty() || sendReply())
               && (_o.typeBurst <= 0 || typeBurst()) && (_o.expectBurst <= 0 || receiveBurst());
    }

private:
    OstrelApp *app() const { return _startup->app(); }
    OstrelRootView *view() const { return _startup->rootView(); }
    // Null while there is no app, and also when the app's bloc is not a ChatBloc, so openComposer
    // tests it before reading the state.
    ChatBloc *bloc() const { return app() ? qobject_cast<ChatBloc *>(app()->bloc()) : nullptr; }

    // The result is false in all cases, so that a step can report and give up in one return
    // statement.
    bool fail(const QString &what)
    {
        say(QStringLiteral("gave up waiting for %1").arg(what));
        return false;
    }

    bool signIn()
    {
        // The root view may still be missing at this point, so its pointer is tested before the
        // page name is read.
        if (!waitFor([&] { return view() && view()->currentPage() == QLatin1String("login"); }, _o.timeoutSeconds))
            return fail(QStringLiteral("the login screen"));
        LoginScreen *login = view()->loginScreen();
        login->userField()->setText(_o.user);
        login->passwordField()->setText(_o.password);
        QTest::mouseClick(login->submitButton(), Qt::LeftButton);
        // Both parts are needed: the shell page alone would not show that a connection was ever
        // made.
        if (!waitFor([&] { return app()->everConnected() && view()->currentPage() == QLatin1String("shell"); },
                     _o.timeoutSeconds)) {
            // The login screen's own error, such as it shows to the user, is logged before the
            // general timeout line, because it tells more about the cause.
            if (const auto error = login->message())
                say(QStringLiteral("login screen says: %1").arg(*error));
            return fail(QStringLiteral("the signed-in shell"));
        }
        say(QStringLiteral("signed in as %1").arg(_o.user));
        return true;
    }

    // A new account's keys come with a recovery code shown once; the device is provisioned by then.
    bool dismissRecoveryCode()
    {
        // A QPointer turns null when the dialog is deleted. The second wait relies on that:
        // closing may either hide the dialog or destroy it, and a plain pointer could not be
        // tested after the latter.
        QPointer<RecoveryPhraseBackupDialog> backup;
        if (!waitFor(
                [&] {
                    // The dialog is looked for among the application's top-level windows, not
                    // below the root view. This step is not optional: an account for which no such
                    // dialog appears ends the run here after the timeout.
                    for (QWidget *w : QApplication::topLevelWidgets())
                        if (auto *d = qobject_cast<RecoveryPhraseBackupDialog *>(w); d && d->isVisible())
                            backup = d;
                    return backup != nullptr;
                },
                _o.timeoutSeconds))
            return fail(QStringLiteral("the recovery code of the new keys"));
        QTest::mouseClick(backup->savedButton(), Qt::LeftButton);
        if (!waitFor([&] { return !backup || !backup->isVisible(); }, 10))
            return fail(QStringLiteral("the recovery code to close"));
        return true;
    }

    bool announceReady()
    {
        // Without a ready file the publishing of the device is not waited for at all, and the next
        // step starts at once.
        if (_o.readyFile.isEmpty())
            return true;
        // The peer may send once this device is published: its keys are set up before that.
        const auto published = [&] {
            // The lookup starts afresh on each poll, since app and service may appear late, and
            // the cast gives null for any other encryption layer. Set-up must be ensured and no
            // longer running, and the device must have its id, before the peer is told to send.
            XmppService *service = app() ? app()->xmpp() : nullptr;
            auto *layer = service ? dynamic_cast<XmppE2e *>(&service->e2e()) : nullptr;
            return layer && layer->bootstrap().bootstrapEnsured() && !layer->bootstrap().bootstrapRunning() && layer->ownDeviceId();
        };
        if (!waitFor(published, _o.timeoutSeconds))
            return fail(QStringLiteral("this device to be published"));
        QFile f(_o.readyFile);
        if (!f.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("the ready file to open"));
        // Written after the wait has succeeded, so a script can take the file's appearance as its
        // signal. The line is flushed when f goes out of scope and closes.
        f.write("ready\n");
        return true;
    }

    // Waits up to 30 seconds until the chat pane is built, visible and showing the peer's chat,
    // then returns its composer. The result is null on a timeout or when the pane holds no
    // composer, and the callers report both as a missing chat.
    VomoComposer *openComposer()
    {
        VomoChatPaneShellSlot *slot = nullptr;
        if (!waitFor(
                [&] {
                    // Searched again on each pass, because the shell may create or replace the
                    // slot while the chat opens. The pointer used below is therefore the one from
                    // the last pass.
                    slot = view()->shell()->findChild<VomoChatPaneShellSlot *>();
                    return slot && slot->pane() && slot->isVisible() && bloc()
                           && bloc()->state()->activeChatJid == _o.peer;
                },
                30))
            return nullptr;
        return slot->pane()->findChild<VomoComposer *>();
    }

    // Types the text key by key, sends it with Return and waits for the matching outgoing row. The
    // match is by body, so the text should not already stand in the chat as a sent message, or
    // that row would end the wait.
    bool type(VomoComposer *composer, const QString &text)
    {
        composer->field()->setFocus();
        QTest::keyClicks(composer->field(), text);
        QTest::keyClick(composer->field(), Qt::Key_Return);
        // Sent once the server has taken it (status 1 or more), encrypted for the peer's devices.
        if (!waitFor(
                [&] {
                    // A status of 1 or 2 counts as sent. A row with 0, or with 3 and above, keeps
                    // the wait going until the timeout.
                    for (const MessageRef &m : bloc()->state()->activeMessages)
                        if (m->isOutgoing && m->body == text && m->deliveryStatus >= 1 && m->deliveryStatus < 3)
                            return true;
                    return false;
                },
                _o.timeoutSeconds))
            return fail(QStringLiteral("the server to take \"%1\"").arg(text));
        say(QStringLiteral("sent \"%1\"").arg(text));
        return true;
    }

    // The roster's new-chat action, the peer's address typed into its dialog, then the composer.
    bool sendFirst()
    {
        auto *roster = qobject_cast<VomoRosterPanel *>(view()->shell()->roster());
        if (!roster || !roster->actionButton())
            return fail(QStringLiteral("the conversation list"));
        QTest::mouseClick(qobject_cast<QAbstractButton *>(roster->actionButton()), Qt::LeftButton);
        VomoNewChatDialog *dialog = nullptr;
        if (!waitFor(
                [&] {
                    // Searched from the top window, since the dialog need not be a child of the
                    // root view. It is also checked for visibility, because a hidden dialog could
                    // not be used by a person.
                    dialog = view()->window()->findChild<VomoNewChatDialog *>();
                    return dialog && dialog->isVisible();
                },
                10))
            return fail(QStringLiteral("the new-chat dialog"));
        dialog->field()->setText(_o.peer);
        auto *start = dialog->findChild<QAbstractButton *>(QStringLiteral("start"));
        // The button must be enabled by the address just entered before it is clicked, since Qt
        // ignores clicks on a disabled button.
        if (!start || !waitFor([&] { return start->isEnabled(); }, 10))
            return fail(QStringLiteral("the new-chat dialog's Start button"));
        QTest::mouseClick(start, Qt::LeftButton);
        VomoComposer *composer = openComposer();
        if (!composer)
            return fail(QStringLiteral("the chat with %1").arg(_o.peer));
        return type(composer, _o.send);
    }

    // Looks for the expected text in the local database rather than on the screen, so no chat has
    // to be open. That way the stored encryption fields of the row can be checked as well.
    bool receive()
    {
        std::optional<ChatMessage> got;
        QElapsedTimer t;
        t.start();
        while (!got) {
            for (const ChatMessage &m : waitTask(app()->database()->getMessages(_o.peer, 50)))
                if (!m.isOutgoing && m.body == _o.expect)
                    got = m;
            if (got)
                break;
            if (t.elapsed() > _o.timeoutSeconds * 1000LL)
                return fail(QStringLiteral("\"%1\" from %2").arg(_o.expect, _o.peer));
            // With a condition that stays false and a limit of 0 seconds, waitFor pumps events for
            // about a millisecond. qWait then keeps the event loop running for 300 ms, which gives
            // the message time to arrive and be stored before the next query.
            waitFor([] { return false; }, 0);
            QTest::qWait(300);
        }
        // The right text is not enough. The row must be marked as "e2e", name the sending device
        // and have been decrypted with state "ok"; a row that lacks one of these fails the run at
        // once instead of waiting for a better one.
        if (got->wireFormat != QLatin1String("e2e") || !got->senderDeviceId || got->decryptState != QLatin1String("ok")) {
            say(QStringLiteral("\"%1\" arrived, but not end-to-end encrypted").arg(_o.expect));
            return false;
        }
        say(QStringLiteral("received \"%1\" from device %2, encrypted").arg(_o.expect).arg(*got->senderDeviceId));
        return true;
    }

    bool sendReply()
    {
        auto *roster = qobject_cast<VomoRosterPanel *>(view()->shell()->roster());
        // The reply goes through the existing conversation, so the peer must first have a row in
        // the list. rowRect has no value until then.
        if (!roster || !waitFor([&] { return roster->tree()->rowRect(_o.peer).has_value(); }, 30))
            return fail(QStringLiteral("%1 in the conversation list").arg(_o.peer));
        // The rectangle is asked for again at the moment of the click, so that the click lands on
        // the row's current position.
        QTest::mouseClick(roster->tree(), Qt::LeftButton, {}, roster->tree()->rowRect(_o.peer)->center());
        VomoComposer *composer = openComposer();
        if (!composer)
            return fail(QStringLiteral("the chat with %1").arg(_o.peer));
        return type(composer, _o.reply);
    }

    // Types the burst as a person would, never waiting for a send before the next keys.
    bool typeBurst()
    {
        VomoComposer *composer = openComposer();
        if (!composer)
            return fail(QStringLiteral("the chat with %1").arg(_o.peer));
        composer->field()->setFocus();
        for (int n = 0; n < _o.typeBurst; ++n) {
            // Return alone would send the message, so a line break inside a text is typed as
            // Shift+Return. The burst texts are plain ASCII, which is why toLatin1 loses nothing.
            for (const QChar ch : burstText(n)) {
                if (ch == QLatin1Char('\n'))
                    QTest::keyClick(composer->field(), Qt::Key_Return, Qt::ShiftModifier, _o.keyMs);
                else
                    QTest::keyClick(composer->field(), ch.toLatin1(), Qt::NoModifier, _o.keyMs);
            }
            // The next message's keys follow without a look at the state, so the composer has to
            // accept typing while earlier sends are still under way.
            QTest::keyClick(composer->field(), Qt::Key_Return, Qt::NoModifier, _o.keyMs);
        }
        QStringList expected;
        for (int n = 0; n < _o.typeBurst; ++n)
            expected << burstText(n);
        if (!waitFor(
                [&] {
                    // expected counts up from 0, and prepend reverses the order of activeMessages,
                    // so the two match when the newest message comes first in the state.
                    QStringList sent;
                    for (const MessageRef &m : bloc()->state()->activeMessages)
                        if (m->isOutgoing && m->body.startsWith(QLatin1String("burst ")) && m->deliveryStatus >= 1
                            && m->deliveryStatus < 3)
                            sent.prepend(m->body);
                    // Comparing whole lists catches a missing, doubled, split or swapped message
                    // alike. Sent "burst " messages from an earlier run in the same chat would
                    // count too, so the chat must start without them.
                    return sent == expected;
                },
                _o.timeoutSeconds))
            return fail(QStringLiteral("the server to take the %1 typed messages, once each, as typed (field holds \"%2\")")
                            .arg(_o.typeBurst)
                            .arg(composer->field()->toPlainText()));
        // The last send's field clearing is held until its row has entered.
        if (!waitFor([&] { return composer->field()->toPlainText().isEmpty(); }, 10))
            return fail(QStringLiteral("an empty composer after the burst (it holds \"%1\")")
                            .arg(composer->field()->toPlainText()));
        say(QStringLiteral("typed and sent %1 messages at %2 ms per key").arg(_o.typeBurst).arg(_o.keyMs));
        return true;
    }

    // Every message of the peer's burst once, in order, exactly as typed.
    bool receiveBurst()
    {
        QStringList expected;
        for (int n = 0; n < _o.expectBurst; ++n)
            expected << burstText(n);
        QStringList got;
        QElapsedTimer t;
        t.start();
        for (;;) {
            got.clear();
            // The prefix keeps the peer's other messages, such as its first text or its reply, out
            // of the comparison. prepend again turns newest first into typing order.
            for (const ChatMessage &m : waitTask(app()->database()->getMessages(_o.peer, 500)))
                if (!m.isOutgoing && m.body.startsWith(QLatin1String("burst ")))
                    got.prepend(m.body);
            // Enough rows or the timeout both end the loop, and the comparison below decides. With
            // 4 expected, a fifth row ends the wait just as the fourth would, but then fails the
            // comparison.
            if (got.size() >= expected.size() || t.elapsed() > _o.timeoutSeconds * 1000LL)
                break;
            QTest::qWait(300);
        }
        if (got != expected) {
            // Works on a copy, because replace changes the string in place. Line breaks are shown
            // as \n so that each message stays on one log line.
            for (const QString &m : got)
                say(QStringLiteral("  got \"%1\"").arg(QString(m).replace(QLatin1Char('\n'), QStringLiteral("\\n"))));
            return fail(QStringLiteral("the %1 typed messages of %2, once each, as typed").arg(expected.size()).arg(_o.peer));
        }
        say(QStringLiteral("received %1 typed messages, each once and as typed").arg(got.size()));
        return true;
    }

    // Runs a coroutine to its end from ordinary code by pumping events. There is no time limit:
    // the task must finish with a value, since `done` is set after the value has been stored.
    template <typename T>
    static T waitTask(QCoro::Task<T> task)
    {
        std::optional<T> result;
        bool done = false;
        auto runner = [&]() -> QCoro::Task<> {
            result = co_await std::move(task);
            done = true;
        };
        // runner and t stay in scope until the loop ends, because the coroutine reads its captures
        // through the lambda object while it is suspended.
        auto t = runner();
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return std::move(*result);
    }

    Options _o;
    AppStartup *_startup;
};

} // namespace

int main(int argc, char **argv)
{
    // Has to be set before QApplication is constructed, which is when Qt picks its platform
    // plugin. A value already in the environment wins, so the run can also be watched on a real
    // display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const auto options = parse(QCoreApplication::arguments());
    if (!options) {
        say(QStringLiteral("usage: ostrel_demo_driver --user=ADDRESS --password-file=FILE --peer=ADDRESS "
                           "[--instance=PROFILE] [--send=TEXT] [--expect=TEXT] [--reply=TEXT] [--ready-file=FILE] "
                           "[--timeout=SECONDS] [--type-burst=N] [--expect-burst=N] [--key-ms=MS]"));
        // Exit code 2 stands for a bad command line, 1 for a failed start-up or step, and 0 for a
        // complete run.
        return 2;
    }
    // The first entry takes the place of the program name. The driver's own options are not passed
    // on, except for the instance.
    QStringList startArguments{QStringLiteral("ostrel")};
    if (!options->instance.isEmpty())
        startArguments << QStringLiteral("--instance=%1").arg(options->instance);

    // The program's own start-up on a window of its own, as the host hands it over.
    auto *window = new QMainWindow;
    window->resize(1200, 800);
    auto *startup = new AppStartup(startArguments, nullptr, window, window);
    // Two flags, because the wait must end on a failure as well as on success. With `started`
    // alone, a failed start-up would be noticed only at the timeout.
    bool started = false;
    bool startFailed = false;
    auto start = [&]() -> QCoro::Task<> {
        // Caught inside the coroutine because nothing awaits startTask, so an exception would
        // otherwise not be reported.
        try {
            co_await startup->run();
            started = true;
        } catch (const std::exception &e) {
            say(QStringLiteral("start-up failed: %1").arg(QString::fromUtf8(e.what())));
            startFailed = true;
        }
    };
    auto startTask = start();
    if (!waitFor([&] { return started || startFailed; }, options->timeoutSeconds) || startFailed) {
        delete window;
        return 1;
    }

    Driver driver(*options, startup);
    // The result is kept before the window goes, since the driver must not be used once the
    // objects it borrows are gone.
    const bool ok = driver.run();
    // A clean shutdown: the window and everything of the account go, then the event loop winds down.
    delete window;
    // Keeps the event loop turning for about a second, so that deferred deletions and closing
    // connections can still be handled before QApplication ends.
    waitFor([] { return false; }, 1);
    say(ok ? QStringLiteral("done") : QStringLiteral("failed"));
    return ok ? 0 : 1;
}
