/*
 * Checks the composer's behaviour by sending key events and new input records to a real
 * VomoComposer and reading what it leaves in the field and in a fake port: submitted texts, events
 * and chat states. make() builds the composer and has to run before the helpers that touch the
 * field; update() then plays the chat pane by handing over a new record. Without a hand-off a sent
 * text leaves the field at once, while with one it stays until releaseHold() or a fallback. The
 * paused state runs on fake timers that tests advance by hand, but waitUntil and the fallback use
 * real time.
 */
#include "composer_fakes.h"

#include "presentation/chat_pane/send_handoff.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/composer/vomo_composer.h"
#include "presentation/composer/vomo_composer_icon_button.h"
#include "presentation/composer/vomo_reply_bar.h"
#include "presentation/widgets/vomo_lime_orb.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kPeer = QStringLiteral("alice@example.org");
const QString kOther = QStringLiteral("bob@example.org");
// A chat with this address counts as saved messages, because inputs() sets isSelfChat for it.
const QString kOwn = QStringLiteral("me@example.org");

MessageRef message(const QString &id, const QString &body, bool outgoing = false,
                   std::optional<QString> stanzaId = std::nullopt)
{
    auto m = std::make_shared<ChatMessage>();
    m->localId = id;
    m->body = body;
    m->isOutgoing = outgoing;
    m->stanzaId = std::move(stanzaId);
    return m;
}

class ComposerTest : public ::testing::Test {
protected:
    // This and the members down to escStack are declared before host, so they outlive it and the
    // composer it owns. The composer's destructor still reports gone to the port and takes its
    // handler off escStack.
    FakeComposerPort port;
    FakeTimers timers;
    VomoAttachController attach;
    QList<VomoComposerEscHandler> escStack;
    int seedConsumed = 0;
    std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
    std::unique_ptr<SendHandoff> handoff;
    VomoComposer *composer = nullptr;

    VomoComposerInputs inputs(const QString &jid = kPeer)
    {
        VomoComposerInputs in;
        in.attachController = &attach;
        in.chatJid = jid;
        in.peerName = QStringLiteral("Alice");
        in.isSelfChat = jid == kOwn;
        // New handlers go to the end, so escStack.last() is the newest one, which the Escape test
        // calls.
        in.registerEscOverlay = [this](const VomoComposerEscHandler &h) { escStack.append(h); };
        in.unregisterEscOverlay = [this](const VomoComposerEscHandler &h) { escStack.removeAll(h); };
        in.onSeedConsumed = [this] { ++seedConsumed; };
        return in;
    }

    // Copies the chat, reply and edit from the record into the port's state first, because the
    // record is moved into the composer at the end. An empty chat address becomes no active chat.
    // A hand-off, if asked for, is installed on the host before the composer is created under it.
    void make(VomoComposerInputs in, bool withHandoff = false)
    {
        port.state.activeChatJid = in.chatJid.isEmpty() ? std::nullopt : std::optional<QString>(in.chatJid);
        port.state.replyingTo = in.replyingTo;
        port.state.editingMessage = in.editingMessage;
        if (withHandoff) {
            handoff = std::make_unique<SendHandoff>();
            SendHandoffScope::install(host.get(), handoff.get());
        }
        composer = new VomoComposer(port, std::move(in), host.get(), timers);
        host->resize(480, 160);
    }
    // Changes the record the way the chat pane does, keeping the chat state in step.
    void update(VomoComposerInputs in)
    {
        port.state.activeChatJid = in.chatJid.isEmpty() ? std::nullopt : std::optional<QString>(in.chatJid);
        port.state.replyingTo = in.replyingTo;
        port.state.editingMessage = in.editingMessage;
        composer->setInputs(std::move(in));
    }
    QPlainTextEdit *field() { return composer->field(); }
    void type(const QString &text) { QTest::keyClicks(field(), text); }
    // Builds the event by hand because the QTest key helpers have no parameter for the auto-repeat
    // flag. It carries no text, so the field acts on the key code alone. sendEvent returns after
    // delivery, so checks can follow directly.
    void press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false)
    {
        QKeyEvent ev(QEvent::KeyPress, key, mods, QString(), repeat);
        QCoreApplication::sendEvent(field(), &ev);
    }
    // setPlainText leaves the caret at the start; moving it to the end makes typed text follow on.
    void setText(const QString &text)
    {
        field()->setPlainText(text);
        field()->moveCursor(QTextCursor::End);
    }
    QStringList states() const { return port.chatStates; }
};

// Which keys send and which reach the field as a line break.
TEST_F(ComposerTest, KeyTableDecidesBetweenSendAndLineBreak)
{
    struct Case {
        const char *name;
        int key;
        Qt::KeyboardModifiers mods;
        bool repeat;
        QString text;
        int sends;
        QString fieldAfter;
    };
    // Shift or auto-repeat turns Enter into a line break, so hi becomes hi plus a newline and
    // nothing is sent. A field with nothing but spaces gets neither a send nor a line break and
    // keeps its three spaces.
    const QList<Case> cases{
        {"enter", Qt::Key_Return, Qt::NoModifier, false, "hi", 1, ""},
        {"keypad enter", Qt::Key_Enter, Qt::KeypadModifier, false, "hi", 1, ""},
        {"shift enter", Qt::Key_Return, Qt::ShiftModifier, false, "hi", 0, "hi\n"},
        {"auto-repeat", Qt::Key_Return, Qt::NoModifier, true, "hi", 0, "hi\n"},
        {"blank field", Qt::Key_Return, Qt::NoModifier, false, "   ", 0, "   "},
        {"empty field", Qt::Key_Return, Qt::NoModifier, false, "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The port object is refilled in place, so counts start from zero for each case while
        // references to it stay valid.
        port = FakeComposerPort{};
        make(inputs());
        setText(c.text);
        port.chatStates.clear();
        press(c.key, c.mods, c.repeat);
        EXPECT_EQ(port.submitted.size(), c.sends);
        EXPECT_EQ(field()->toPlainText(), c.fieldAfter);
        if (c.sends == 0) {
            EXPECT_FALSE(states().contains(kPeer + " active")) << "no send, no active";
        }
        // Removed before the next make(), which would otherwise put a second composer into the
        // same host.
        delete composer;
    }
}

TEST_F(ComposerTest, SendTrimsButEditKeepsTheRawText)
{
    make(inputs());
    setText("  hi  ");
    port.chatStates.clear();
    press(Qt::Key_Return);
    ASSERT_EQ(port.submitted.size(), 1);
    EXPECT_EQ(port.submitted[0].text, "hi");
    EXPECT_EQ(port.submitted[0].replyTo, std::nullopt);
    EXPECT_EQ(states(), QStringList{kPeer + " active"});
    EXPECT_EQ(field()->toPlainText(), "");
    EXPECT_FALSE(composer->sending());

    auto in = inputs();
    in.editingMessage = message("m1", "old");
    update(in);
    EXPECT_EQ(field()->toPlainText(), "old");
    setText("  hi  ");
    press(Qt::Key_Return);
    // Edits go out as events and new messages through submitted, so the two lists are counted
    // apart. The spaces survive here, six characters in all, where the new message was cut down to
    // two.
    ASSERT_EQ(port.events.size(), 1);
    EXPECT_EQ(std::get<EditMessage>(port.events[0]).text, "  hi  ");
    EXPECT_EQ(port.submitted.size(), 1) << "an edit does not submit a new message";
    EXPECT_EQ(field()->toPlainText(), "");
}

TEST_F(ComposerTest, ReplySendsTheIdBothSidesKnowTheRepliedMessageBy)
{
    // A one-to-one message is named by its sender's id whether or not the server's stanza id is known; only a
    // row of an older format falls back to its stanza id.
    struct Case {
        QString wireFormat;
        std::optional<QString> stanzaId;
        QString expected;
    };
    // The third row is the one that expects the stanza id: it has no wire format and s-42 is
    // known. Without either, the last row is back at the message's own id, r1.
    for (const Case &c : QList<Case>{{QStringLiteral("e2e"), QStringLiteral("s-42"), QStringLiteral("r1")},
                                     {QStringLiteral("e2e"), std::nullopt, QStringLiteral("r1")},
                                     {QString(), QStringLiteral("s-42"), QStringLiteral("s-42")},
                                     {QString(), std::nullopt, QStringLiteral("r1")}}) {
        port = FakeComposerPort{};
        auto in = inputs();
        auto replied = std::make_shared<ChatMessage>(*message("r1", "question", false, c.stanzaId));
        replied->wireFormat = c.wireFormat;
        in.replyingTo = replied;
        make(in);
        setText("answer");
        press(Qt::Key_Return);
        ASSERT_EQ(port.submitted.size(), 1);
        EXPECT_EQ(port.submitted[0].replyTo, std::optional<QString>(c.expected)) << c.wireFormat.toStdString();
        delete composer;
    }
}

TEST_F(ComposerTest, FailedSendPutsTheUntrimmedTextBackWithTheCaretAtTheEnd)
{
    port.mode = FakeComposerPort::Submit::fail;
    make(inputs());
    setText("  hi  ");
    press(Qt::Key_Return);
    EXPECT_EQ(field()->toPlainText(), "  hi  ");
    EXPECT_EQ(field()->textCursor().position(), 6);
    EXPECT_FALSE(composer->sending());
    EXPECT_TRUE(composer->sendEnabled());
}

TEST_F(ComposerTest, HandOffHoldsTheFieldUntilTheRowEntersAndKeepsTextTypedMeanwhile)
{
    make(inputs(), true);
    setText("first");
    press(Qt::Key_Return);
    EXPECT_EQ(field()->toPlainText(), "first") << "held until the new row animates in";
    EXPECT_TRUE(handoff->holding());
    handoff->releaseHold();
    EXPECT_EQ(field()->toPlainText(), "");

    // The user goes on typing before the hold is released: the new text stays.
    setText("second");
    press(Qt::Key_Return);
    // Once the sent text is gone from the field, releasing the hold has nothing to cut, so third
    // stays whole.
    field()->clear();
    type("third");
    handoff->releaseHold();
    EXPECT_EQ(field()->toPlainText(), "third");

    // The fallback releases the hold too.
    field()->clear();
    type("fourth");
    press(Qt::Key_Return);
    // Nothing calls releaseHold() here and the fake timers are not advanced, so the hand-off's own
    // timeout has to empty the field in real time.
    EXPECT_TRUE(waitUntil([&] { return field()->toPlainText().isEmpty(); }, 2000));
}

TEST_F(ComposerTest, FailureDuringHandOffNeverWipesNewText)
{
    // In hold mode a send stays open until released is set, and releaseFails makes it end as a
    // failure. That lets the test choose whether the row enters before the result comes back.
    port.mode = FakeComposerPort::Submit::hold;
    port.releaseFails = true;
    make(inputs(), true);
    setText("hello");
    press(Qt::Key_Return);
    EXPECT_TRUE(composer->sending());
    // The hold runs (row entered), then the user types a new message before the failure comes back.
    handoff->releaseHold();
    type("new words");
    port.released = true;
    ASSERT_TRUE(waitUntil([&] { return !composer->sending(); }));
    EXPECT_EQ(field()->toPlainText(), "new words");

    // With the field still empty, the failed text comes back.
    port.released = false;
    setText("again");
    press(Qt::Key_Return);
    handoff->releaseHold();
    EXPECT_EQ(field()->toPlainText(), "");
    port.released = true;
    ASSERT_TRUE(waitUntil([&] { return !composer->sending(); }));
    EXPECT_EQ(field()->toPlainText(), "again");
}

TEST_F(ComposerTest, EnterTwiceSendsOnce)
{
    port.mode = FakeComposerPort::Submit::hold;
    make(inputs(), true);
    setText("once");
    press(Qt::Key_Return);
    composer->submit(field()->toPlainText()); // the send button during the send
    port.released = true;
    ASSERT_TRUE(waitUntil([&] { return !composer->sending(); }));
    // The service is done but the row has not entered yet: the field still holds the text.
    EXPECT_EQ(field()->toPlainText(), "once");
    // The send is over and the field holds nothing but the sent text, so this Enter just clears it
    // early and the count stays at one.
    press(Qt::Key_Return);
    EXPECT_EQ(port.submitted.size(), 1);
    EXPECT_EQ(field()->toPlainText(), "") << "Enter clears what was sent, never a line break";

    // During a send, with nothing new typed: no line break, no second send.
    setText("twice");
    port.released = false;
    press(Qt::Key_Return);
    // The second Enter finds a send under way and no text beyond twice, so it is dropped and the
    // total ends at two.
    press(Qt::Key_Return);
    port.released = true;
    ASSERT_TRUE(waitUntil([&] { return !composer->sending(); }));
    handoff->releaseHold();
    EXPECT_EQ(port.submitted.size(), 2);
    EXPECT_EQ(field()->toPlainText(), "");
}

// Text typed between Enter and the held clearing is the next message: it is neither merged with the sent one
// nor lost, wherever the send or the clearing stands when the next key comes.
TEST_F(ComposerTest, TypingRightAfterEnterNeverMergesOrDuplicates)
{
    port.mode = FakeComposerPort::Submit::hold;
    make(inputs(), true);
    setText("hello");
    press(Qt::Key_Return);
    type("wor"); // the send is still running
    EXPECT_EQ(field()->toPlainText(), "hellowor");
    port.released = true;
    ASSERT_TRUE(waitUntil([&] { return !composer->sending(); }));
    type("ld"); // sent, but the row has not entered yet
    // Cuts the leading hello from helloworld and leaves the caret behind the five letters that
    // remain.
    handoff->releaseHold();
    EXPECT_EQ(field()->toPlainText(), "world") << "only the sent text is cleared";
    EXPECT_EQ(field()->textCursor().position(), 5);

    // Enter while the previous text is still held sends only what came after it.
    press(Qt::Key_Return);
    EXPECT_EQ(field()->toPlainText(), "world") << "held until the row enters";
    port.released = false;
    type("first");
    press(Qt::Key_Return);
    type("second");
    press(Qt::Key_Return); // queued behind the running send
    type("third");
    // An Enter drops the part held from the send before it: world and then first are gone, second
    // waits for its turn as held text, and third is still unsent.
    EXPECT_EQ(field()->toPlainText(), "secondthird");
    port.released = true;
    ASSERT_TRUE(waitUntil([&] { return port.submitted.size() == 4 && !composer->sending(); }));
    handoff->releaseHold();
    QStringList sent;
    for (const auto &s : port.submitted)
        sent << s.text;
    EXPECT_EQ(sent, (QStringList{"hello", "world", "first", "second"}));
    EXPECT_EQ(field()->toPlainText(), "third");
}

// A person typing at 30 to 60 ms per key, multi-line messages included, into a send that takes a while and a
// clearing held until the fallback: each message is sent once, exactly as typed.
TEST_F(ComposerTest, SteadyTypingSendsEachMessageOnceAsTyped)
{
    port.mode = FakeComposerPort::Submit::slow;
    // Seventy milliseconds is longer than any of the key delays below, so keys arrive while a send
    // is running.
    port.slowMs = 70;
    make(inputs(), true);
    host->show();
    field()->setFocus();
    QStringList typed;
    // Messages 1, 4, 7 and 10 have two lines, the other eight have one.
    for (int i = 0; i < 12; ++i)
        typed << (i % 3 == 1 ? QStringLiteral("line %1 a\nline %1 b").arg(i) : QStringLiteral("msg %1").arg(i));
    const int delays[] = {30, 45, 60, 38};
    int k = 0;
    for (const QString &m : typed) {
        // A newline inside a message is typed as Shift+Enter, since plain Enter would send the
        // first half. keyClick runs the event loop while it waits, which lets sends finish between
        // keys.
        for (const QChar ch : m) {
            if (ch == QLatin1Char('\n'))
                QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier, delays[k++ % 4]);
            else
                QTest::keyClick(field(), ch.toLatin1(), Qt::NoModifier, delays[k++ % 4]);
        }
        QTest::keyClick(field(), Qt::Key_Return, Qt::NoModifier, delays[k++ % 4]);
    }
    // At least as many, not exactly as many: a duplicate then shows up in the comparison of the
    // lists below instead of as a timeout.
    ASSERT_TRUE(waitUntil([&] { return port.submitted.size() >= typed.size() && !composer->sending(); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return field()->toPlainText().isEmpty(); }, 2000)) << field()->toPlainText().toStdString();
    QStringList sent;
    for (const auto &s : port.submitted)
        sent << s.text;
    EXPECT_EQ(sent, typed);
}

TEST_F(ComposerTest, ChatStateSequence)
{
    make(inputs());
    type("a");
    timers.advance(1000);
    type("b");
    EXPECT_EQ(states(), (QStringList{kPeer + " composing", kPeer + " composing"}));
    // The three seconds run from b, typed at 1000. Counted from a, paused would already have come
    // 2000 after b.
    timers.advance(2999);
    EXPECT_EQ(states().size(), 2) << "paused counts from the last change";
    timers.advance(1);
    EXPECT_EQ(states().last(), kPeer + " paused");
    timers.advance(10000);
    EXPECT_EQ(states().size(), 3) << "the timer fires once";

    // Deleting the last character: paused at once, no timer left behind.
    field()->clear();
    port.chatStates.clear();
    type("x");
    press(Qt::Key_Backspace);
    // This second Backspace meets an empty field and must add no further state.
    QTest::keyClick(field(), Qt::Key_Backspace);
    EXPECT_EQ(states(), (QStringList{kPeer + " composing", kPeer + " paused"}));
    EXPECT_EQ(timers.pending(), 0u);

    // Sending says active but leaves the paused timer running.
    port.chatStates.clear();
    type("go");
    press(Qt::Key_Return);
    EXPECT_EQ(states().last(), kPeer + " active");
    timers.advance(3000);
    EXPECT_EQ(states().last(), kPeer + " paused");

    // A chat switch says gone to the previous chat and empties the field.
    port.chatStates.clear();
    type("draft");
    update(inputs(kOther));
    EXPECT_TRUE(states().contains(kPeer + " gone"));
    EXPECT_EQ(field()->toPlainText(), "");
    timers.advance(5000);
    EXPECT_FALSE(states().contains(kPeer + " paused")) << "the switch cancels the timer";

    // Going away says gone to the open chat.
    port.chatStates.clear();
    // Deleting a child widget removes it from its parent, so host does not delete it again at the
    // end of the test.
    delete composer;
    EXPECT_EQ(states(), QStringList{kOther + " gone"});
}

TEST_F(ComposerTest, NoChatStatesInSavedMessagesNorForTypedEdits)
{
    make(inputs(kOwn));
    type("note");
    press(Qt::Key_Backspace);
    QTest::keyClick(field(), Qt::Key_Backspace);
    timers.advance(5000);
    // Leaving the saved messages must be silent as well: an ordinary chat would get a gone here.
    update(inputs(kPeer));
    EXPECT_TRUE(states().isEmpty()) << states().join(", ").toStdString();

    auto in = inputs(kPeer);
    in.editingMessage = message("m1", "old");
    update(in);
    type(" more");
    timers.advance(5000);
    EXPECT_TRUE(states().isEmpty()) << states().join(", ").toStdString();
}

TEST_F(ComposerTest, EscapeDismissesNewestFirstThenLetsTheShellClose)
{
    auto in = inputs();
    in.editingMessage = message("m1", "edit me");
    make(in);
    EXPECT_EQ(field()->toPlainText(), "edit me") << "made during an edit: starts with its text";
    ASSERT_EQ(escStack.size(), 1);
    // Returns true when the press closed something and false when nothing was left, which leaves
    // Escape to the shell.
    auto esc = [&] { return (*escStack.last())(); };
    composer->togglePlusMenu();
    composer->toggleSmileyPicker();
    EXPECT_FALSE(composer->plusOpen()) << "plus menu and smiley picker are exclusive";
    composer->togglePlusMenu();
    attach.setCaption("cap");
    attach.stage({AttachFileRef{"/tmp/a.png"}});

    // Each press takes away one layer: the staged files with their caption, then the open popup,
    // and the edit last. Until then the port hears nothing, as popups and staged files are local
    // to the composer.
    EXPECT_TRUE(esc());
    EXPECT_FALSE(attach.hasPending());
    EXPECT_EQ(attach.caption(), "");
    EXPECT_TRUE(composer->plusOpen());
    EXPECT_TRUE(esc());
    EXPECT_FALSE(composer->plusOpen());
    composer->toggleSmileyPicker();
    EXPECT_TRUE(esc());
    EXPECT_FALSE(composer->smileyOpen());
    EXPECT_TRUE(port.events.isEmpty());
    EXPECT_TRUE(esc());
    EXPECT_EQ(port.events.size(), 1);
    EXPECT_TRUE(std::holds_alternative<CancelReply>(port.events[0]));
    EXPECT_EQ(field()->toPlainText(), "") << "cancelling an edit empties the field";

    auto reply = inputs();
    reply.replyingTo = message("r1", "q");
    update(reply);
    setText("typed");
    EXPECT_TRUE(esc());
    EXPECT_EQ(port.events.size(), 2);
    EXPECT_EQ(field()->toPlainText(), "typed") << "cancelling a reply keeps the text";
    update(inputs());
    EXPECT_FALSE(esc());

    auto handler = escStack.last();
    delete composer;
    EXPECT_TRUE(escStack.isEmpty());
    EXPECT_FALSE((*handler)()) << "a handler outliving the composer does nothing";
}

TEST_F(ComposerTest, NewRecordsDriveEditTextStagingAndSeed)
{
    make(inputs());
    // Editing one message then another replaces the text; leaving edit mode empties the field.
    auto e1 = inputs();
    e1.editingMessage = message("m1", "first body");
    update(e1);
    EXPECT_EQ(field()->toPlainText(), "first body");
    EXPECT_EQ(composer->contextTitle(), "Editing message");
    EXPECT_EQ(composer->contextPreview(), "first body");
    auto e2 = inputs();
    e2.editingMessage = message("m2", "second body");
    update(e2);
    EXPECT_EQ(field()->toPlainText(), "second body");
    update(inputs());
    EXPECT_EQ(field()->toPlainText(), "");

    // A chat switch drops staged files and the caption.
    attach.stage({AttachFileRef{"/tmp/b.pdf"}});
    attach.setCaption("c");
    update(inputs(kOther));
    EXPECT_FALSE(attach.hasPending());
    EXPECT_EQ(attach.caption(), "");

    // A seed fills an empty field; a field with text keeps it; both are consumed.
    auto seeded = inputs(kOther);
    seeded.composerSeed = QStringLiteral("draft one");
    update(seeded);
    EXPECT_EQ(field()->toPlainText(), "draft one");
    ASSERT_TRUE(waitUntil([&] { return seedConsumed == 1; }));
    setText("mine");
    auto seeded2 = inputs(kOther);
    seeded2.composerSeed = QStringLiteral("draft two");
    update(seeded2);
    EXPECT_EQ(field()->toPlainText(), "mine");
    ASSERT_TRUE(waitUntil([&] { return seedConsumed == 2; }));
    update(seeded2);
    // Gives a callback that is still queued the chance to run, so a wrong third count would show
    // up here.
    QCoreApplication::processEvents();
    EXPECT_EQ(seedConsumed, 2) << "the same seed again is not applied twice";
}

TEST_F(ComposerTest, EnterWithStagedFilesSendsThemAndNotTheText)
{
    make(inputs());
    setText("caption text");
    // Staging moves the field's text into the caption, which is why the field is empty below and
    // the text goes out with the files.
    attach.stage({AttachFileRef{"/x/p.png", std::nullopt, QByteArray("png-bytes")}});
    EXPECT_EQ(attach.caption(), "caption text");
    EXPECT_EQ(field()->toPlainText(), "");
    EXPECT_FALSE(field()->isVisible() && composer->isVisible()) << "no field while files are staged";
    EXPECT_TRUE(composer->sendEnabled());
    // The empty text is no obstacle: staged files take precedence and go out as SendMedia.
    composer->submit(QString());
    ASSERT_EQ(port.events.size(), 1);
    const auto &media = std::get<SendMedia>(port.events[0]);
    EXPECT_EQ(media.caption, "caption text");
    EXPECT_TRUE(port.submitted.isEmpty());
    composer->submit(QString());
    EXPECT_EQ(port.events.size(), 1) << "a second press finds nothing staged";
}

TEST_F(ComposerTest, HintAndTitleTexts)
{
    struct Case {
        const char *name;
        QString jid;
        MessageRef reply;
        MessageRef edit;
        QString hint;
        std::optional<QString> title;
    };
    // A saved-messages chat keeps its own hint even during an edit, while the title still says
    // Editing message. The reply hint names the peer even when the replied message is the user's
    // own; there just the title changes.
    const QList<Case> cases{
        {"plain", kPeer, nullptr, nullptr, "Message Alice", std::nullopt},
        {"reply to theirs", kPeer, message("r", "x"), nullptr, "Reply to Alice…", "Replying to Alice"},
        {"reply to own", kPeer, message("r", "x", true), nullptr, "Reply to Alice…", "Replying to yourself"},
        {"editing", kPeer, nullptr, message("e", "x", true), "Edit message…", "Editing message"},
        {"saved messages", kOwn, nullptr, message("e", "x", true), "Write a note…", "Editing message"},
    };
    make(inputs());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto in = inputs(c.jid);
        in.replyingTo = c.reply;
        in.editingMessage = c.edit;
        // One composer goes through the rows by update(), so a hint or title left over from the
        // row before would fail the next.
        update(in);
        EXPECT_EQ(composer->hintText(), c.hint);
        EXPECT_EQ(composer->contextTitle(), c.title);
    }
}

TEST(ComposerTypingDots, LiftFollowsTheStaggeredTriangle)
{
    // The expected values fit a lift that rises to 1 over the first 0.2 of the cycle, falls back
    // over the next 0.2 and then rests, with each dot 0.15 behind the one before. Dot 1 at 0.25 is
    // at phase 0.10, halfway up, so 0.5. Dot 2 at 0.05 is at -0.25, which wraps to 0.75, in the
    // rest.
    EXPECT_DOUBLE_EQ(VomoComposerTyping::dotLift(0.1, 0), 0.5);
    EXPECT_DOUBLE_EQ(VomoComposerTyping::dotLift(0.2, 0), 1.0);
    EXPECT_NEAR(VomoComposerTyping::dotLift(0.3, 0), 0.5, 1e-9);
    EXPECT_DOUBLE_EQ(VomoComposerTyping::dotLift(0.5, 0), 0.0);
    EXPECT_NEAR(VomoComposerTyping::dotLift(0.25, 1), 0.5, 1e-9);
    EXPECT_NEAR(VomoComposerTyping::dotLift(0.05, 2), 0.0, 1e-9) << "phase wraps below zero";
    EXPECT_NEAR(VomoComposerTyping::dotLift(0.4, 2), 0.5, 1e-9);
}

} // namespace

TEST_F(ComposerTest, ToolbarButtonsArePushButtonsNamedForScreenReaders)
{
    make(inputs());
    host->show();
    QStringList names;
    for (auto *button : composer->findChildren<VomoComposerIconButton *>()) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(button);
        EXPECT_EQ(a->role(), QAccessible::Button);
        // Hidden buttons still need the right role, but just those that show inside the composer
        // are collected by name.
        if (button->isVisibleTo(composer))
            names << a->text(QAccessible::Name);
    }
    EXPECT_TRUE(names.contains(QStringLiteral("Attach")) && names.contains(QStringLiteral("Emoji"))) << names.join(", ").toStdString();
    auto *orb = composer->findChild<VomoLimeOrb *>();
    ASSERT_TRUE(orb);
    QAccessibleInterface *send = QAccessible::queryAccessibleInterface(orb);
    EXPECT_EQ(send->role(), QAccessible::Button);
    EXPECT_EQ(send->text(QAccessible::Name), QStringLiteral("Send"));
    EXPECT_TRUE(send->state().disabled) << "nothing to send yet";
    setText("hello");
    ASSERT_TRUE(send->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Goes through the accessibility press action, with no mouse or key event, and has to send
    // like Enter does.
    send->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(port.submitted.size(), 1);
    EXPECT_EQ(port.submitted[0].text, "hello");
}
