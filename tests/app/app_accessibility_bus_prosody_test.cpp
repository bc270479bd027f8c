// The signed-in shell as a screen reader meets it on the real accessibility bus (at-spi2 under a private
// session bus and Xvfb): a Python client reads the conversation rows, the open chat's messages and the
// palette's rows, replies to a message through its accessible action and reads the composer's reply bar;
// later it follows the settings pages, the reaction picker and an incoming call answered and ended by keys.
#include "app_shell_prosody_rig.h"

#include "data/network/call/call_cubit.h"
#include "l10n/app_localizations.h"
#include "presentation/calls/call_parts.h"
#include "presentation/calls/call_surface.h"
#include "presentation/calls/call_texts.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/message_rows/reactions/reaction_glyph.h"
#include "presentation/message_rows/reactions/vomo_reaction_picker_overlay.h"
#include "presentation/shell/palette/vomo_command_palette.h"
#include "presentation/widgets/vomo_search_field.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDateTime>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "support/private_pulse.h"

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// An absolute path, so an interpreter that comes earlier on PATH, such as one from a virtual
// environment, is not picked up.
const QString kPython = QStringLiteral("/usr/bin/python3");

// With OSTREL_SOURCE_DIR unset the path starts at /tests and names no script; the test checks that
// the file exists before it starts any process.
QString probeScript()
{
    return qEnvironmentVariable("OSTREL_SOURCE_DIR") + QStringLiteral("/tests/app/accessibility_bus_probe.py");
}

} // namespace

// One long session on a single rig, where each stage starts from the state the previous one left:
// sign-in, reading and replying, keyboard walk, attachments, settings, call. Every stage runs the
// Python script as a separate process with its own options and compares what it reports with the
// live widgets. Stages that listen for events wait for the script's "ready" line before they press
// a key.
TEST(AccessibilityBus, ScreenReaderReadsTheShellAndRepliesThroughAMessageAction)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "the bridge to the bus needs a window system";
    // The session bus starts at-spi-bus-launcher on request, as a desktop session does at login; the bridge
    // turns on once it reached the accessibility bus.
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr) << "a session bus is expected";
    if (!bus->isServiceRegistered(QStringLiteral("org.a11y.Bus"))) {
        ASSERT_TRUE(bus->startService(QStringLiteral("org.a11y.Bus")).isValid()) << "at-spi2-core is expected";
    }
    ASSERT_TRUE(waitUntil([] { return QAccessible::isActive(); }, 20s))
        << "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on a session bus is expected";
    ASSERT_TRUE(QFileInfo::exists(probeScript())) << probeScript().toStdString();
    // The button names, labels and message prefixes compared below are English, so the language is
    // fixed before any widget is built.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));

    ShellProsodyRig rig(QStringLiteral("axb"));
    // The sign-in page as a reader finds it: its fields named by their labels, the eye button by what it does.
    ASSERT_TRUE(waitUntil([&] { return rig.view->currentPage() == QLatin1String("login"); }, 10s));
    {
        // The process id tells the script which program on the bus is under test.
        QProcess page;
        page.start(kPython, {probeScript(), QStringLiteral("--pid=%1").arg(QCoreApplication::applicationPid()),
                             QStringLiteral("--login"), QStringLiteral("--field=Username"),
                             QStringLiteral("--field=Password"), QStringLiteral("--button=Show password")});
        ASSERT_TRUE(page.waitForStarted(10000));
        // Waits with the event loop running, because the script's questions are answered by this
        // very thread. A blocking waitForFinished here would leave the script without answers
        // until it timed out.
        const bool done = waitUntil([&] { return page.state() == QProcess::NotRunning; }, 60s);
        if (!done)
            page.kill();
        // Collects the process after a normal exit as well as after the kill. The result is
        // asserted only afterwards, so a script that hangs is ended before the test returns.
        page.waitForFinished(5000);
        ASSERT_TRUE(done);
        EXPECT_EQ(page.exitCode(), 0) << page.readAllStandardError().toStdString() << page.readAllStandardOutput().toStdString();
    }
    rig.signInByKeys();
    rig.dismissRecoveryCodeByKeys();
    const QString incoming = QStringLiteral("Hello from the other side");
    rig.peerWrites({incoming});

    // Open the chat from its row and answer once, so the chat holds a message each way.
    ASSERT_TRUE(waitUntil([&] { return rig.rosterTree() && rig.rosterTree()->rowRect(rig.peerJid()); }, 20s));
    // Calls the row's tap handler directly; keyboard access to the rows is tested further down.
    rig.rosterTree()->onTapRow(rig.peerJid());
    ASSERT_TRUE(waitUntil([&] { return rig.composer() && rig.state().activeChatJid == rig.peerJid(); }, 20s));
    const QString outgoing = QStringLiteral("Hi, reading you");
    rig.composer()->field()->setFocus();
    QTest::keyClicks(rig.composer()->field(), outgoing);
    QTest::keyClick(rig.composer()->field(), Qt::Key_Return);
    // Only 1 and 2 end this wait: at 0 or below the message is not yet far enough, and 3 or more
    // is not accepted either. The script must not read the row before that, as its description is
    // checked for the delivery state.
    ASSERT_TRUE(waitUntil([&] {
        const MessageRef m = rig.message(outgoing);
        return m && m->deliveryStatus >= 1 && m->deliveryStatus < 3;
    }, 30s));
    ASSERT_TRUE(waitUntil([&] { return rig.message(incoming) != nullptr; }, 10s));
    // The title is taken from the row model because it is the prefix the peer's messages carry on
    // the bus, as in "title: Hello from the other side".
    QString title;
    for (const RosterTreeGroup &group : rig.rosterTree()->groups())
        for (const ChatSession &session : group.sessions)
            if (session.remoteJid == rig.peerJid())
                title = rig.rosterTree()->rowModel(session).title;
    ASSERT_FALSE(title.isEmpty());

    // The probe talks to this process over the bus: the event loop runs while it works.
    QProcess probe;
    // The script's standard output is parsed as JSON as a whole, so its error text must not be
    // mixed into it.
    probe.setProcessChannelMode(QProcess::SeparateChannels);
    probe.start(kPython, {probeScript(), QStringLiteral("--pid=%1").arg(QCoreApplication::applicationPid()),
                          QStringLiteral("--peer=%1").arg(title), QStringLiteral("--incoming=%1").arg(incoming),
                          QStringLiteral("--outgoing=%1").arg(outgoing)});
    ASSERT_TRUE(probe.waitForStarted(10000));
    const bool finished = waitUntil([&] { return probe.state() == QProcess::NotRunning; }, 120s);
    if (!finished)
        probe.kill();
    probe.waitForFinished(5000);
    const QByteArray out = probe.readAllStandardOutput();
    const QByteArray err = probe.readAllStandardError();
    ASSERT_TRUE(finished) << "the probe did not finish: " << err.toStdString();
    ASSERT_EQ(probe.exitCode(), 0) << err.toStdString() << "\n" << out.toStdString();

    // Output that is not JSON gives an empty object here, and the check for conversations below
    // then stops the test.
    const QJsonObject report = QJsonDocument::fromJson(out).object();
    // What went over the bus is what the widgets hold.
    const QJsonArray conversations = report.value("conversations").toArray();
    ASSERT_FALSE(conversations.isEmpty());
    for (const QJsonValue &row : conversations)
        EXPECT_EQ(row.toObject().value("role").toString(), QStringLiteral("push button"));
    EXPECT_EQ(report.value("conversationsName").toString(), QStringLiteral("Conversations"));
    EXPECT_EQ(report.value("messagesName").toString(), QStringLiteral("Messages"));
    // Oldest first, as the screen shows them.
    const QJsonArray messages = report.value("messages").toArray();
    // Exactly one message each way. This has to be an assertion that stops the test, since both
    // elements are indexed right after it.
    ASSERT_EQ(messages.size(), 2) << out.toStdString();
    EXPECT_EQ(messages[0].toObject().value("name").toString(), title + QStringLiteral(": ") + incoming);
    EXPECT_EQ(messages[1].toObject().value("name").toString(), QStringLiteral("You: ") + outgoing);
    EXPECT_EQ(messages[1].toObject().value("role").toString(), QStringLiteral("list item"));
    // Either word is accepted, since the peer's receipt may or may not have come in by the time
    // the script read the row.
    const QString ownDescription = messages[1].toObject().value("description").toString();
    EXPECT_TRUE(ownDescription.contains(QStringLiteral("sent")) || ownDescription.contains(QStringLiteral("read")))
        << ownDescription.toStdString();
    const QStringList actions = report.value("messageActions").toVariant().toStringList();
    EXPECT_TRUE(actions.contains("Reply") && actions.contains("Copy") && actions.contains("Forward"))
        << actions.join(", ").toStdString();

    // The reply went through the chat state to the composer.
    ASSERT_TRUE(rig.state().replyingTo);
    EXPECT_EQ(rig.state().replyingTo->body, incoming);
    EXPECT_EQ(report.value("replyBar").toObject().value("description").toString(), incoming);
    EXPECT_FALSE(report.value("replyBar").toObject().value("name").toString().isEmpty());

    // The palette's rows as buttons, the first one selected, as the open palette lists them.
    VomoCommandPalette *open = rig.view->shell()->palette();
    ASSERT_NE(open, nullptr);
    const QJsonArray palette = report.value("palette").toArray();
    ASSERT_EQ(palette.size(), open->flat().size());
    for (qsizetype i = 0; i < palette.size(); ++i) {
        EXPECT_EQ(palette[i].toObject().value("role").toString(), QStringLiteral("push button"));
        EXPECT_EQ(palette[i].toObject().value("name").toString(), open->flat()[i].title);
    }
    EXPECT_TRUE(palette[0].toObject().value("selected").toBool());
    EXPECT_EQ(report.value("paletteDialog").toString(), open->accessibleName());
    EXPECT_EQ(open->accessibleName(), QStringLiteral("Jump to a chat, room, or command…"));
    EXPECT_TRUE(report.value("paletteActions").toVariant().toStringList().contains(QStringLiteral("Press")));

    // Close the palette; the rest is done from the keyboard while the probe listens as a reader does.
    rig.view->shell()->controller()->closeCmdk();
    // A closed palette may be gone or merely hidden; both count as closed.
    ASSERT_TRUE(waitUntil([&] { return rig.view->shell()->palette() == nullptr || !rig.view->shell()->palette()->isVisible(); }, 5s));
    // Clears the reply the script began, so the keyboard stages start with a plain composer.
    rig.bloc()->dispatch(CancelReply{});
    // A second conversation, so that there is a next one; then the peer's chat again.
    const QString third = QStringLiteral("axc") + rig.suffix;
    e2eAccount(third);
    const QString thirdJid = third + QStringLiteral("@localhost");
    rig.bloc()->dispatch(CreateChat{thirdJid});
    // Creating a chat also opens it. Waiting for that before selecting the peer keeps a late
    // switch to the new chat from undoing the selection.
    ASSERT_TRUE(waitUntil([&] { return rig.state().activeChatJid == thirdJid; }, 20s));
    rig.bloc()->dispatch(SelectChat{rig.peerJid()});
    ASSERT_TRUE(waitUntil([&] { return rig.state().activeChatJid == rig.peerJid() && rig.composer(); }, 20s));
    VomoRosterTree *tree = rig.rosterTree();
    ASSERT_TRUE(waitUntil([&] { return tree->rowJids().size() >= 2; }, 20s));
    const QStringList rows = tree->rowJids();
    ASSERT_GE(rows.size(), 2) << "the own notes or another chat besides the peer's";
    const qsizetype peerAt = rows.indexOf(rig.peerJid());
    ASSERT_GE(peerAt, 0);
    // The next chat wraps around at the end: with two rows and the peer at index 1, (1 + 1) % 2 =
    // 0 gives the first row.
    const QString nextJid = rows[(peerAt + 1) % rows.size()];
    QString nextTitle;
    for (const RosterTreeGroup &group : tree->groups())
        for (const ChatSession &session : group.sessions) {
            if (session.remoteJid == nextJid)
                nextTitle = tree->rowModel(session).title;
        }
    const QString arriving = QStringLiteral("Are you there?");
    QLineEdit *search = qobject_cast<VomoRosterPanel *>(rig.view->shell()->roster())->searchField()->lineEdit();

    // This script listens for events as they happen, so it has to be running before the first key.
    // It is told in advance which rows, which spoken message and which picker cell to expect.
    QProcess watcher;
    watcher.setProcessChannelMode(QProcess::SeparateChannels);
    watcher.start(kPython, {probeScript(), QStringLiteral("--pid=%1").arg(QCoreApplication::applicationPid()),
                            QStringLiteral("--watch"), QStringLiteral("--focus-row=%1").arg(title),
                            QStringLiteral("--next-row=%1").arg(nextTitle),
                            QStringLiteral("--announce=%1: %2").arg(title, arriving),
                            QStringLiteral("--picker-cell=%1").arg(vomoReactionSet()[1])});
    ASSERT_TRUE(watcher.waitForStarted(10000));
    // Reading drains the pipe, so the pieces are collected: "ready\n" may arrive split over two
    // reads, and later output is needed for the failure text.
    QByteArray watched;
    ASSERT_TRUE(waitUntil([&] {
        watched += watcher.readAllStandardOutput();
        // An early exit of the script ends the wait too, so the assertion below shows its error
        // text at once instead of after a minute.
        return watched.contains("ready\n") || watcher.state() == QProcess::NotRunning;
    }, 60s));
    ASSERT_TRUE(watched.contains("ready\n")) << watcher.readAllStandardError().toStdString();

    // Down from the search field reaches the conversations; Ctrl+Tab opens the next chat, Ctrl+Shift+Tab
    // goes back; a message arriving in the open chat is spoken.
    // With the bridge on, a key reaches the program once the accessibility registry let it through: each
    // press is awaited.
    const auto press = [](int key, Qt::KeyboardModifiers mods, const std::function<bool()> &done) {
        QWidget *to = QApplication::focusWidget();
        if (!to)
            return false;
        QTest::keyClick(to, Qt::Key(key), mods);
        return waitUntil(done, 3s);
    };
    // Shift+Tab from the composer: the messages, the chat's header, then the roster's search field.
    rig.composer()->field()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(waitUntil([&] { return rig.composer()->field()->hasFocus(); }, 5s));
    // The number of focus stops between composer and search field is not fixed, so up to 30 steps
    // are allowed. The result of a single press is ignored; only where the focus ends up counts.
    for (int i = 0; i < 30 && !search->hasFocus(); ++i) {
        QWidget *before = QApplication::focusWidget();
        press(Qt::Key_Backtab, Qt::ShiftModifier, [&] { return QApplication::focusWidget() != before; });
    }
    ASSERT_TRUE(search->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    ASSERT_TRUE(press(Qt::Key_Down, Qt::NoModifier, [&] { return tree->hasFocus(); }));
    EXPECT_EQ(tree->focusedJid(), rig.peerJid()) << "the open chat's row";
    ASSERT_TRUE(press(Qt::Key_Tab, Qt::ControlModifier, [&] { return rig.state().activeChatJid == nextJid; }));
    // Gives the newly opened chat time to move the focus, so that the check sees the settled state
    // and not a moment in between.
    spinFor(500ms);
    ASSERT_NE(QApplication::focusWidget(), nullptr) << "the focus is kept after the next chat opened";
    // The focus went to the new chat's composer: Ctrl+Shift+Tab from there goes back.
    ASSERT_TRUE(press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier,
                      [&] { return rig.state().activeChatJid == rig.peerJid() && rig.composer(); }));
    // Sent only after the return to the peer's chat, because the expected announcement is that of
    // a message arriving in the open chat.
    rig.peerWrites({arriving});

    // A reaction chosen in the picker with the arrows: Shift+Tab to the messages, End to the newest (the one
    // that arrived), + opens the picker, Right twice, Enter.
    auto *list = rig.openPane()->findChild<MessageListView *>();
    ASSERT_NE(list, nullptr);
    // The key conditions below dereference this message, so it has to be in the state before the
    // first of them is evaluated.
    ASSERT_TRUE(waitUntil([&] { return rig.message(arriving) != nullptr; }, 20s));
    if (!rig.composer()->field()->hasFocus()) {
        rig.composer()->field()->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(waitUntil([&] { return rig.composer()->field()->hasFocus(); }, 5s));
    }
    ASSERT_TRUE(press(Qt::Key_Backtab, Qt::ShiftModifier, [&] { return list->hasFocus(); }));
    ASSERT_TRUE(press(Qt::Key_End, Qt::NoModifier,
                      [&] { return list->focusedRowId() == rig.message(arriving)->localId; }));
    // Declared outside the condition because the overlay may appear only some time after the key.
    // Each poll searches again, and the instance found is used by the arrow steps that follow.
    VomoReactionPickerOverlay *picker = nullptr;
    ASSERT_TRUE(press(Qt::Key_Plus, Qt::NoModifier, [&] {
        picker = rig.view->findChild<VomoReactionPickerOverlay *>();
        return picker && picker->isVisible() && !picker->isClosed();
    }));
    // The picker opens with no cell chosen: the first Right goes to cell 0, the second to cell 1,
    // which holds vomoReactionSet()[1], the reaction the script was told to expect.
    ASSERT_TRUE(press(Qt::Key_Right, Qt::NoModifier, [&] { return picker->hoveredCell() == 0; }));
    ASSERT_TRUE(press(Qt::Key_Right, Qt::NoModifier, [&] { return picker->hoveredCell() == 1; }));
    const QString arrivedId = rig.message(arriving)->localId;
    // The message is searched by its id in the current state on every poll. Comparing with a
    // one-element list demands exactly this reaction and no other.
    ASSERT_TRUE(press(Qt::Key_Return, Qt::NoModifier, [&] {
        for (const MessageRef &m : rig.state().activeMessages)
            if (m->localId == arrivedId)
                return m->myReactions() == QStringList{vomoReactionSet()[1]};
        return false;
    }));

    // The script ends by itself once it has finished, so its exit code tells whether all that it
    // was given to expect was heard.
    const bool heard = waitUntil([&] { return watcher.state() == QProcess::NotRunning; }, 120s);
    if (!heard)
        watcher.kill();
    watcher.waitForFinished(5000);
    watched += watcher.readAllStandardOutput();
    const QByteArray watchErr = watcher.readAllStandardError();
    ASSERT_TRUE(heard) << watchErr.toStdString();
    EXPECT_EQ(watcher.exitCode(), 0) << watchErr.toStdString() << "\n" << watched.toStdString();

    // A picture and a voice note from the peer, stored as the intake stores them: their rows say what they are.
    {
        // Written straight to the database, with no upload and no action dispatched here; the open
        // chat has to show the rows from there.
        ChatMessage picture;
        picture.chatJid = rig.peerJid();
        picture.fromJid = rig.peerJid();
        picture.toJid = rig.jid();
        picture.localId = QStringLiteral("axb-picture-") + rig.suffix;
        picture.timestamp = QDateTime::currentMSecsSinceEpoch();
        picture.deliveryStatus = 1;
        picture.decryptState = QStringLiteral("ok");
        picture.attachmentUrl = QStringLiteral("https://localhost:1/upload/cat.jpg");
        picture.attachmentMime = QStringLiteral("image/jpeg");
        // Starts as a copy, so sender, recipient and states are the same. Its own localId keeps
        // the two messages distinct, and the extra 1000 ms place it after the picture.
        ChatMessage voice = picture;
        voice.localId = QStringLiteral("axb-voice-") + rig.suffix;
        voice.timestamp += 1000;
        voice.attachmentUrl = QStringLiteral("https://localhost:1/upload/voice.ogg");
        voice.attachmentMime = QStringLiteral("audio/ogg");
        ASSERT_TRUE(runTask(rig.app->database()->upsertMessage(picture), 10s).has_value());
        ASSERT_TRUE(runTask(rig.app->database()->upsertMessage(voice), 10s).has_value());
        QProcess names;
        names.start(kPython, {probeScript(), QStringLiteral("--pid=%1").arg(QCoreApplication::applicationPid()),
                              QStringLiteral("--items=%1: picture").arg(title),
                              QStringLiteral("--items=%1: voice message").arg(title)});
        ASSERT_TRUE(names.waitForStarted(10000));
        const bool done = waitUntil([&] { return names.state() == QProcess::NotRunning; }, 60s);
        if (!done)
            names.kill();
        names.waitForFinished(5000);
        ASSERT_TRUE(done);
        EXPECT_EQ(names.exitCode(), 0) << names.readAllStandardError().toStdString()
                                       << names.readAllStandardOutput().toStdString();
    }

    // Settings by Tab: each page's controls take the focus in turn, a reader hears each with its role and
    // checked state; Space on a check box changes it.
    rig.view->shell()->controller()->go(VomoShellView::settings);
    // Several widgets can carry the same object name while only one is on screen, so the first
    // visible one is returned, or null when there is none.
    const auto visibleOf = [&](const char *name) -> QWidget * {
        for (QWidget *w : rig.view->findChildren<QWidget *>(QString::fromLatin1(name)))
            if (w->isVisible())
                return w;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return visibleOf("settingsCancel") != nullptr; }, 10s));
    // Run on the spot to give p2p its first value. ASSERT macros cannot be used in a function that
    // returns a value, so a timeout yields null and is asserted outside.
    auto *p2p = [&]() -> VomoSettingsCheck * {
        rig.view->shell()->controller()->selectSettingsTab(VomoSettingsTab::calls);
        VomoSettingsCheck *found = nullptr;
        waitUntil([&] { return (found = qobject_cast<VomoSettingsCheck *>(visibleOf("callsP2pCheck"))) != nullptr; }, 10s);
        return found;
    }();
    ASSERT_NE(p2p, nullptr);
    // Read from the widget's own accessible interface, so the script looks for exactly the name
    // that goes over the bus.
    const QString toggleName = QAccessible::queryAccessibleInterface(p2p)->text(QAccessible::Name);
    // Fixes the direction of the later toggle: if the box is checked now, the script is told to
    // expect "false".
    const bool was = p2p->value();
    QProcess listener;
    listener.start(kPython, {probeScript(), QStringLiteral("--pid=%1").arg(QCoreApplication::applicationPid()),
                             QStringLiteral("--settings"), QStringLiteral("--toggle=%1").arg(toggleName),
                             QStringLiteral("--toggled-to=%1").arg(was ? "false" : "true")});
    ASSERT_TRUE(listener.waitForStarted(10000));
    QByteArray heardSettings;
    ASSERT_TRUE(waitUntil([&] {
        heardSettings += listener.readAllStandardOutput();
        return heardSettings.contains("ready\n") || listener.state() == QProcess::NotRunning;
    }, 60s));
    ASSERT_TRUE(heardSettings.contains("ready\n")) << listener.readAllStandardError().toStdString();

    // One control as the focus walk met it, kept for comparison with what the script heard. The
    // role is stored under the name used in the script's report.
    struct Stop {
        QString name;
        QString role;
        bool checked;
    };
    QList<Stop> walked;
    int pages = 0;
    for (VomoSettingsTab tab : {VomoSettingsTab::appearance, VomoSettingsTab::notifications, VomoSettingsTab::calls,
                                VomoSettingsTab::messages, VomoSettingsTab::connection}) {
        rig.view->shell()->controller()->selectSettingsTab(tab);
        spinFor(300ms);
        QWidget *first = nullptr;
        // Takes the first suitable control in child order as the start of the walk. A radio button
        // that does not accept Tab is passed over, since the walk could not stop on it.
        for (QWidget *w : rig.view->findChildren<QWidget *>())
            if (w->isVisible() && (qobject_cast<VomoSettingsCheck *>(w) || qobject_cast<VomoSettingsSelect *>(w)
                                   || (qobject_cast<VomoSettingsRadio *>(w) && (w->focusPolicy() & Qt::TabFocus)))) {
                first = w;
                break;
            }
        // A page without such controls is skipped and not counted; at least three of the five must
        // have been walked in the end.
        if (!first)
            continue;
        ++pages;
        first->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(waitUntil([&] { return first->hasFocus(); }, 5s));
        QWidget *cancel = visibleOf("settingsCancel");
        // The walk ends at the footer's Cancel button. The limit of 40 keeps a focus that circles
        // or sticks from looping forever, and the expectation after the loop then reports it.
        for (int i = 0; i < 40 && QApplication::focusWidget() != cancel; ++i) {
            QWidget *at = QApplication::focusWidget();
            if (QAccessibleInterface *a = QAccessible::queryAccessibleInterface(at)) {
                const QAccessible::Role r = a->role();
                // Other stops, such as plain buttons, are passed without being recorded; only
                // these three roles are compared with the report.
                if (r == QAccessible::CheckBox || r == QAccessible::RadioButton || r == QAccessible::ComboBox) {
                    const Stop stop{a->text(QAccessible::Name),
                                    r == QAccessible::CheckBox      ? QStringLiteral("check box")
                                    : r == QAccessible::RadioButton ? QStringLiteral("radio button")
                                                                    : QStringLiteral("combo box"),
                                    bool(a->state().checked)};
                    walked << stop;
                    // The reader reads the control over the bus: it is waited for before the focus moves on.
                    const QByteArray line = "\"name\": " + QJsonDocument(QJsonArray{stop.name}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
                    // The result is ignored on purpose: the search covers all output so far, so a
                    // name heard before ends the wait at once. Whether every stop was heard, and
                    // in order, is decided from the final report.
                    waitUntil([&] {
                        heardSettings += listener.readAllStandardOutput();
                        return heardSettings.contains(line);
                    }, 3s);
                }
            }
            press(Qt::Key_Tab, Qt::NoModifier, [&] { return QApplication::focusWidget() != at; });
        }
        EXPECT_EQ(QApplication::focusWidget(), cancel) << "Tab reaches the footer after the page";
    }
    EXPECT_GE(pages, 3);
    rig.view->shell()->controller()->selectSettingsTab(VomoSettingsTab::calls);
    // The box is looked up again because the pages were switched since; the assignment inside the
    // condition keeps polling until it is visible.
    ASSERT_TRUE(waitUntil([&] { return (p2p = qobject_cast<VomoSettingsCheck *>(visibleOf("callsP2pCheck"))); }, 10s));
    p2p->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return p2p->hasFocus(); }, 5s));
    // The walk must not have changed the box, otherwise Space would turn it the opposite way from
    // what the script was told.
    ASSERT_EQ(p2p->value(), was);
    ASSERT_TRUE(press(Qt::Key_Space, Qt::NoModifier, [&] {
        // Looked up afresh on each poll, so the check also holds if the page replaces the control
        // when its value changes.
        auto *now = qobject_cast<VomoSettingsCheck *>(visibleOf("callsP2pCheck"));
        return now && now->value() != was;
    }));

    const bool settled = waitUntil([&] { return listener.state() == QProcess::NotRunning; }, 120s);
    if (!settled)
        listener.kill();
    listener.waitForFinished(5000);
    heardSettings += listener.readAllStandardOutput();
    ASSERT_TRUE(settled);
    ASSERT_EQ(listener.exitCode(), 0) << listener.readAllStandardError().toStdString() << heardSettings.toStdString();
    const qsizetype reportAt = heardSettings.indexOf("report ");
    ASSERT_GE(reportAt, 0) << heardSettings.toStdString();
    // The report follows the word "report " on the same stream as the live lines; 7 is the length
    // of that word with its space.
    const QByteArray json = heardSettings.mid(reportAt + 7).trimmed();
    const QJsonObject settingsReport = QJsonDocument::fromJson(json).object();
    const QJsonArray focused = settingsReport.value("focused").toArray();
    ASSERT_FALSE(walked.isEmpty());
    // The position is shared by all stops and never goes back, so the recorded stops must appear
    // in order, with other focus events allowed between them. For stops A, B and heard A, X, B: A
    // matches at 0, X is skipped, B matches at 2. A stop that is not found uses up the rest, so
    // later ones fail as well.
    qsizetype from = 0;
    for (const Stop &stop : walked) {
        bool found = false;
        for (; from < focused.size() && !found; ++from) {
            const QJsonObject f = focused[from].toObject();
            found = f.value("name").toString() == stop.name && f.value("role").toString() == stop.role
                    && f.value("checked").toBool() == stop.checked;
        }
        EXPECT_TRUE(found) << "the reader did not hear " << stop.role.toStdString() << " " << stop.name.toStdString()
                           << " (checked " << stop.checked << ") in order: " << json.toStdString();
    }
    EXPECT_EQ(settingsReport.value("toggled").toObject().value("checked").toBool(), !was);

    // An incoming call answered and ended with the keyboard: the third account calls from its own process
    // (a test tone in, a fake sink out); this program's audio goes to a private sound server.
    rig.view->shell()->controller()->go(VomoShellView::messages);
    // The settings walk changed the direct-connection choice; the call goes directly over loopback.
    CallPrefsData direct = CallPrefs::value();
    direct.allowP2p = true;
    CallPrefs::setValue(direct);
    // Set up before the call, so that its audio finds these devices. A 440 Hz tone is played into
    // the sink "mic", and that sink's monitor serves as this program's microphone.
    PrivatePulse pulse;
    ASSERT_TRUE(pulse.start({QStringLiteral("speaker"), QStringLiteral("mic")})) << pulse.error().toStdString();
    ASSERT_TRUE(pulse.playTone(QStringLiteral("mic"), 440));
    pulse.useInThisProcess(QStringLiteral("speaker"), QStringLiteral("mic.monitor"));
    QProcess caller;
    caller.setProcessChannelMode(QProcess::SeparateChannels);
    caller.setStandardErrorFile(QProcess::nullDevice());
    // The account is the one created for the second conversation; the password given here has to
    // match the one e2eAccount set for it.
    caller.start(QStringLiteral(CALL_PEER_DRIVER),
                 QStringList{QStringLiteral("--port"), QString::number(e2eServer().httpsPort()), QStringLiteral("--ca"),
                             e2eServer().caFile(), QStringLiteral("--user"), third, QStringLiteral("--password"),
                             third + QStringLiteral("pass")});
    ASSERT_TRUE(caller.waitForStarted(10000));
    QByteArray callerOut;
    const auto callerSaid = [&](const QByteArray &line) {
        callerOut += caller.readAllStandardOutput();
        return callerOut.contains(line);
    };
    // Accepts "ready" only at the start of a line, either after a line break or as the very first
    // output, so the word inside another message does not count.
    ASSERT_TRUE(waitUntil([&] { return callerSaid("\nready") || callerOut.startsWith("ready"); }, 60s))
        << callerOut.toStdString();
    CallCubit *calls = rig.app->callCubit();
    ASSERT_NE(calls, nullptr);
    auto *surface = rig.view->shell()->findChild<CallSurface *>(QStringLiteral("callSurface"));
    ASSERT_NE(surface, nullptr);
    // Looks the button up on each use, because the card's buttons come and go with the state of
    // the call; the result is null while the button does not exist.
    const auto button = [&](const char *name) { return surface->findChild<CallButton *>(QString::fromLatin1(name)); };
    QProcess ringing;
    ringing.setProcessChannelMode(QProcess::SeparateChannels);
    // The button names come from the same table as the card's texts, so what the script expects
    // follows the wording.
    const QString answerName = CallTexts::text("answer");
    const QString endName = CallTexts::text("endCall");
    ringing.start(kPython, {probeScript(), QStringLiteral("--pid=%1").arg(QCoreApplication::applicationPid()),
                            QStringLiteral("--call"), QStringLiteral("--answer=%1").arg(answerName),
                            QStringLiteral("--answered=%1").arg(CallTexts::text("connecting")),
                            QStringLiteral("--answered=%1").arg(CallTexts::text("connected")),
                            QStringLiteral("--end=%1").arg(endName),
                            QStringLiteral("--ended=%1").arg(CallTexts::text("ended"))});
    ASSERT_TRUE(ringing.waitForStarted(10000));
    QByteArray heardCall;
    // Also true once the script has exited, so a script that stopped early does not hold up each
    // wait for its full time; its exit code is checked at the end.
    const auto probeSaid = [&](const QByteArray &what) {
        heardCall += ringing.readAllStandardOutput();
        return heardCall.contains(what) || ringing.state() == QProcess::NotRunning;
    };
    ASSERT_TRUE(waitUntil([&] { return probeSaid("ready\n"); }, 60s)) << ringing.readAllStandardError().toStdString();
    // The call is placed only after the script reported ready, otherwise the ringing and the first
    // focus could pass unheard.
    caller.write(("call " + rig.jid() + "\n").toUtf8());
    ASSERT_TRUE(waitUntil([&] { return calls->state().active && calls->state().status == CallStatus::ringing; }, 30s))
        << callerOut.toStdString();
    // Copied while the call is ringing, since the name is needed after the call has ended and its
    // state is no longer active.
    const QString callPeer = calls->state().peer.name;
    // A ringing call starts on Answer; the reader hears it as a push button named for what it does.
    ASSERT_TRUE(waitUntil([&] { return button("callAnswer") && button("callAnswer")->hasFocus(); }, 10s))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    // The key that follows moves the call on, so the script must have heard the Answer button
    // before it is pressed.
    ASSERT_TRUE(waitUntil([&] { return probeSaid("\"name\": \"" + answerName.toUtf8() + "\""); }, 5s));
    // Two waits for two speeds: leaving the ringing state has to follow the key within three
    // seconds, while the connection itself may take up to 30.
    ASSERT_TRUE(press(Qt::Key_Return, Qt::NoModifier, [&] { return calls->state().status != CallStatus::ringing; }));
    ASSERT_TRUE(waitUntil([&] { return calls->state().status == CallStatus::active; }, 30s)) << callerOut.toStdString();
    ASSERT_TRUE(waitUntil([&] { return button("callMute") && button("callMute")->hasFocus(); }, 5s))
        << "a call in progress keeps the focus on its card, on Mute";
    // Walks from Mute towards End in at most six steps, whatever other controls lie between them;
    // the assertion after the loop decides.
    for (int i = 0; i < 6 && !button("callEnd")->hasFocus(); ++i) {
        QWidget *at = QApplication::focusWidget();
        press(Qt::Key_Tab, Qt::NoModifier, [&] { return QApplication::focusWidget() != at; });
    }
    ASSERT_TRUE(button("callEnd")->hasFocus());
    ASSERT_TRUE(waitUntil([&] { return probeSaid("\"name\": \"" + endName.toUtf8() + "\""); }, 5s));
    ASSERT_TRUE(press(Qt::Key_Return, Qt::NoModifier, [&] { return calls->state().status == CallStatus::ended; }));
    // Ended is a passing state: first the status changes, then the call stops being active and the
    // card with its End button disappears. Both parts are awaited.
    EXPECT_TRUE(waitUntil([&] { return !calls->state().active && button("callEnd") == nullptr; }, 20s))
        << "the card goes once the call ended";
    const bool followed = waitUntil([&] { return ringing.state() == QProcess::NotRunning; }, 60s);
    if (!followed)
        ringing.kill();
    ringing.waitForFinished(5000);
    heardCall += ringing.readAllStandardOutput();
    // The caller is told to quit before the remaining checks, so that a failed assertion does not
    // skip its orderly end; after five seconds it is killed.
    caller.write("quit\n");
    if (!caller.waitForFinished(5000))
        caller.kill();
    ASSERT_TRUE(followed);
    EXPECT_EQ(ringing.exitCode(), 0) << ringing.readAllStandardError().toStdString() << heardCall.toStdString();
    // The end is spoken with the caller's name, as the card shows it.
    const qsizetype callReportAt = heardCall.indexOf("report ");
    ASSERT_GE(callReportAt, 0) << heardCall.toStdString();
    const QJsonArray spoken =
        QJsonDocument::fromJson(heardCall.mid(callReportAt + 7).trimmed()).object().value("notifications").toArray();
    // Looks for one whole notification made of the name, a comma and the text for the ended call;
    // a longer text that merely contains these words would not match.
    EXPECT_TRUE(spoken.contains(QJsonValue(callPeer + QStringLiteral(", ") + CallTexts::text("ended"))))
        << heardCall.toStdString();
}
