// The panels over the open conversation as a user meets them: forwarding a message, the safety number with
// the peer (real keys in real stores on both sides), the key-change banner, a room's members and dropping
// files onto the chat.
#include "pane_fixtures.h"

#include "crypto/e2e/e2e_account_keys.h"
#include "crypto/e2e/e2e_safety_number.h"
#include "l10n/app_localizations.h"
#include "data/local/chat_database.h"
#include "presentation/chat_pane/chat_icon_button.h"
#include "presentation/chat_pane/vomo_chat_drop_zone.h"
#include "presentation/chat_pane/vomo_chat_header.h"
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/chat_pane/vomo_forward_target_dialog.h"
#include "presentation/chat_pane/vomo_group_members.h"
#include "presentation/chat_pane/vomo_key_change_banner.h"
#include "presentation/chat_pane/vomo_msg_viewport.h"
#include "presentation/chat_pane/vomo_no_device_notice.h"
#include "presentation/chat_pane/vomo_safety_number_panel.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_dialog.h"
#include "support/coro_helpers.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

#include <QCoro/QCoroFuture>
#include <QLabel>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QMimeData>
#include <QPromise>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A pane over a model whose operations are recorded; panels, banner, sheet and staging are the real ones.
struct Harness {
    // Builds the whole rig in order: the theme is attached to the window first, then the model
    // gets its operations, then the pane is built on the model. The window is shown and the event
    // loop run once, so a test starts with a pane that has already been laid out. A null theme
    // leaves the window unthemed.
    explicit Harness(ChatStatePtr state, VomoThemeController *theme = nullptr, ChatPaneOps extra = {})
    {
        if (theme)
            theme->attach(&window);
        // A test may bring operations of its own, such as those backed by a real store. They are
        // taken over as a base and the two lines below add to them.
        ChatPaneOps ops = std::move(extra);
        // Recording replaces any dispatch passed in, so a test reads what the pane asked for from
        // the events list and nothing is carried out.
        ops.dispatch = [this](const ChatEvent &e) { events << e; };
        // Filled in only when the test brought no such operation. The answer is read from
        // keyChanged at the moment of the call, so setting the field later affects the next check
        // but not one that has already been answered.
        if (!ops.peerKeyChanged)
            ops.peerKeyChanged = [this](QString) -> QCoro::Task<bool> { co_return keyChanged; };
        // The window is passed as parent to the model and, below, to the pane. That is why both
        // can be held as plain pointers and are not deleted by hand.
        model = new ChatPaneModel(std::move(state), ops, &window);
        VomoChatPaneOptions o;
        // Escape handlers are kept in the order they were registered, so the last one in the list
        // belongs to the overlay opened last. Tests call it directly or check that the list is
        // empty again.
        o.registerEscOverlay = [this](const VomoEscHandler &h) { esc << h; };
        o.unregisterEscOverlay = [this](const VomoEscHandler &h) { esc.removeAll(h); };
        pane = new VomoChatPane(model, o, &window);
        window.resize(900, 640);
        pane->setGeometry(window.rect());
        window.show();
        // Runs the work posted by showing the window and building the pane. Checks that need
        // longer, such as a query to a store, still have to be waited for.
        QCoreApplication::processEvents();
    }
    // Replaces the state as a whole and lets the pane react before returning. What the pane does
    // at once can be checked on the next line; what it starts asynchronously needs waitUntil.
    void setState(ChatStatePtr s)
    {
        model->setState(std::move(s));
        QCoreApplication::processEvents();
    }
    // Picks the recorded events of one kind, in the order they were dispatched. Events of other
    // kinds are passed over, so an empty result does not mean that nothing at all was dispatched.
    template<typename T>
    [[nodiscard]] QList<T> eventsOf() const
    {
        QList<T> out;
        for (const auto &e : events) {
            // get_if gives null when the variant holds another alternative, so no exception has to
            // be handled here.
            if (const T *t = std::get_if<T>(&e))
                out << *t;
        }
        return out;
    }
    QList<ChatEvent> events;
    QList<VomoEscHandler> esc;
    bool keyChanged = false;
    // Declared after events, esc and keyChanged and therefore destroyed before them. The model and
    // the pane go down with the window, and their callbacks, which write to those fields through
    // this, still find them alive.
    QWidget window;
    ChatPaneModel *model;
    VomoChatPane *pane;
};

// Turns animations down for the length of a scope, also when an ASSERT leaves the test early. The
// destructor sets the flag to false and does not restore an earlier value, so an inner guard would
// end the effect of an outer one.
struct ReducedMotion {
    ReducedMotion() { VomoMotion::setReduced(true); }
    ~ReducedMotion() { VomoMotion::setReduced(false); }
};

MessageRef withAttachment(MessageRef m, const QString &url, const std::optional<QString> &mime)
{
    // A copy is changed and the message passed in stays as it was, since it may be shared with a
    // state or with another table row.
    auto copy = std::make_shared<ChatMessage>(*m);
    copy->attachmentUrl = url;
    copy->attachmentMime = mime;
    return copy;
}

// Objects closed with deleteLater are gone once the posted deletions ran.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Waits up to a second until no T is left under the window. A closed dialog stays a child until
// its deferred deletion has run, so looking once right after the close would still find it.
template<typename T>
bool goneFrom(QWidget &window)
{
    return waitUntil(
        [&] {
            // Handling events by hand outside a running event loop does not carry out deferred
            // deletions, so they are sent explicitly at each poll.
            flushDeletes();
            return window.findChild<T *>() == nullptr;
        },
        1s);
}

// Finds the route that is still open. A route closed a moment ago can still be a child of the
// window while it waits for deletion, so a plain findChild could return the one from the previous
// case.
VomoDialogRoute *openRoute(QWidget &window)
{
    for (auto *r : window.findChildren<VomoDialogRoute *>()) {
        if (!r->isClosed())
            return r;
    }
    return nullptr;
}

} // namespace

// ---- Forwarding ----------------------------------------------------------------------------------------

TEST(Forward, TargetsAreTheRosterInOrderWithoutTheOpenChat)
{
    // The rule in the table: the open chat is taken out and the rest keeps the roster's order.
    // With the peer open, own, peer, room becomes own, room; with nothing open all three remain.
    const struct {
        const char *name;
        std::optional<QString> active;
        QStringList targets;
    } cases[] = {
        {"one-to-one open", kPeer, {kOwn, kRoom}},
        {"saved messages open", kOwn, {kPeer, kRoom}},
        {"room open", kRoom, {kOwn, kPeer}},
        {"nothing open", std::nullopt, {kOwn, kPeer, kRoom}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList got;
        for (const auto &s : forwardTargets(*chatState(c.active)))
            got << s->remoteJid;
        EXPECT_EQ(got, c.targets);
    }
}

TEST(Forward, PreviewTable)
{
    // Each row starts from an ordinary text message and changes just what it is about. The rows
    // also fix which rule wins: a voice message hides its caption, while an image or an album
    // gives way to its text.
    auto base = [](const QString &body) { return msg("m", body, at(10, 0)); };
    // Retraction has to win over the text: the body is still in the message, and the preview must
    // not show it.
    auto retracted = std::make_shared<ChatMessage>(*base("secret"));
    retracted->isRetracted = true;
    const QString b120 = QString(120, QLatin1Char('x'));
    // The extra character differs from the other 120, so the expected result shows that the end is
    // cut off, with no dots added in its place.
    const QString b121 = b120 + QLatin1Char('y');
    // The list has four entries, one of them null. The expected \"3 photos\" shows that the null
    // is not counted.
    const QString album3 = QStringLiteral(R"(["https://h/a.jpg","https://h/b.jpg",null,"https://h/c.jpg"])");
    const struct {
        const char *name;
        MessageRef message;
        QString preview;
    } cases[] = {
        {"retracted", retracted, "Message deleted"},
        {"voice", withAttachment(base("caption"), "https://h/v.m4a", QStringLiteral("audio/mp4")), "Voice message"},
        {"one image, no text", withAttachment(base(""), "https://h/a.png", std::nullopt), "Photo"},
        {"one image with text", withAttachment(base("  look  "), "https://h/a.png", std::nullopt), "look"},
        {"album of three, no text",
         withAttachment(base(""), album3, QStringLiteral("application/x-ostrel-album+json")), "3 photos"},
        {"album of three by its shape", withAttachment(base(""), album3, std::nullopt), "3 photos"},
        {"album with text", withAttachment(base("trip"), album3, std::nullopt), "trip"},
        {"nudge", base(" *NUDGE* "), "Nudge"},
        {"attachment only", withAttachment(base("  "), "https://h/report.pdf", QStringLiteral("application/pdf")),
         "Attachment"},
        {"nothing at all", base("   "), "…"},
        {"120 characters in full", base(b120), b120},
        {"121 characters cut to 120", base(b121), b120},
        {"blanks around", base("\n hello \t"), "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(forwardMessagePreview(*c.message), c.preview);
    }
}

// Runs the dialog from opening to the dispatched event, twice over the same pane. The peer's chat
// is open, so row 0 is the own account and row 1 the room.
TEST(Forward, PickingATargetDispatchesTheForwardWithATrimmedComment)
{
    ReducedMotion reduced;
    Harness h(chatState(kPeer));
    const MessageRef message = msg("m1", "Meet at noon", at(11, 0));
    const struct {
        const char *name;
        QString typed;
        int row;
        QString target;
        QString comment;
    } cases[] = {
        {"blank comment is empty", QStringLiteral("   "), 1, kRoom, QString()},
        {"comment trimmed", QStringLiteral("  see this \n"), 0, kOwn, QStringLiteral("see this")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The harness is shared by both cases, so the first forward has to be dropped for the
        // count of one below to hold in the second.
        h.events.clear();
        openVomoForwardDialog(h.pane, h.model, message);
        QCoreApplication::processEvents();
        auto *dialog = h.window.findChild<VomoForwardTargetDialog *>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->previewText(), QStringLiteral("Meet at noon"));
        ASSERT_EQ(dialog->rowCount(), 2);
        // Saved messages is a target like any other; rooms say so.
        EXPECT_EQ(dialog->rowTexts(0), (QStringList{"Saved messages", "Direct message"}));
        EXPECT_EQ(dialog->rowTexts(1), (QStringList{"# Team", "Group chat"}));
        // Roster changes after opening do not alter the list.
        h.setState(chatState(kPeer, {}, {session(kOwn, "Me")}));
        EXPECT_EQ(dialog->rowCount(), 2);
        dialog->commentField()->edit()->setPlainText(c.typed);
        QTest::mouseClick(dialog->row(c.row), Qt::LeftButton);
        QCoreApplication::processEvents();
        const auto forwards = h.eventsOf<ForwardMessage>();
        // Exactly one event: the click on the row both chooses the target and sends, with no
        // second confirmation and no double dispatch.
        ASSERT_EQ(forwards.size(), 1);
        EXPECT_EQ(forwards[0].message, message);
        EXPECT_EQ(forwards[0].target, c.target);
        EXPECT_EQ(forwards[0].comment, c.comment);
        // The dialog has to be gone before the next case opens its own, or findChild could return
        // the old one with the old comment in it.
        EXPECT_TRUE(goneFrom<VomoForwardTargetDialog>(h.window));
        // Puts the full roster back. Without it the next case would start from the own account
        // alone and find one row instead of two.
        h.setState(chatState(kPeer));
    }
}

TEST(Forward, CommentFieldGrowsToFourLinesAndReturnEndsTheEditing)
{
    ReducedMotion reduced;
    Harness h(chatState(kPeer));
    openVomoForwardDialog(h.pane, h.model, msg("m1", "hi", at(11, 0)));
    QCoreApplication::processEvents();
    auto *dialog = h.window.findChild<VomoForwardTargetDialog *>();
    ASSERT_NE(dialog, nullptr);
    VomoForwardCommentField *field = dialog->commentField();
    // The height of the empty field is the measure for the growth check below, so the test does
    // not depend on the height of a line in the font in use.
    const int oneLine = field->height();
    EXPECT_GE(oneLine, VomoForwardCommentField::kMinHeight);
    EXPECT_EQ(field->shownLines(), 1);
    field->edit()->setPlainText(QStringLiteral("one\ntwo\nthree"));
    // The height is polled, because the layout may follow the new text later than the call that
    // set it.
    ASSERT_TRUE(waitUntil([&] { return field->height() > oneLine; }, 1s));
    EXPECT_EQ(field->shownLines(), 3);
    field->edit()->setPlainText(QStringLiteral("1\n2\n3\n4\n5\n6"));
    QCoreApplication::processEvents();
    // Six lines of text, four shown: the field stops growing at four.
    EXPECT_EQ(field->shownLines(), 4);
    // Return ends the editing and adds no line; nothing is sent.
    field->edit()->setPlainText(QStringLiteral("note"));
    field->edit()->setFocus();
    // Moves the cursor to the end of the text first, so a line break that slipped through would
    // show up as a trailing newline in the comparison below.
    QTest::keyClick(field->edit(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(field->edit(), Qt::Key_Return);
    EXPECT_EQ(field->edit()->toPlainText(), QStringLiteral("note"));
    EXPECT_FALSE(field->edit()->hasFocus());
    EXPECT_TRUE(h.events.isEmpty());
    // Leaving the field keeps what was typed; the comment is still there for the choice of a
    // target that follows.
    EXPECT_EQ(dialog->comment(), QStringLiteral("note"));
}

TEST(Forward, CancelEscapeAndAClickOutsideDispatchNothing)
{
    ReducedMotion reduced;
    Harness h(chatState(kPeer));
    const MessageRef message = msg("m1", "hi", at(11, 0));
    const struct {
        const char *name;
        // Every way of closing gets both objects, because Cancel is clicked on the dialog while
        // Escape and the click outside go to the route around it. The point 4, 4 lies in the
        // route's corner, away from the dialog.
        std::function<void(VomoDialogRoute *, VomoForwardTargetDialog *)> close;
    } cases[] = {
        {"cancel", [](VomoDialogRoute *, VomoForwardTargetDialog *d) { QTest::mouseClick(d->cancelButton(), Qt::LeftButton); }},
        {"escape", [](VomoDialogRoute *r, VomoForwardTargetDialog *) { QTest::keyClick(r, Qt::Key_Escape); }},
        {"outside", [](VomoDialogRoute *r, VomoForwardTargetDialog *) { QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(4, 4)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        // Everything comes in as a parameter and nothing is captured: the lambda is a temporary
        // that is gone after this statement, while the coroutine keeps running until the dialog
        // closes. The message is copied into the coroutine's frame; the harness and the flag are
        // locals of the test that outlive the wait.
        auto task = [](Harness &h, MessageRef m, bool &done) -> QCoro::Task<> {
            co_await showVomoForwardDialog(h.pane, h.model, m);
            done = true;
        }(h, message, finished);
        QCoreApplication::processEvents();
        auto *route = openRoute(h.window);
        auto *dialog = h.window.findChild<VomoForwardTargetDialog *>();
        ASSERT_TRUE(route && dialog);
        c.close(route, dialog);
        // The flag is set only after the awaited dialog has ended. A dialog that vanished without
        // resuming its caller would fail here, even though nothing is left on the screen.
        EXPECT_TRUE(waitUntil([&] { return finished; }, 1s));
        EXPECT_TRUE(h.eventsOf<ForwardMessage>().isEmpty());
        EXPECT_TRUE(goneFrom<VomoForwardTargetDialog>(h.window));
    }
}

TEST(Forward, WithOnlyTheOpenChatTheEmptyDialogShowsAndNothingIsSent)
{
    ReducedMotion reduced;
    // The roster holds just the chat that is open, and that one is no target, so the list of
    // targets comes out empty.
    Harness h(chatState(kPeer, {}, {session(kPeer, "Alice Liddell")}));
    openVomoForwardDialog(h.pane, h.model, msg("m1", "hi", at(11, 0)));
    QCoreApplication::processEvents();
    // The target dialog must not appear with an empty list; a separate dialog with an OK button
    // takes its place.
    EXPECT_EQ(h.window.findChild<VomoForwardTargetDialog *>(), nullptr);
    auto *empty = h.window.findChild<VomoForwardEmptyDialog *>();
    ASSERT_NE(empty, nullptr);
    QTest::mouseClick(empty->okButton(), Qt::LeftButton);
    EXPECT_TRUE(goneFrom<VomoForwardEmptyDialog>(h.window));
    EXPECT_TRUE(h.events.isEmpty());
}

// ---- Safety number and key-change banner -----------------------------------------------------------------

TEST(SafetyNumber, LinesOfFourGroups)
{
    // Four groups to a line: twelve groups give three full lines, five give one full line and a
    // remainder of one. A missing number and a blank one both show the ellipsis.
    const struct {
        std::optional<QString> number;
        QString lines;
    } cases[] = {
        {std::nullopt, "…"},
        {QStringLiteral("  "), "…"},
        {QStringLiteral("11111 22222 33333 44444 55555 66666 77777 88888 99999 00000 12345 67890"),
         "11111 22222 33333 44444\n55555 66666 77777 88888\n99999 00000 12345 67890"},
        {QStringLiteral("11111 22222 33333 44444 55555"), "11111 22222 33333 44444\n55555"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safetyNumberLines(c.number), c.lines);
}

namespace {

// One side of the conversation: the account's store with its own identity and the peer's, keys real.
struct Side {
    // Declared before the database, so it is destroyed after it: the store is closed before its
    // directory goes away.
    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
    QString own;
};

// Opens the store of one account, with a file name derived from its JID. Gives null on failure
// instead of asserting, because an ASSERT needs a function that returns void; the callers assert
// on the pointer.
std::unique_ptr<ChatDatabase> openStore(const QString &path, const QString &own)
{
    auto opened = runTask(ChatDatabase::open(path, ChatDatabase::dbNameForJid(own)));
    // Two things can be missing: the result of the task and the store inside that result. Both are
    // checked before the store is moved out.
    if (!opened || !*opened)
        return nullptr;
    return std::move(*opened);
}

// Writes the identity row for a JID with a fixed first-seen time. A change is expressed by the
// presence of changedAt alone, and the key passed in is stored as it is. A failed ASSERT in here
// ends this helper and marks the test as failed, but the caller goes on.
void saveIdentity(ChatDatabase &db, const QString &jid, const QString &key, bool changed, bool verified = false)
{
    AccountIdentity row;
    row.bareJid = jid;
    row.mskPublic = key;
    row.verified = verified;
    row.firstSeen = 1700000000000;
    if (changed)
        row.changedAt = 1700000100000;
    ASSERT_TRUE(runTask(db.saveAccountIdentity(row)));
}

// Binds the pane's operations to a real store, seen from the account given as own. The same
// function serves both sides of a conversation with the roles swapped.
ChatPaneOps storeOps(ChatDatabase &db, const QString &own)
{
    ChatPaneOps ops;
    // The lambdas copy this address and the JID, so the operations outlive this call but must not
    // outlive the store. The tests below declare the store before the harness or model that uses
    // it.
    ChatDatabase *store = &db;
    ops.safetyNumberFor = [store, own](QString jid) { return safetyNumberFor(*store, own, jid); };
    ops.verifyContact = [store](QString jid) { return verifyContact(*store, jid); };
    ops.peerKeyChanged = [store](QString jid) { return peerKeyChanged(*store, jid); };
    ops.peerVerified = [store](QString jid) { return peerVerified(*store, jid); };
    ops.peerKeyHeld = [store](QString jid) { return peerKeyHeld(*store, jid); };
    return ops;
}

} // namespace

TEST(SafetyNumber, BothSidesShowTheSameNumberInThreeLinesAndVerifyingClearsTheBanner)
{
    const auto aliceKeys = runTask(newAccountKeys());
    const auto meKeys = runTask(newAccountKeys());
    ASSERT_TRUE(aliceKeys && meKeys);
    // Two equal keys would make the comparison of the two sides empty, since swapping the roles
    // would then change nothing.
    ASSERT_NE(aliceKeys->mskPub, meKeys->mskPub);

    Side mine, theirs;
    mine.db = openStore(mine.dir.path(), kOwn);
    theirs.db = openStore(theirs.dir.path(), kPeer);
    ASSERT_TRUE(mine.db && theirs.db);
    // On my side Alice's key changed since I last checked it.
    saveIdentity(*mine.db, kOwn, meKeys->mskPub, false);
    saveIdentity(*mine.db, kPeer, aliceKeys->mskPub, true);
    saveIdentity(*theirs.db, kPeer, aliceKeys->mskPub, false);
    saveIdentity(*theirs.db, kOwn, meKeys->mskPub, false);

    // My pane with Alice; on her side a panel for me.
    Harness h(chatState(kPeer), nullptr, storeOps(*mine.db, kOwn));
    // The banner appears only after the store has answered whether the key changed, so it is
    // waited for and not expected right after construction.
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel()); }, 2s));
    auto *banner = qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel());
    EXPECT_EQ(banner->text(), QStringLiteral("Verify E2E key · Alice Liddell"));
    QTest::mouseClick(banner->verifyButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    auto *panel = qobject_cast<VomoSafetyNumberPanel *>(h.pane->viewport()->safetyPanel());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !panel->loading(); }, 2s));

    // The same chat from the other end: Alice is the own account here and the open chat is with
    // me. This panel stands alone, without a pane, and does nothing when asked to close.
    ChatPaneModel theirModel(chatState(kOwn), storeOps(*theirs.db, kPeer));
    VomoSafetyNumberPanel theirPanel(&theirModel, kOwn, [] {});
    ASSERT_TRUE(waitUntil([&] { return !theirPanel.loading(); }, 2s));

    // Needed before the comparison: two empty numbers would also be equal to each other.
    ASSERT_TRUE(panel->number().has_value());
    EXPECT_EQ(panel->number(), theirPanel.number());
    // The expected number is computed from the keys directly. Each panel has the two keys in
    // opposite roles, own and peer, and both still have to arrive at this one value.
    EXPECT_EQ(*panel->number(), computeSafetyNumber(aliceKeys->mskPub, meKeys->mskPub));
    const QStringList lines = panel->shownNumber().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    // Anchored at both ends, so a line with a fifth group, a missing digit or a trailing blank
    // does not match.
    const QRegularExpression line(QStringLiteral("^\\d{5} \\d{5} \\d{5} \\d{5}$"));
    for (const QString &l : lines)
        EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
    EXPECT_EQ(panel->shownNumber(), theirPanel.shownNumber());
    EXPECT_TRUE(panel->verifyButton()->isEnabled());

    // Verifying marks Alice verified in my store, closes the panel, and the banner is gone at the next check.
    QTest::mouseClick(panel->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !h.pane->verifyOpen(); }, 2s));
    // Read back from the store and not from the panel, to show that the verification was written
    // and that the change mark was taken off the row in the same go.
    const auto alice = runTask(mine.db->getAccountIdentity(kPeer));
    ASSERT_TRUE(alice && *alice);
    EXPECT_TRUE((*alice)->verified);
    EXPECT_FALSE((*alice)->changedAt.has_value());
    // Absence cannot be waited for with a condition, so a check that is still running gets time to
    // put the banner back before the slot is looked at.
    spinFor(50ms);
    EXPECT_EQ(h.pane->viewport()->topPanel(), nullptr);
    // Closing the panel by verifying must also take its Escape handler away, or a later Escape
    // would go to a panel that no longer exists.
    EXPECT_TRUE(h.esc.isEmpty());

    // The verification lasts: the header carries the mark, and the panel opened again says so.
    EXPECT_TRUE(waitUntil([&] { return h.pane->header()->inputs().verified; }, 2s));
    h.pane->openVerify();
    QCoreApplication::processEvents();
    // Fetched again, because the earlier pointer belongs to the panel that was closed by
    // verifying.
    panel = qobject_cast<VomoSafetyNumberPanel *>(h.pane->viewport()->safetyPanel());
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !panel->loading(); }, 2s));
    EXPECT_TRUE(panel->verified());
    // Visibility is asked relative to the panel, which tells whether the widget itself was hidden.
    // It also works for the other side's panel below, which is not shown on the screen.
    EXPECT_TRUE(panel->verifiedMark()->isVisibleTo(panel));
    EXPECT_FALSE(panel->verifyButton()->isVisibleTo(panel));
    EXPECT_TRUE(theirPanel.verifyButton()->isVisibleTo(&theirPanel)) << "her side has not verified me";
    h.pane->closeVerify();

    // A new key for Alice ends it: no mark at the pane's next rebuild.
    saveIdentity(*mine.db, kPeer, aliceKeys->mskPub, true);
    // Nothing tells the pane that the store was written from outside. Opening and closing the
    // panel makes it rebuild and ask the store again.
    h.pane->openVerify();
    h.pane->closeVerify();
    EXPECT_TRUE(waitUntil([&] { return !h.pane->header()->inputs().verified; }, 2s));
}

TEST(SafetyNumber, TheExplanationSaysTheNumberIsTheSameOnBothSides)
{
    // The text is checked in each language for wording that calls the two numbers different, since
    // a translation could contradict the English one unnoticed.
    for (const char *code : {"en", "ru", "uk"}) {
        AppLocalizationScope::instance().setLanguage(QString::fromLatin1(code));
        const QString text = SafetyTexts::explanation();
        EXPECT_FALSE(text.contains(QStringLiteral("differ — that is expected")) || text.contains(QStringLiteral("разные"))
                     || text.contains(QStringLiteral("різні")))
            << code;
    }
    // The language belongs to one shared instance and outlasts this test. Back to English, because
    // the line below and other tests compare English texts.
    AppLocalizationScope::instance().setLanguage(QStringLiteral("en"));
    EXPECT_TRUE(SafetyTexts::explanation().contains(QStringLiteral("the same on both devices")));
}

TEST(SafetyNumber, WithoutANumberVerifyStaysDisabledAndNothingIsMarked)
{
    // The promise lets the test decide when the answer comes, so the state before it can be looked
    // at. It is shared because the lambda keeps a copy of the pointer and must wait on the same
    // promise.
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    int verifies = 0;
    ChatPaneOps ops;
    ops.safetyNumberFor = [promise](QString) -> QCoro::Task<std::optional<QString>> {
        // The future is a local of the coroutine and stays alive in its frame for as long as the
        // wait lasts.
        QFuture<std::optional<QString>> f = promise->future();
        co_return co_await f;
    };
    ops.verifyContact = [&verifies](QString) -> QCoro::Task<> {
        ++verifies;
        co_return;
    };
    ChatPaneModel model(chatState(kPeer), ops);
    int closes = 0;
    // Declared after the model and the counter it refers to, so it is destroyed before either of
    // them.
    VomoSafetyNumberPanel panel(&model, kPeer, [&closes] { ++closes; });
    panel.show();
    QCoreApplication::processEvents();
    // Before the answer.
    EXPECT_TRUE(panel.loading());
    EXPECT_EQ(panel.shownNumber(), QStringLiteral("…"));
    EXPECT_FALSE(panel.verifyButton()->isEnabled());
    // No key on record for the peer.
    promise->addResult(std::optional<QString>());
    promise->finish();
    ASSERT_TRUE(waitUntil([&] { return !panel.loading(); }, 1s));
    EXPECT_EQ(panel.shownNumber(), QStringLiteral("…"));
    EXPECT_FALSE(panel.verifyButton()->isEnabled());
    QTest::mouseClick(panel.verifyButton(), Qt::LeftButton);
    // Time for a verification started by the click to run, so that the zero below means it was not
    // started and not merely that it was late.
    spinFor(20ms);
    EXPECT_EQ(verifies, 0);
    EXPECT_EQ(closes, 0);
    // The cross closes.
    QTest::mouseClick(panel.closeButton(), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
}

TEST(SafetyNumber, ClosingBeforeTheAnswerIsHarmless)
{
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    ChatPaneOps ops;
    ops.safetyNumberFor = [promise](QString) -> QCoro::Task<std::optional<QString>> {
        QFuture<std::optional<QString>> f = promise->future();
        co_return co_await f;
    };
    // Unlike the test above, the panel sits in a real pane here, so closing it takes the whole
    // path through the pane and its Escape handler.
    Harness h(chatState(kPeer), nullptr, ops);
    h.pane->openVerify();
    ASSERT_NE(h.pane->viewport()->safetyPanel(), nullptr);
    ASSERT_EQ(h.esc.size(), 1);
    // Calls the handler the way Escape would. The true result says that the key was used up here.
    EXPECT_TRUE((*h.esc.last())());
    EXPECT_EQ(h.pane->viewport()->safetyPanel(), nullptr);
    spinFor(10ms);
    // The answer arrives after the panel has closed. The coroutine waiting for it is resumed all
    // the same and must not touch the panel or open it again.
    promise->addResult(std::optional<QString>(QStringLiteral("11111 22222")));
    promise->finish();
    spinFor(30ms);
    EXPECT_FALSE(h.pane->verifyOpen());
}

TEST(KeyChangeBanner, ItsCrossOpensTheSafetyPanelLikeItsButton)
{
    for (const bool cross : {false, true}) {
        SCOPED_TRACE(cross ? "cross" : "button");
        // Starts with no chat open, sets the answer and only then opens the chat. Built on the
        // peer's chat directly, the pane could have asked while the answer was still false.
        Harness h(chatState(std::nullopt));
        h.keyChanged = true;
        h.setState(chatState(kPeer));
        ASSERT_TRUE(waitUntil([&] { return qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel()); }, 1s));
        auto *banner = qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel());
        // The cast gives both branches a common pointer type, which the conditional operator needs
        // when the two buttons are of different classes.
        QAbstractButton *control = cross ? static_cast<QAbstractButton *>(banner->dismissButton()) : banner->verifyButton();
        QTest::mouseClick(control, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_TRUE(h.pane->verifyOpen());
        EXPECT_NE(qobject_cast<VomoSafetyNumberPanel *>(h.pane->viewport()->safetyPanel()), nullptr);
        // The open panel is not covered by the banner; closed without verifying, the banner is back.
        spinFor(20ms);
        EXPECT_EQ(h.pane->viewport()->topPanel(), nullptr);
        h.pane->closeVerify();
        // The answer is still that the key changed, as nothing was verified. Closing the panel
        // therefore has to bring the banner back.
        EXPECT_TRUE(waitUntil([&] { return qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel()); }, 1s));
    }
}

TEST(KeyChangeBanner, AVerifiedContactsKeyChangeSaysThatMessagesWait)
{
    const auto aliceKeys = runTask(newAccountKeys());
    const auto meKeys = runTask(newAccountKeys());
    ASSERT_TRUE(aliceKeys && meKeys);
    const struct {
        const char *what;
        // The two flags agree in both rows: messages are held when the contact had been verified
        // before the key changed, and not when there was no verification to lose.
        bool verified;
        bool held;
    } cases[] = {{"never verified: the plain banner", false, false}, {"verified before: messages wait", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory and store for each case, so the identity row of the first case cannot
        // reach the second.
        Side mine;
        mine.db = openStore(mine.dir.path(), kOwn);
        ASSERT_TRUE(mine.db);
        saveIdentity(*mine.db, kOwn, meKeys->mskPub, false);
        saveIdentity(*mine.db, kPeer, aliceKeys->mskPub, true, c.verified);
        Harness h(chatState(kPeer), nullptr, storeOps(*mine.db, kOwn));
        ASSERT_TRUE(waitUntil([&] { return qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel()); }, 2s));
        auto *banner = qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel());
        EXPECT_EQ(banner->held(), c.held);
        EXPECT_EQ(banner->text().contains(QStringLiteral("Your messages wait until you compare the new safety number")),
                  c.held);
        // Both cases begin with the same line; the sentence about waiting messages comes after it.
        EXPECT_TRUE(banner->text().startsWith(QStringLiteral("Verify E2E key · Alice Liddell")));
        if (c.held) {
            // More than the button and 16 pixels on top means that the banner has grown with the
            // longer text and not cut it to one row.
            EXPECT_GT(banner->height(), banner->verifyButton()->height() + 16) << "the whole line is shown";
            EXPECT_FALSE(saveScreenshot(h.pane, QStringLiteral("key_change_banner_held")).isEmpty());
        }
    }
}

// ---- Group members ---------------------------------------------------------------------------------------

TEST(GroupMembers, MembersFromTheRoomsMessages)
{
    // Makes a room message whose sender can be chosen. The text and the time are the same for all
    // of them, so the senders and the retraction are what tells the rows apart.
    auto from = [](const QString &id, const QString &sender, bool retracted = false) {
        auto m = std::make_shared<ChatMessage>(*msg(id, "x", at(9, 0), false, kRoom));
        m->fromJid = sender;
        m->isRetracted = retracted;
        return MessageRef(m);
    };
    const struct {
        const char *name;
        QList<MessageRef> messages;
        std::optional<QString> own;
        QStringList members;
    } cases[] = {
        {"no messages: only the own account", {}, kOwn, {kOwn}},
        {"no own account given", {from("1", "zed@x.org")}, std::nullopt, {"zed@x.org"}},
        {"retracted senders are not members",
         {from("1", "carol@x.org"), from("2", "mallory@x.org", true)}, kOwn, {"carol@x.org", kOwn}},
        {"resources collapse to one bare JID",
         {from("1", "bob@x.org/phone"), from("2", "bob@x.org/laptop"), from("3", "bob@x.org")}, kOwn,
         {"bob@x.org", kOwn}},
        {"own JID with a resource, and own messages",
         {from("1", kOwn + "/desk"), from("2", "anna@y.org")}, kOwn + "/desk", {"anna@y.org", kOwn}},
        {"empty senders skipped", {from("1", ""), from("2", "dora@x.org")}, kOwn, {"dora@x.org", kOwn}},
        // Labels in code-unit order: upper case before lower case; equal labels keep the order met.
        {"sorted by label",
         {from("1", "zoe@a.org"), from("2", "Bea@a.org"), from("3", "bea@b.org"), from("4", "bea@c.org")},
         std::nullopt, {"Bea@a.org", "bea@b.org", "bea@c.org", "zoe@a.org"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupMemberJids(c.messages, c.own), c.members);
    }
}

TEST(GroupMembers, SubtitleTable)
{
    EXPECT_EQ(groupChatSubtitle("3 msgs", std::nullopt), "3 msgs");
    // A topic of blanks counts as none, so no separator is left standing in front of the message
    // count.
    EXPECT_EQ(groupChatSubtitle("3 msgs", QStringLiteral("   ")), "3 msgs");
    EXPECT_EQ(groupChatSubtitle("3 msgs", QStringLiteral("  Release \n")), "Release · 3 msgs");
}

TEST(GroupMembers, TheHeadersMembersButtonOpensTheSheet)
{
    auto m1 = msg("r1", "hi", at(9, 0), false, kRoom);
    auto m2 = std::make_shared<ChatMessage>(*msg("r2", "yo", at(9, 1), false, kRoom));
    // The sender carries a resource on purpose; the sheet has to list the bare JID.
    m2->fromJid = QStringLiteral("bob@example.org/phone");
    Harness h(chatState(kRoom, {m2, m1, msg("r3", "mine", at(9, 2), true, kRoom)}));
    ChatIconButton *members = h.pane->header()->button(QStringLiteral("users"));
    ASSERT_NE(members, nullptr);
    QTest::mouseClick(members, Qt::LeftButton);
    QCoreApplication::processEvents();
    auto *sheet = h.window.findChild<VomoGroupMembersSheet *>();
    ASSERT_NE(sheet, nullptr);
    // Three messages, three members. The room's own JID is among them because the first message
    // keeps the sender that the fixture gave it.
    EXPECT_EQ(sheet->members(), (QStringList{"bob@example.org", kOwn, kRoom}));
    EXPECT_EQ(sheet->rowTexts(1), (QStringList{"me (you)", kOwn}));
    // At the bottom of the window.
    EXPECT_EQ(sheet->mapTo(&h.window, QPoint(0, sheet->height())).y(), h.window.height());
    auto *route = h.window.findChild<VomoBottomSheetRoute *>();
    QTest::keyClick(route, Qt::Key_Escape);
    EXPECT_TRUE(goneFrom<VomoGroupMembersSheet>(h.window));
}

// ---- Drop zone -------------------------------------------------------------------------------------------

namespace {

// Things on disk that a drop can carry: two regular files of one byte, a folder and a named pipe.
// They are removed together with the directory.
struct DropFiles {
    TempDir dir;
    QString a, b, folder, pipe;
    DropFiles()
    {
        a = dir.path() + QStringLiteral("/notes.txt");
        b = dir.path() + QStringLiteral("/photo.png");
        folder = dir.path() + QStringLiteral("/album");
        // A pipe has a path like a file, but opening one for reading blocks until a writer
        // appears. It stands for entries that must be sorted out before anything tries to read
        // them.
        pipe = dir.path() + QStringLiteral("/pipe");
        for (const QString &f : {a, b}) {
            QFile file(f);
            (void)file.open(QIODevice::WriteOnly);
            file.write("x");
        }
        QDir().mkpath(folder);
        ::mkfifo(QFile::encodeName(pipe).constData(), 0600);
    }
    // The caller owns the result. In a real drag the drag object would, so the tests hold it in a
    // unique_ptr.
    [[nodiscard]] QMimeData *mime(const QList<QUrl> &urls) const
    {
        auto *m = new QMimeData;
        m->setUrls(urls);
        return m;
    }
};

// The platform's reports, straight to the zone (the application object drops leave reports that no drag
// manager state matches, and nested reports are exactly what the counter is for).
void send(QWidget *target, QEvent *event) { static_cast<QObject *>(target)->event(event); }

void dragEnter(VomoChatDropZone *zone, const QMimeData *mime)
{
    // The event only borrows the mime data, which must stay alive until the call has returned.
    QDragEnterEvent e(QPoint(20, 20), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    send(zone, &e);
}
void dragMove(VomoChatDropZone *zone, const QMimeData *mime)
{
    QDragMoveEvent e(QPoint(30, 30), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    send(zone, &e);
}
// A leave carries no data, so the zone has to do its counting without knowing what was dragged.
void dragLeave(VomoChatDropZone *zone)
{
    QDragLeaveEvent e;
    send(zone, &e);
}
void drop(VomoChatDropZone *zone, const QMimeData *mime)
{
    QDropEvent e(QPointF(30, 30), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    send(zone, &e);
}

// Names in the order of staging, which lets a test check the order of a drop along with its
// content.
QStringList stagedNames(VomoChatPane *pane)
{
    QStringList out;
    for (const auto &f : pane->attachController()->files())
        out << f.name();
    return out;
}

} // namespace

TEST(DropZone, TwoFilesAndAFolderStageTheTwoFiles)
{
    DropFiles files;
    Harness h(chatState(kPeer));
    VomoChatDropZone *zone = h.pane->viewport()->dropZone();
    // Five entries, two of them wanted: the folder, the web address and the pipe are dropped. The
    // two files stand at the ends, so the result also shows that an unusable entry in between does
    // not stop the rest.
    std::unique_ptr<QMimeData> mime(files.mime({QUrl::fromLocalFile(files.a), QUrl::fromLocalFile(files.folder),
                                                QUrl(QStringLiteral("https://example.org/remote.png")),
                                                QUrl::fromLocalFile(files.pipe), QUrl::fromLocalFile(files.b)}));
    dragEnter(zone, mime.get());
    EXPECT_EQ(zone->hoverCount(), 1);
    dragMove(zone, mime.get());
    drop(zone, mime.get());
    // After a drop no leave follows, so the drop itself has to bring the counter back to 0.
    // Otherwise the hint would stay up.
    EXPECT_EQ(zone->hoverCount(), 0);
    EXPECT_EQ(stagedNames(h.pane), (QStringList{"notes.txt", "photo.png"}));

    // Only folders: nothing staged.
    h.pane->attachController()->cancel();
    // The second folder contains both test files. That nothing is staged shows that a folder's
    // contents are not searched either.
    std::unique_ptr<QMimeData> folders(files.mime({QUrl::fromLocalFile(files.folder), QUrl::fromLocalFile(files.dir.path())}));
    dragEnter(zone, folders.get());
    drop(zone, folders.get());
    EXPECT_TRUE(stagedNames(h.pane).isEmpty());
}

TEST(DropZone, TheHintFollowsTheHoverCounter)
{
    DropFiles files;
    Harness h(chatState(kPeer));
    VomoChatDropZone *zone = h.pane->viewport()->dropZone();
    std::unique_ptr<QMimeData> mime(files.mime({QUrl::fromLocalFile(files.a)}));
    QElapsedTimer clock;
    clock.start();
    dragEnter(zone, mime.get());
    // Two enters without a leave between them bring the counter to 2.
    dragEnter(zone, mime.get()); // a nested enter
    ASSERT_TRUE(waitUntil([&] { return zone->hintOpacity() >= 1.0; }, 1s));
    EXPECT_LE(clock.elapsed(), 120 + 100); // 120 ms fade, some room for a loaded machine
    EXPECT_TRUE(zone->hint()->isVisible());
    dragLeave(zone);
    // 2 enters less 1 leave is 1, so the drag still counts as being over the zone.
    EXPECT_EQ(zone->hoverCount(), 1);
    // Time for a fade that would have begun at the first leave to show itself in the opacity.
    spinFor(30ms);
    EXPECT_EQ(zone->hintOpacity(), 1.0); // still up until the last exit
    // The second measurement covers the fade out alone, from the leave that brings the counter to
    // 0.
    clock.restart();
    dragLeave(zone);
    EXPECT_EQ(zone->hoverCount(), 0);
    ASSERT_TRUE(waitUntil([&] { return zone->hintOpacity() <= 0.0; }, 1s));
    EXPECT_LE(clock.elapsed(), 120 + 100);
    // Unmatched exits never drive the counter below 0.
    for (int i = 0; i < 5; ++i)
        dragLeave(zone);
    EXPECT_EQ(zone->hoverCount(), 0);
    dragEnter(zone, mime.get());
    // With the counter held at 0, one enter makes 1. Had the five extra leaves been counted, it
    // would stand at -4 here and the hint would not appear for this drag.
    EXPECT_EQ(zone->hoverCount(), 1);
}

TEST(DropZone, TheProgramsOwnDragsAndClosedChatsAreNotTaken)
{
    DropFiles files;
    Harness h(chatState(kPeer));
    VomoChatDropZone *zone = h.pane->viewport()->dropZone();
    std::unique_ptr<QMimeData> mime(files.mime({QUrl::fromLocalFile(files.a)}));

    // A media item dragged out of the chat, across its own viewport.
    setMediaDragOutActive(true);
    dragEnter(zone, mime.get());
    dragMove(zone, mime.get());
    EXPECT_EQ(zone->hoverCount(), 0);
    // The drop is delivered although the zone did not take the enter: refusing has to hold at the
    // drop too, not just in the hint.
    drop(zone, mime.get());
    setMediaDragOutActive(false);
    EXPECT_TRUE(stagedNames(h.pane).isEmpty());

    // A drag that started outside, then the program's drag flag rises: the hint goes.
    dragEnter(zone, mime.get());
    EXPECT_EQ(zone->hoverCount(), 1);
    setMediaDragOutActive(true);
    // The move is what notices the raised flag. It takes back the hover counted at the enter,
    // without waiting for a leave.
    dragMove(zone, mime.get());
    EXPECT_EQ(zone->hoverCount(), 0);
    setMediaDragOutActive(false);

    // No chat open: no drop target at all.
    h.setState(chatState(std::nullopt));
    // Both levels are checked: the widget refuses drops from the platform, and the viewport
    // reports that dropping is off.
    EXPECT_FALSE(zone->acceptDrops());
    EXPECT_FALSE(h.pane->viewport()->dropEnabled());
    h.setState(chatState(kPeer));
    // Opening a chat again turns the same zone back on; no new one is fetched.
    EXPECT_TRUE(zone->acceptDrops());
}

// ---- Screens ---------------------------------------------------------------------------------------------

namespace {

// Twelve groups, so the panel fills its three lines. It is fixed, so the pictures do not change
// from run to run as they would with fresh keys.
const QString kNumber = QStringLiteral("48971 00535 29074 68758 44309 89822 26912 33107 41013 52523 63637 67636");

// Supplies the number only. With no key-change operation in it, the harness puts in its own, which
// the banner picture relies on.
ChatPaneOps fixedNumberOps()
{
    ChatPaneOps ops;
    ops.safetyNumberFor = [](QString) -> QCoro::Task<std::optional<QString>> { co_return kNumber; };
    return ops;
}

QList<MessageRef> someMessages(const QString &chat)
{
    auto a = std::make_shared<ChatMessage>(*msg("s1", "Are we still on for the release review?", at(9, 12), false, chat));
    auto b = msg("s2", "Yes — after lunch. I'll bring the numbers.", at(9, 14), true, chat);
    auto c = std::make_shared<ChatMessage>(*msg("s3", "Great, see you there", at(9, 20), false, chat));
    // In a room the two incoming messages get different senders, which gives the members sheet
    // more than one name to show. In a one-to-one chat the fixture's sender stays.
    if (chat == kRoom) {
        a->fromJid = QStringLiteral("bob@example.org/phone");
        c->fromJid = QStringLiteral("carol@example.org");
    }
    // Newest first, the reverse of the order in which they were built: 9:20, 9:14, 9:12.
    return {c, b, a};
}

} // namespace

TEST(ChatPanelsScreens, DialogPanelBannerMembersAndDropZone)
{
    DropFiles files;
    for (const bool dark : {false, true}) {
        const QString suffix = dark ? QStringLiteral("_dark") : QStringLiteral("_light");
        // Lives outside the blocks below, so it outlasts each window it is attached to.
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        // With no switching time a picture cannot catch the colours halfway between two themes.
        theme.setSwitchDuration(0);
        ReducedMotion reduced;
        {
            Harness h(chatState(kPeer, someMessages(kPeer),
                                {session(kOwn, "Me"), session(kPeer, "Alice Liddell", "Down the rabbit hole"),
                                 session(kRoom, "Team", {}, {}, "Release planning"),
                                 session(QStringLiteral("bob@example.org"), "Bob Stone")}),
                      &theme, fixedNumberOps());
            auto message = std::make_shared<ChatMessage>(*msg("f1", "The release notes are in the shared folder — "
                                                                     "please read them before the review this afternoon, "
                                                                     "especially the part on the new key backup.",
                                                               at(9, 30)));
            openVomoForwardDialog(h.pane, h.model, MessageRef(message));
            QCoreApplication::processEvents();
            ASSERT_NE(h.window.findChild<VomoForwardTargetDialog *>(), nullptr);
            h.window.findChild<VomoForwardTargetDialog *>()->commentField()->edit()->setPlainText(QStringLiteral("FYI"));
            QCoreApplication::processEvents();
            EXPECT_FALSE(saveScreenshot(&h.window, QStringLiteral("forward_dialog") + suffix).isEmpty());
        }
        {
            // The chat is opened after the answer has been set, so the check made on opening
            // already finds the changed key.
            Harness h(chatState(std::nullopt), &theme, fixedNumberOps());
            h.keyChanged = true;
            h.setState(chatState(kPeer, someMessages(kPeer)));
            ASSERT_TRUE(waitUntil([&] { return qobject_cast<VomoKeyChangeBanner *>(h.pane->viewport()->topPanel()); }, 1s));
            EXPECT_FALSE(saveScreenshot(h.pane, QStringLiteral("key_change_banner") + suffix).isEmpty());
            h.pane->openVerify();
            auto *panel = qobject_cast<VomoSafetyNumberPanel *>(h.pane->viewport()->safetyPanel());
            ASSERT_NE(panel, nullptr);
            // The picture should show the number and not the ellipsis that stands there while it
            // loads.
            ASSERT_TRUE(waitUntil([&] { return !panel->loading(); }, 1s));
            QCoreApplication::processEvents();
            EXPECT_FALSE(saveScreenshot(h.pane, QStringLiteral("safety_number_panel") + suffix).isEmpty());
        }
        {
            Harness h(chatState(kRoom, someMessages(kRoom)), &theme);
            QTest::mouseClick(h.pane->header()->button(QStringLiteral("users")), Qt::LeftButton);
            QCoreApplication::processEvents();
            ASSERT_NE(h.window.findChild<VomoGroupMembersSheet *>(), nullptr);
            EXPECT_FALSE(saveScreenshot(&h.window, QStringLiteral("members_sheet") + suffix).isEmpty());
        }
        {
            Harness h(chatState(kPeer, someMessages(kPeer)), &theme);
            VomoChatDropZone *zone = h.pane->viewport()->dropZone();
            std::unique_ptr<QMimeData> mime(files.mime({QUrl::fromLocalFile(files.a)}));
            dragEnter(zone, mime.get());
            // Waits until the hint is fully opaque, so the picture is not taken in the middle of
            // the fade.
            ASSERT_TRUE(waitUntil([&] { return zone->hintOpacity() >= 1.0; }, 1s));
            EXPECT_FALSE(saveScreenshot(h.pane, QStringLiteral("drop_zone") + suffix).isEmpty());
            dragLeave(zone);
        }
    }
}

// ---- A peer without a device for this program ------------------------------------------------------------

namespace {

// A chat with a contact on a standard client: plain messages beside an encrypted one, and two own messages
// that wait for the contact's first device. Newest first.
QList<MessageRef> mixedChat()
{
    auto plain = [](const char *id, const char *body, qint64 ts) {
        auto m = std::make_shared<ChatMessage>(*msg(QString::fromUtf8(id), QString::fromUtf8(body), ts));
        // Marks the message as having come unencrypted, so it stands in contrast to the one that
        // has the sender's key.
        m->wireFormat = QStringLiteral("plain");
        return MessageRef(m);
    };
    auto sealed = std::make_shared<ChatMessage>(*msg("e1", "This one came encrypted, from my phone", at(10, 2)));
    sealed->senderKeyPresent = true;
    // An own message that is still at delivery status 0, which here stands for waiting.
    auto waiting = [](const char *id, const char *body, qint64 ts) {
        auto m = std::make_shared<ChatMessage>(*msg(QString::fromUtf8(id), QString::fromUtf8(body), ts, true));
        m->deliveryStatus = 0;
        return MessageRef(m);
    };
    return {waiting("o2", "Did the second one arrive?", at(10, 9)),
            waiting("o1", "Here is the plan for tomorrow", at(10, 8)),
            plain("p2", "Back on the laptop, with the old client", at(10, 6)),
            MessageRef(sealed),
            plain("p1", "Hi! Writing from a plain XMPP client", at(10, 0))};
}

} // namespace

TEST(NoDeviceNotice, OneNoticeForTheChatWhileThePeerHasNoDevice)
{
    // The missing device is part of the state, so the notice is there as soon as the pane is
    // built. No waiting is needed, unlike the key-change banner, which depends on an asynchronous
    // answer.
    Harness h(withChange(chatState(kPeer, mixedChat()), {.peerHasNoDevice = true}));
    auto *notice = qobject_cast<VomoNoDeviceNotice *>(h.pane->viewport()->topPanel());
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->text(), QStringLiteral("Alice Liddell has no device that can read messages from Ostrel yet. "
                                             "Your messages wait and go out encrypted once Alice Liddell updates Ostrel."));
    EXPECT_EQ(h.window.findChildren<VomoNoDeviceNotice *>().size(), 1) << "one notice, not one per waiting message";

    // More waiting messages change nothing about it.
    QList<MessageRef> more = mixedChat();
    // Added at the front, because the list is ordered newest first.
    more.prepend(msg("o3", "and a third", at(10, 10), true));
    h.setState(withChange(chatState(kPeer, more), {.peerHasNoDevice = true}));
    // Compared by pointer: the same widget stays in place and is not replaced by a new one with
    // the same text.
    EXPECT_EQ(h.pane->viewport()->topPanel(), notice);

    // The contact's first device appears: the notice goes.
    h.setState(withChange(chatState(kPeer, more), {.peerHasNoDevice = false}));
    EXPECT_TRUE(goneFrom<VomoNoDeviceNotice>(h.window));
    EXPECT_EQ(h.pane->viewport()->topPanel(), nullptr);

    // Never for the own chat or a room, and search takes the slot while it is open.
    const QString chats[] = {kOwn, kRoom};
    // The flag is true for both chats and must still have no effect: the kind of chat decides
    // before the flag does.
    for (const QString &chat : chats) {
        h.setState(withChange(chatState(chat, someMessages(chat)), {.peerHasNoDevice = true}));
        EXPECT_TRUE(goneFrom<VomoNoDeviceNotice>(h.window)) << chat.toStdString();
    }
    // The notice has to be back before search opens, or its disappearance below would prove
    // nothing.
    h.setState(withChange(chatState(kPeer, mixedChat()), {.peerHasNoDevice = true}));
    ASSERT_NE(qobject_cast<VomoNoDeviceNotice *>(h.pane->viewport()->topPanel()), nullptr);
    h.pane->openSearch();
    EXPECT_TRUE(goneFrom<VomoNoDeviceNotice>(h.window));
    h.pane->closeSearch();
    // The state has not changed meanwhile, so closing the search gives the slot back to the notice
    // at once.
    EXPECT_NE(qobject_cast<VomoNoDeviceNotice *>(h.pane->viewport()->topPanel()), nullptr);
}

TEST(ChatPanelsScreens, PlainAndEncryptedChatWithThePeersMissingDevice)
{
    for (const bool dark : {false, true}) {
        VomoThemeController theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.setSwitchDuration(0);
        ReducedMotion reduced;
        Harness h(withChange(chatState(kPeer, mixedChat()), {.peerHasNoDevice = true}), &theme);
        ASSERT_NE(qobject_cast<VomoNoDeviceNotice *>(h.pane->viewport()->topPanel()), nullptr);
        // Leaves the chat a moment to settle before the picture is taken.
        spinFor(150ms);
        EXPECT_FALSE(
            saveScreenshot(h.pane, QStringLiteral("plain_and_encrypted_chat_") + (dark ? "dark" : "light")).isEmpty());
    }
}
