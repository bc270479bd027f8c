// The command palette: its catalog driven by tables (query prefixes, the default layout with its caps, search
// groups, rooms, directory contacts, body hits), and the overlay on screen driven with keys and the mouse,
// with the body search on a real store, stale searches, scrolling, the shell's wiring and screenshots.
#include "shell_fakes.h"

#include "data/local/chat_database.h"
#include "l10n/app_localizations.h"
#include "data/network/call/call_cubit.h"
#include "presentation/media/vomo_media_lightbox.h"
#include "presentation/shell/adaptive_chat_shell.h"
#include "presentation/shell/global_key_router.h"
#include "presentation/shell/invite_requests_signal.h"
#include "presentation/shell/palette/command_palette_model.h"
#include "presentation/shell/palette/vomo_command_palette.h"
#include "presentation/shell/vomo_rail.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/coro_helpers.h"
#include "support/reference_shot.h"
#include "support/screenshot.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QKeySequence>
#include <gtest/gtest.h>

#include <optional>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Checks the command palette at three depths. The catalog tests build a model from one fixed
// roster, without widgets, and compare it with a short text of groups and ids. The screen tests
// put the overlay in a window through PaletteRig, which passes it keys from the global key router
// and records what it asks for: opening an item, closing, searching message bodies. The shell
// tests run the whole shell over a fake chat source, covering start-up, layout by size, who gets
// Escape, and where the focus goes when the palette closes.
const QString kOwn = QStringLiteral("me@example.org");

// An empty name or last message leaves the field as session() made it, so a test can tell a
// missing value from an empty one.
ChatSession conv(const QString &jid, const QString &name, qint64 unread = 0, const QString &last = {})
{
    ChatSession s = session(jid, unread);
    if (!name.isEmpty())
        s.displayName = name;
    if (!last.isEmpty())
        s.lastMessage = last;
    return s;
}

// Roster order: own chat, seven unread people, five read people, four rooms (the unread one last).
QList<ChatSession> rosterFixture()
{
    // Each entry serves some table row below, and the expected strings depend on this order;
    // adding or moving one changes them.
    QList<ChatSession> out{conv(kOwn, {}, 0, QStringLiteral("note to self"))};
    // Seven unread people are one more than the attention group shows, so u7 tests the limit. The
    // unread count equals the number in the name.
    for (int i = 1; i <= 7; ++i)
        out << conv(QStringLiteral("u%1@example.org").arg(i), QStringLiteral("Unread %1").arg(i), i);
    // Tags, a run of spaces and a line break, which the palette has to reduce to "See you at
    // nine".
    out << conv(QStringLiteral("anna@example.org"), QStringLiteral("Anna Kovalenko"), 0,
                QStringLiteral("<b>See</b>   you\nat <i>nine</i>"));
    ChatSession boris = conv(QStringLiteral("boris@example.org"), QStringLiteral("Boris"), 0, QStringLiteral("Photo"));
    // A person who is typing shows the typing label in place of the last message, here "Photo".
    boris.chatState = QStringLiteral("composing");
    out << boris;
    out << conv(QStringLiteral("carol@example.org"), QStringLiteral("Carol"))
        << conv(QStringLiteral("dan@example.org"), QStringLiteral("Dan"))
        << conv(QStringLiteral("eve@example.org"), QStringLiteral("Eve"));
    // The capital C checks that a room is recognised by its domain whatever the case, while the
    // JID itself is kept as stored. The leading # and the spaces around the subject are there to
    // be removed.
    ChatSession general = conv(QStringLiteral("general@Conference.example.org"), QStringLiteral("#General"));
    general.groupSubject = QStringLiteral("  Team talk ");
    // A room address without a local part still counts as a room, and having no "@" it appears in
    // full in the expected strings.
    out << general << conv(QStringLiteral("conference.example.org"), QStringLiteral("Lobby"));
    ChatSession ops = conv(QStringLiteral("ops@conference.example.org"), QStringLiteral("Ops"), 0, QStringLiteral("<b>deploy</b>"));
    ops.chatState = QStringLiteral("composing");
    // The muc domain marks a room as well. Being unread and last, dev shows where the default
    // layout departs from roster order.
    out << ops << conv(QStringLiteral("dev@muc.example.org"), QStringLiteral("Dev"), 3);
    return out;
}

// The tables fill these by position, as in {active, demo, messagesView, admin, hits}, so a new
// field belongs at the end. The defaults stand for the messages view with no chat open and an
// ordinary user.
struct CatalogOptions {
    std::optional<QString> active;
    bool demo = false;
    bool messagesView = true;
    bool admin = false;
    QSet<QString> hits = {};
};

CommandPaletteModel build(const QString &query, const CatalogOptions &o = {})
{
    CommandPaletteInputs in;
    in.conversations = rosterFixture();
    in.ownJid = kOwn;
    in.activeJid = o.active;
    in.showDemo = o.demo;
    in.messagesView = o.messagesView;
    in.isAdmin = o.admin;
    in.bodyHits = o.hits;
    in.labels = CmdkLabels::active();
    // The own chat gets a fixed title; others fall back to the JID when they have no display name.
    in.title = [](const ChatSession &s) {
        return s.remoteJid == kOwn ? QStringLiteral("Saved messages") : s.displayName.value_or(s.remoteJid);
    };
    in.preview = [](const ChatSession &s) { return s.lastMessage.value_or(QString()); };
    // Zoe has no conversation and can be offered as a contact. Anna K. has the address of a chat
    // in the roster, so she must not be listed a second time.
    in.contacts = {CmdkContact{QStringLiteral("Zoe Park"), QStringLiteral("zoe@corp.example"),
                               QStringLiteral("Designer"), QStringLiteral("Design")},
                   CmdkContact{QStringLiteral("Anna K."), QStringLiteral("anna@example.org"),
                               QStringLiteral("Engineer"), QStringLiteral("Core")}};
    // Reads in.conversations and in.preview, so it has to stay after both are set.
    in.rooms = SessionCmdkRoomSource{in.conversations, {}, {}, in.preview}.load();
    in.query = query;
    return buildCommandPalette(in);
}

// "Group: id id / Group: id" with the "c:"/"r:" JIDs shortened to their local parts.
QString describe(const CommandPaletteModel &m)
{
    QStringList groups;
    for (const auto &g : m.groups) {
        QStringList ids;
        for (const auto &item : g.items) {
            QString id = item.id;
            if (id.contains(QLatin1Char('@')))
                id = id.section(QLatin1Char('@'), 0, 0);
            ids << id;
        }
        groups << g.title + QStringLiteral(": ") + ids.join(QLatin1Char(' '));
    }
    // A model without groups gives an empty string, which the tables use for "nothing found".
    return groups.join(QStringLiteral(" / "));
}

} // namespace

// The query is trimmed before the prefix is looked for and again after it, then put in lower case:
// "  @ Anna" gives contacts mode with "anna". In "a@b" the sign is not first, so it is plain text.
TEST(CmdkCatalog, QueryPrefixesAndPlainText)
{
    struct Case {
        QString raw;
        CmdkMode mode;
        QString text;
    };
    const Case cases[] = {
        {"", CmdkMode::all, ""},
        {"   ", CmdkMode::all, ""},
        {"  Anna K ", CmdkMode::all, "anna k"},
        {"  @ Anna", CmdkMode::contacts, "anna"},
        {"#", CmdkMode::rooms, ""},
        {"> Set", CmdkMode::commands, "set"},
        {"@#dev", CmdkMode::contacts, "#dev"}, // only the first character is a prefix
        {"a@b", CmdkMode::all, "a@b"},
    };
    for (const Case &c : cases) {
        const CmdkQuery q = parseCmdkQuery(c.raw);
        EXPECT_EQ(q.mode, c.mode) << c.raw.toStdString();
        EXPECT_EQ(q.text, c.text) << c.raw.toStdString();
    }
    EXPECT_EQ(cmdkPlain(QStringLiteral(" <b>See</b>   you\n\tat <i>nine</i> ")), QStringLiteral("See you at nine"));
    // Anything between "<" and the next ">" counts as a tag, so "< b and c >" goes and the spaces
    // left on both sides collapse into one.
    EXPECT_EQ(cmdkPlain(QStringLiteral("a < b and c > d")), QStringLiteral("a d"));
    struct Plain {
        QString in, out;
    };
    // The edges of that rule: empty brackets and an unclosed "<" are kept, "<<a>" goes as one tag
    // from the first bracket, a tag may span lines, and non-breaking and em spaces collapse like
    // ordinary ones.
    for (const Plain &p : {Plain{"<>", "<>"}, Plain{"x<>y", "x<>y"}, Plain{"un<closed", "un<closed"},
                           Plain{"<<a>b", "b"}, Plain{"<a\n b>c", "c"}, Plain{QString::fromUtf8("a\u00A0\u2003b"), "a b"},
                           Plain{"  ", ""}})
        EXPECT_EQ(cmdkPlain(p.in), p.out) << p.in.toStdString();
}

// The first half reads the room source directly; the rest looks at the items the catalog makes
// from people, contacts and rooms.
TEST(CmdkCatalog, RoomSourceAndItemFields)
{
    const QList<CmdkRoom> rooms =
        SessionCmdkRoomSource{rosterFixture(), {}, {}, [](const ChatSession &s) { return s.lastMessage.value_or("-"); }}
            .load();
    ASSERT_EQ(rooms.size(), 4);
    EXPECT_EQ(rooms[0].jid, QStringLiteral("general@Conference.example.org")) << "stored JID kept";
    EXPECT_EQ(rooms[0].name, QStringLiteral("General"));
    EXPECT_EQ(rooms[0].subject, QStringLiteral("Team talk"));
    EXPECT_EQ(rooms[1].jid, QStringLiteral("conference.example.org"));
    // Lobby has no last message, so the "-" comes from the fallback in the preview function given
    // above.
    EXPECT_EQ(rooms[1].preview, QStringLiteral("-"));
    EXPECT_TRUE(rooms[2].typing);
    EXPECT_EQ(rooms[3].unread, 3);

    const auto flat = build(QStringLiteral("@")).flat();
    auto item = [&](const QString &id) {
        for (const auto &i : flat)
            if (i.id == id)
                return i;
        // Reports the missing id and goes on with an empty item, so the later checks fail as well
        // but nothing is read out of bounds.
        ADD_FAILURE() << id.toStdString();
        return CmdkItem{};
    };
    const CmdkItem anna = item(QStringLiteral("c:anna@example.org"));
    EXPECT_EQ(anna.title, QStringLiteral("Anna Kovalenko"));
    EXPECT_EQ(anna.subtitle, QStringLiteral("anna@example.org"));
    EXPECT_EQ(anna.body, QStringLiteral("See you at nine"));
    EXPECT_EQ(anna.glyph, CmdkGlyph::avatar);
    EXPECT_EQ(item(QStringLiteral("c:boris@example.org")).body, QStringLiteral("typing…"));
    const CmdkItem u3 = item(QStringLiteral("c:u3@example.org"));
    EXPECT_EQ(u3.unread, 3);
    EXPECT_TRUE(u3.attention);
    const CmdkItem zoe = item(QStringLiteral("p:zoe@corp.example"));
    EXPECT_EQ(zoe.kind, CmdkKind::contact);
    EXPECT_EQ(zoe.body, QStringLiteral("Designer"));
    // Job title and group become search words, which is how "design" finds Zoe in the search
    // table.
    EXPECT_EQ(zoe.keywords, (QStringList{"Designer", "Design"}));

    const auto roomFlat = build(QStringLiteral("#")).flat();
    ASSERT_EQ(roomFlat.size(), 4);
    EXPECT_EQ(roomFlat[0].title, QStringLiteral("General")) << "one leading # removed";
    EXPECT_EQ(roomFlat[0].subtitle, QStringLiteral("Team talk"));
    EXPECT_EQ(roomFlat[2].body, QStringLiteral("typing…"));
    EXPECT_EQ(roomFlat[3].unread, 3);
    EXPECT_FALSE(roomFlat[3].attention) << "rooms never carry the attention mark";
    EXPECT_EQ(roomFlat[3].glyph, CmdkGlyph::hash);

    // The own chat keeps its preview while composing and has no subtitle.
    QList<ChatSession> own{conv(kOwn, {}, 0, QStringLiteral("draft"))};
    // The chat is marked as composing, yet the row must show "draft" and not the typing label. The
    // query is the preview text itself, so the row would not even be found if the label had
    // replaced it.
    own[0].chatState = QStringLiteral("composing");
    CommandPaletteInputs in;
    in.conversations = own;
    in.ownJid = kOwn;
    in.labels = CmdkLabels::active();
    in.preview = [](const ChatSession &s) { return s.lastMessage.value_or(QString()); };
    in.query = QStringLiteral("draft");
    const auto ownFlat = buildCommandPalette(in).flat();
    ASSERT_EQ(ownFlat.size(), 1);
    EXPECT_EQ(ownFlat[0].body, QStringLiteral("draft"));
    EXPECT_TRUE(ownFlat[0].subtitle.isEmpty());
}

// The whole default layout as text. People with unread messages come first, up to six, then up to
// five others; views and actions show up to three each. An open chat is left out of its group and
// the next one moves up.
TEST(CmdkCatalog, DefaultLayoutTable)
{
    struct Case {
        const char *name;
        QString query;
        CatalogOptions options;
        QString expected;
    };
    // u7 is missing here and is not moved to Messages either; it appears once one of the six is
    // the open chat.
    const QString attention = "Needs attention: c:u1 c:u2 c:u3 c:u4 c:u5 c:u6";
    // The unread room comes first and the others keep roster order.
    const QString rooms = " / Rooms: r:dev r:general r:conference.example.org r:ops";
    // With a chat open in the messages view, find takes the place of settings among the three
    // actions. The third case is an administrator too, and invite still does not fit.
    const Case cases[] = {
        {"empty query, no chat open", "", {},
         attention + " / Messages: c:me c:anna c:boris c:carol c:dan" + rooms
             + " / Views: v:messages v:settings / Actions: a:new-chat a:feedback a:settings"},
        {"white space only is the default too", "  \t ", {},
         attention + " / Messages: c:me c:anna c:boris c:carol c:dan" + rooms
             + " / Views: v:messages v:settings / Actions: a:new-chat a:feedback a:settings"},
        {"open chat left out, find offered, demo adds the rooms view", "",
         {QStringLiteral("anna@example.org"), true, true, true, {}},
         attention + " / Messages: c:me c:boris c:carol c:dan c:eve" + rooms
             + " / Views: v:messages v:settings v:rooms / Actions: a:new-chat a:feedback a:find"},
        {"open unread chat makes room for the seventh", "", {QStringLiteral("u2@example.org")},
         "Needs attention: c:u1 c:u3 c:u4 c:u5 c:u6 c:u7 / Messages: c:me c:anna c:boris c:carol c:dan" + rooms
             + " / Views: v:messages v:settings / Actions: a:new-chat a:feedback a:find"},
        {"open room left out; no find outside the messages view", "",
         {QStringLiteral("dev@muc.example.org"), false, false, false, {}},
         attention + " / Messages: c:me c:anna c:boris c:carol c:dan"
             + " / Rooms: r:general r:conference.example.org r:ops"
             + " / Views: v:messages v:settings / Actions: a:new-chat a:feedback a:settings"},
    };
    for (const Case &c : cases) {
        const CommandPaletteModel m = build(c.query, c.options);
        // A query of white space has to count as no query, not as a search that finds nothing.
        EXPECT_TRUE(m.isDefault) << c.name;
        EXPECT_EQ(describe(m), c.expected) << c.name;
    }
}

// Searches have no group limits: "@" lists all twelve people where the default layout stops at six
// and five. Rooms keep roster order here, with the unread one last.
TEST(CmdkCatalog, SearchTable)
{
    struct Case {
        const char *name;
        QString query;
        CatalogOptions options;
        QString expected;
    };
    // Options left as {} mean no open chat, the messages view, no demo content and no
    // administrator. An empty expected string means that the search finds nothing.
    const Case cases[] = {
        {"> lists every offered view and action", ">", {QStringLiteral("anna@example.org"), false, true, true, {}},
         "Views: v:messages v:settings / Actions: a:new-chat a:feedback a:find a:settings a:invite a:next-chat "
         "a:previous-chat"},
        {"the chat keys are listed in the messages view", ">next", {}, "Actions: a:next-chat"},
        {"and only there", ">chat", {std::nullopt, false, false, false, {}}, "Actions: a:new-chat"},
        {"first letters of settings, typed in capitals", "  > SET", {},
         "Views: v:settings / Actions: a:settings"},
        {"keyword of the settings action only", ">prefs", {}, "Actions: a:settings"},
        {"directory contact by its group; the one with a conversation is not offered", "design", {},
         "Contacts: p:zoe"},
        {"a conversation by name, the open one included", "ANNA", {QStringLiteral("anna@example.org")},
         "Messages: c:anna"},
        {"@ alone: every person, no own chat, no rooms", "@", {},
         "Messages: c:u1 c:u2 c:u3 c:u4 c:u5 c:u6 c:u7 c:anna c:boris c:carol c:dan c:eve / Contacts: p:zoe"},
        {"the own chat by its title outside contacts mode", "saved", {}, "Messages: c:me"},
        {"the own chat never in contacts mode", "@saved", {}, ""},
        {"# alone lists the rooms in roster order", "#", {},
         "Rooms: r:general r:conference.example.org r:ops r:dev"},
        {"a room by its subject", "#team", {}, "Rooms: r:general"},
        {"contacts prefix then rooms prefix searches for #", "@#team", {}, ""},
        {"typing label and tag-free previews are searched", "typing", {}, "Messages: c:boris / Rooms: r:ops"},
        {"tags are not searched", "<b>", {}, ""},
        {"body hits list conversations and rooms whatever their texts",
         "station",
         {std::nullopt, false, true, false, {QStringLiteral("carol@example.org"), QStringLiteral("ops@conference.example.org")}},
         "Messages: c:carol / Rooms: r:ops"},
        {"body hits never reach views", ">station", {std::nullopt, false, true, false, {QStringLiteral("settings")}}, ""},
        {"find needs an open chat", ">find", {}, ""},
        {"invite needs an administrator", "invite", {std::nullopt, false, true, true, {}}, "Actions: a:invite"},
        {"demo views only with demo content", "mail", {std::nullopt, true, true, false, {}},
         "Views: v:mail v:agentmail"},
        {"no demo, no mail view", "mail", {}, ""},
    };
    for (const Case &c : cases) {
        const CommandPaletteModel m = build(c.query, c.options);
        // Stays false even for an empty result, so an unsuccessful search does not fall back to
        // the default layout.
        EXPECT_FALSE(m.isDefault) << c.name;
        EXPECT_EQ(describe(m), c.expected) << c.name;
    }
    // The chat keys show their keys.
    const QList<CmdkItem> keys = build(QStringLiteral(">chat")).flat();
    // New chat, next chat and previous chat, in that order; the checks below rely on the
    // positions.
    ASSERT_EQ(keys.size(), 3);
    // The native text differs between platforms, so the expected value is made by the same Qt call
    // and not written out.
    EXPECT_EQ(keys[1].subtitle, QKeySequence(Qt::CTRL | Qt::Key_Tab).toString(QKeySequence::NativeText));
    EXPECT_EQ(keys[2].subtitle, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab).toString(QKeySequence::NativeText));
}

// ---- the overlay on screen

namespace {

class PaletteScreens : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without animations and with a caret that does not blink, positions and screenshots do
        // not depend on the moment they are taken.
        VomoMotion::setReduced(true);
        QApplication::setCursorFlashTime(0);
    }
    void TearDown() override { VomoMotion::setReduced(false); }
};

// A window holding the palette, with the shell's key routing and recorders for what the palette asks of it.
struct PaletteRig {
    // Declared before the window, so it is destroyed after the widgets it is attached to.
    VomoThemeController theme;
    QWidget window;
    VomoCommandPalette *palette = nullptr;
    int routerToken = 0;
    QStringList activated;
    int closes = 0;
    // Texts of the first-page searches; the complete search that may follow is not recorded, so
    // one typing burst adds one entry.
    QStringList searched;
    std::function<QCoro::Task<QSet<QString>>(QString)> search;
    std::function<QCoro::Task<QSet<QString>>(QString)> searchAll; // every chat; unset: `search`

    explicit PaletteRig(QList<ChatSession> conversations, bool dark = false, QSize size = {900, 640})
        : theme(dark ? VomoThemeMode::Dark : VomoThemeMode::Light)
    {
        theme.attach(&window);
        const auto &colors = dark ? VomoColors::dark() : VomoColors::light();
        window.setObjectName(QStringLiteral("paletteWindow"));
        window.setStyleSheet(QStringLiteral("#paletteWindow{background:%1;}").arg(colors->appBg.name()));
        VomoCommandPaletteProps props;
        props.conversations = std::move(conversations);
        props.ownJid = kOwn;
        // The closure has to outlive the tasks it starts: after a suspension the coroutine still
        // reaches the rig through the captured this.
        props.searchBodies = [this](QString text, bool complete) -> QCoro::Task<QSet<QString>> {
            if (!complete)
                searched << text;
            // The complete search uses searchAll when a test set one and otherwise runs search
            // again, so simple tests set a single function.
            auto &run = complete && searchAll ? searchAll : search;
            // A test without a search function gets no hits, which keeps the lists down to what
            // the catalog finds by itself.
            if (!run)
                co_return QSet<QString>{};
            QSet<QString> hits = co_await run(std::move(text));
            co_return hits;
        };
        // Both callbacks just record. The palette does not close itself, so a test can go on using
        // it after opening an item or asking to close.
        props.onActivate = [this](const CmdkItem &item) { activated << item.id; };
        props.onClose = [this] { ++closes; };
        // The window is the parent and deletes the palette.
        palette = new VomoCommandPalette(props, &window);
        palette->setGeometry(0, 0, size.width(), size.height());
        // Keys reach the palette through the global router, as in the shell; without this entry
        // handleKey would not see arrows, Enter or Escape.
        routerToken = GlobalKeyRouter::instance().add([this](const ShellKey &key) { return palette->handleKey(key); });
        window.resize(size);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // EXPECT and not ASSERT, because ASSERT returns from the function with a value and does
        // not compile in a constructor.
        EXPECT_TRUE(waitUntil([&] { return field()->hasFocus(); }, 2s)) << "the field takes focus after the first frame";
    }
    // Runs before the members are destroyed, so the router has let go of the palette before the
    // window deletes it.
    ~PaletteRig() { GlobalKeyRouter::instance().remove(routerToken); }

    QLineEdit *field() const { return palette->queryField(); }
    // The check for an empty list protects the index, as a search without results leaves no row to
    // select.
    QString selectedId() const
    {
        const auto flat = palette->model().flat();
        return flat.isEmpty() ? QString() : flat[palette->selected()].id;
    }
    // The centre of a row in list coordinates.
    QPoint rowCentre(int position) const { return palette->rowRect(position).center(); }
    void press(Qt::Key key) { QTest::keyClick(field(), key); }
    // Sends the move straight to the list, so the result does not depend on where the real mouse
    // pointer is.
    void hoverRow(int position)
    {
        const QPoint at = rowCentre(position);
        QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(palette->listWidget()->mapToGlobal(at)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(palette->listWidget(), &move);
    }
};

// n counts the own chat, so 80 gives 79 peers. Odd peers have a last message and even ones have
// none, which mixes rows with and without a preview.
QList<ChatSession> manyConversations(int n)
{
    QList<ChatSession> out{conv(kOwn, {}, 0, QStringLiteral("note to self"))};
    for (int i = 1; i < n; ++i)
        out << conv(QStringLiteral("peer%1@example.org").arg(i), QStringLiteral("Peer %1").arg(i), 0,
                    i % 2 ? QStringLiteral("Last words of %1").arg(i) : QString());
    return out;
}

} // namespace

TEST_F(PaletteScreens, KeysMoveWithoutWrapEnterOpensEscapeCloses)
{
    PaletteRig rig(rosterFixture());
    const auto flat = rig.palette->model().flat();
    ASSERT_GT(flat.size(), 3);
    EXPECT_EQ(rig.palette->selected(), 0) << "opening selects the first item";
    rig.press(Qt::Key_Up);
    EXPECT_EQ(rig.palette->selected(), 0) << "no wrap at the top";
    rig.press(Qt::Key_Down);
    rig.press(Qt::Key_Down);
    EXPECT_EQ(rig.palette->selected(), 2);
    EXPECT_TRUE(rig.field()->text().isEmpty()) << "arrows never reach the field";
    // More presses than there are rows, so the selection reaches the end and is pushed against it
    // several times.
    for (int i = 0; i < flat.size() + 3; ++i)
        rig.press(Qt::Key_Down);
    EXPECT_EQ(rig.palette->selected(), flat.size() - 1) << "no wrap at the bottom";
    // A held arrow moves once: repeats are not key-downs.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier, QString(), true);
    // The last argument above marks the event as auto-repeat. If it counted, the real key press
    // after it would end at size - 3 and not size - 2.
    QApplication::sendEvent(rig.field(), &repeat);
    rig.press(Qt::Key_Up);
    EXPECT_EQ(rig.palette->selected(), flat.size() - 2);

    rig.press(Qt::Key_Return);
    EXPECT_EQ(rig.activated, QStringList{flat[flat.size() - 2].id});
    // The keypad sends Key_Enter, a different key from Key_Return, so it needs its own check.
    QTest::keyClick(rig.field(), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(rig.activated.size(), 2) << "keypad Enter opens too";

    // Typing resets the selection; Tab and letters go to the field.
    QTest::keyClicks(rig.field(), "bor");
    EXPECT_EQ(rig.field()->text(), QStringLiteral("bor"));
    EXPECT_EQ(rig.palette->selected(), 0);
    EXPECT_EQ(rig.selectedId(), QStringLiteral("c:boris@example.org"));
    rig.press(Qt::Key_Return);
    EXPECT_EQ(rig.activated.last(), QStringLiteral("c:boris@example.org"));

    // Enter with nothing listed does nothing.
    rig.field()->setText(QStringLiteral("zzzz-nothing"));
    EXPECT_TRUE(rig.palette->model().flat().isEmpty());
    rig.press(Qt::Key_Return);
    // Still Return, keypad Enter and Boris; the empty list added nothing.
    EXPECT_EQ(rig.activated.size(), 3);

    EXPECT_EQ(rig.closes, 0);
    rig.press(Qt::Key_Escape);
    EXPECT_EQ(rig.closes, 1);
}

TEST_F(PaletteScreens, MouseHoverSelectsClickOpensScrimCloses)
{
    PaletteRig rig(rosterFixture());
    const auto flat = rig.palette->model().flat();
    rig.press(Qt::Key_Down);
    ASSERT_TRUE(rig.palette->keyboardNav());
    // Moving the mouse over a row selects it and ends keyboard mode, and the next arrow key goes
    // on from that row: 4 becomes 5.
    rig.hoverRow(4);
    EXPECT_EQ(rig.palette->selected(), 4);
    EXPECT_FALSE(rig.palette->keyboardNav()) << "the mouse stops keyboard scrolling";
    rig.press(Qt::Key_Return);
    EXPECT_EQ(rig.activated, QStringList{flat[4].id}) << "Enter opens the row under the mouse";
    rig.press(Qt::Key_Down);
    EXPECT_EQ(rig.palette->selected(), 5);
    EXPECT_TRUE(rig.palette->keyboardNav());

    QTest::mouseClick(rig.palette->listWidget(), Qt::LeftButton, {}, rig.rowCentre(1));
    EXPECT_EQ(rig.activated.last(), flat[1].id);
    EXPECT_EQ(rig.closes, 0);
    // Group heads are not rows.
    QTest::mouseClick(rig.palette->listWidget(), Qt::LeftButton, {}, QPoint(40, 12));
    EXPECT_EQ(rig.activated.size(), 2);

    const QRect card = rig.palette->card()->geometry();
    // Five pixels left of the card, or x = 2 when the card is too close to the edge, and below its
    // bottom: a point on the palette but off the card.
    QTest::mouseClick(rig.palette, Qt::LeftButton, {}, QPoint(card.left() - 5 > 0 ? card.left() - 5 : 2, card.bottom() + 10));
    EXPECT_EQ(rig.closes, 1) << "a click on the scrim closes";
    QTest::mouseClick(rig.palette, Qt::LeftButton, {}, card.topLeft() + QPoint(20, card.height() - 10));
    EXPECT_EQ(rig.closes, 1) << "a click on the card does not";
}

TEST_F(PaletteScreens, CardGeometryFollowsTheWindow)
{
    // Height in card stays 0 and is not compared; maxHeight holds the expected value instead.
    struct Case {
        QSize window;
        QRect card; // expected x, top, width; height checked against its limit
        int maxHeight;
    };
    // The width is 560, or the window less 16 on each side: 400 - 32 = 368. The top is 12 % of the
    // window height rounded down, 76 for 640. The height is 72 % up to 520: 460 for 640, 520 for
    // 800 (576 is over the limit) and 216 for 300.
    const Case cases[] = {
        {{900, 640}, {170, 76, 560, 0}, std::min(int(640 * 0.72), 520)},
        {{400, 800}, {16, 96, 368, 0}, 520},
        {{1200, 300}, {320, 36, 560, 0}, std::min({int(300 * 0.72), 520, 300 - 36 - 16})},
    };
    for (const Case &c : cases) {
        PaletteRig rig(manyConversations(60), false, c.window);
        const QRect card = rig.palette->card()->geometry();
        EXPECT_EQ(card.x(), c.card.x()) << c.window.width();
        EXPECT_EQ(card.y(), c.card.y()) << c.window.width();
        EXPECT_EQ(card.width(), c.card.width()) << c.window.width();
        EXPECT_EQ(card.height(), c.maxHeight) << "a long list fills the card up to its limit";
        // Even in the window 300 high the list keeps at least 72 pixels under the search field.
        EXPECT_GE(rig.palette->scrollArea()->height(), 72);
    }
}

// The text is in a stored message and in no name or preview, so Carol can be listed through the
// body search alone.
TEST_F(PaletteScreens, BodySearchOnARealStoreAfterTheTypingBurst)
{
    QTemporaryDir dir;
    auto opened = runTask(ChatDatabase::open(dir.path(), QStringLiteral("palette")));
    // Checks first that the task gave a result, then that the result holds a database.
    ASSERT_TRUE(opened && *opened);
    std::unique_ptr<ChatDatabase> db = std::move(*opened);
    ChatMessage m;
    m.chatJid = QStringLiteral("carol@example.org");
    m.fromJid = m.chatJid;
    m.toJid = kOwn;
    m.localId = QStringLiteral("00000000-0000-4000-8000-000000000001");
    m.body = QStringLiteral("meet at the Railway station");
    m.timestamp = 1'700'000'000'000;
    ASSERT_TRUE(runTask(db->upsertMessage(m)));

    PaletteRig rig(rosterFixture());
    // Holds a reference to db, which is declared before the rig and so outlives it.
    rig.search = [&db](QString text) { return db->chatJidsMatchingQuery(std::move(text)); };
    // The keys are sent one after another without waiting in between, so the delayed search has
    // not run when the next two checks are made.
    QTest::keyClicks(rig.field(), "@rail");
    EXPECT_TRUE(rig.searched.isEmpty()) << "nothing searched during the burst";
    EXPECT_TRUE(rig.palette->model().flat().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !rig.palette->model().flat().isEmpty(); }, 2s));
    EXPECT_EQ(rig.searched, QStringList{"rail"}) << "one search per burst, on the text after the prefix";
    EXPECT_EQ(describe(rig.palette->model()), QStringLiteral("Messages: c:carol"));

    // A newer query keeps the old hits until its own result arrives; clearing drops them at once.
    QTest::keyClick(rig.field(), Qt::Key_X);
    // The query is now "@railx", which the store does not match. Carol stays in the hits until
    // that answer is in, so the list does not flicker between two results.
    EXPECT_EQ(rig.palette->bodyHits(), QSet<QString>{"carol@example.org"});
    ASSERT_TRUE(waitUntil([&] { return rig.palette->bodyHits().isEmpty(); }, 2s));
    rig.field()->setText(QStringLiteral("rail"));
    ASSERT_TRUE(waitUntil([&] { return !rig.palette->bodyHits().isEmpty(); }, 2s));
    rig.field()->clear();
    // Checked without waiting: an empty query drops the hits in the same call and brings the
    // default layout back.
    EXPECT_TRUE(rig.palette->bodyHits().isEmpty());
    EXPECT_TRUE(rig.palette->model().isDefault);
}

TEST_F(PaletteScreens, AChatWhoseHitsAreOlderThanTheFirstPageStillShows)
{
    QTemporaryDir dir;
    auto opened = runTask(ChatDatabase::open(dir.path(), QStringLiteral("palette")));
    ASSERT_TRUE(opened && *opened);
    std::unique_ptr<ChatDatabase> db = std::move(*opened);
    // carol said it once, long ago; dan said it more often than one page of hits since.
    QList<ChatMessage> rows;
    // Row 0 is Carol's and the other kChatMatchPage + 20 are Dan's, each a second newer than the
    // one before. The newest page of hits therefore holds Dan alone.
    for (int i = 0; i <= ChatDatabase::kChatMatchPage + 20; ++i) {
        ChatMessage m;
        const bool carol = i == 0;
        m.chatJid = carol ? QStringLiteral("carol@example.org") : QStringLiteral("dan@example.org");
        m.fromJid = m.chatJid;
        m.toJid = kOwn;
        // Many rows need ids of their own, so that none of them stands for a message already
        // stored.
        m.localId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m.body = QStringLiteral("the harbour ferry %1").arg(i);
        m.timestamp = 1'700'000'000'000 + i * 1000;
        rows << m;
    }
    for (const ChatMessage &m : rows)
        ASSERT_TRUE(runTask(db->upsertMessage(m)));

    PaletteRig rig(rosterFixture());
    rig.search = [&db](QString text) { return db->chatJidsMatchingQuery(std::move(text)); };
    // The second argument 0 asks for every chat, where the call above uses the default page.
    rig.searchAll = [&db](QString text) { return db->chatJidsMatchingQuery(std::move(text), 0); };
    QTest::keyClicks(rig.field(), "@harbour");
    // Dan may be listed first; the wait ends when the complete search has added Carol.
    ASSERT_TRUE(waitUntil([&] { return rig.palette->bodyHits().size() == 2; }, 3s))
        << "every chat that holds the text is listed in the end";
    EXPECT_EQ(rig.palette->bodyHits(), (QSet<QString>{"carol@example.org", "dan@example.org"}));
    // The complete search is a second call for the same text, but it is not recorded, so one entry
    // remains.
    EXPECT_EQ(rig.searched, QStringList{"harbour"});
}

TEST_F(PaletteScreens, ASlowEarlierSearchIsNeverApplied)
{
    PaletteRig rig(rosterFixture());
    // "sta" answers late with carol, "stat" at once with dan.
    rig.search = [](QString text) -> QCoro::Task<QSet<QString>> {
        if (text == QLatin1String("sta")) {
            co_await QCoro::sleepFor(300ms);
            co_return QSet<QString>{QStringLiteral("carol@example.org")};
        }
        co_return QSet<QString>{QStringLiteral("dan@example.org")};
    };
    QTest::keyClicks(rig.field(), "sta");
    // Wait until the slow search has really started; typing on at once would merge both queries
    // into one burst and leave no earlier answer to drop.
    ASSERT_TRUE(waitUntil([&] { return rig.searched.size() == 1; }, 2s));
    QTest::keyClick(rig.field(), Qt::Key_T);
    ASSERT_TRUE(waitUntil([&] { return !rig.palette->bodyHits().isEmpty(); }, 2s));
    EXPECT_EQ(rig.palette->bodyHits(), QSet<QString>{"dan@example.org"});
    // Longer than the 300 ms sleep, so the late answer does arrive while the test is watching.
    spinFor(400ms); // the slow answer arrives and is dropped
    EXPECT_EQ(rig.palette->bodyHits(), QSet<QString>{"dan@example.org"});
    EXPECT_EQ(describe(rig.palette->model()), QStringLiteral("Messages: c:dan"));

    // A failing search changes nothing.
    rig.search = [](QString) -> QCoro::Task<QSet<QString>> {
        // The co_return below is not reached, but it makes the lambda a coroutine: the exception
        // is kept in the task and comes out where the palette's search awaits it.
        throw std::runtime_error("store closed");
        co_return QSet<QString>{};
    };
    QTest::keyClick(rig.field(), Qt::Key_I);
    spinFor(200ms);
    // The query is now "stati", and its failure leaves the hits of "stat" in place.
    EXPECT_EQ(rig.palette->bodyHits(), QSet<QString>{"dan@example.org"});
}

TEST_F(PaletteScreens, ArrowDownScrollsTheRowIntoViewArrowUpNeverScrollsBack)
{
    PaletteRig rig(manyConversations(80));
    // Contacts mode lists all 79 peers, which is more than fits and gives the list something to
    // scroll.
    rig.field()->setText(QStringLiteral("@"));
    QScrollBar *bar = rig.palette->scrollArea()->verticalScrollBar();
    const int viewport = rig.palette->scrollArea()->viewport()->height();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    for (int i = 0; i < 30; ++i)
        rig.press(Qt::Key_Down);
    QApplication::processEvents();
    // Selection starts at 0, so thirty presses end on row 30.
    const QRect row = rig.palette->rowRect(30);
    EXPECT_GT(bar->value(), 0);
    // QRect::bottom() is the last row of pixels inside, hence the + 1. For example, a row with
    // bottom 1043 in a view 400 high gives 1044 - 400 = 644, the smallest scroll that shows the
    // whole row.
    EXPECT_EQ(bar->value(), row.bottom() + 1 - viewport) << "the row's bottom meets the list's bottom";
    const int scrolled = bar->value();
    for (int i = 0; i < 25; ++i)
        rig.press(Qt::Key_Up);
    QApplication::processEvents();
    EXPECT_EQ(rig.palette->selected(), 5);
    // Row 5 may now be above the visible part; the position must stay exactly where the way down
    // left it.
    EXPECT_EQ(bar->value(), scrolled) << "going up past the top does not scroll";
}

// Own messages get "You: " in front and forwarded ones an arrow. A message that is both shows the
// arrow alone, and tags are removed in either case.
TEST_F(PaletteScreens, PreviewsAreTheRostersLastMessageLines)
{
    QList<ChatSession> list{conv(kOwn, {})};
    ChatSession mine = conv(QStringLiteral("anna@example.org"), QStringLiteral("Anna"), 0, QStringLiteral("on my way"));
    mine.lastMessageFromMe = true;
    ChatSession fwd = conv(QStringLiteral("dev@conference.example.org"), QStringLiteral("Dev"), 0, QStringLiteral("<b>log</b>"));
    fwd.lastMessageForwarded = true;
    fwd.lastMessageFromMe = true;
    list << mine << fwd;
    PaletteRig rig(list);
    QStringList bodies;
    // Views and actions have no chat behind them and are skipped, which leaves people and rooms in
    // catalog order.
    for (const auto &item : rig.palette->model().flat())
        if (item.kind != CmdkKind::view && item.kind != CmdkKind::action)
            bodies << item.title + QStringLiteral(": ") + item.body;
    EXPECT_EQ(bodies, (QStringList{"Saved messages: ", "Anna: You: on my way", "Dev: ↪ log"}));
}

// The shell starts its controller once, also when the call log is attached afterwards: a notification tap is
// handled once, with one administrator check.
TEST(ShellStart, AttachingTheCallLogDoesNotStartTheShellAgain)
{
    VomoThemeController theme(VomoThemeMode::Light);
    FakeChatSource chat;
    QTemporaryDir dir;
    chat.setSessions({conv(kOwn, {})}, kOwn);
    AdaptiveChatShellArgs args;
    args.dataDir = dir.path();
    args.onToggleTheme = [] {};
    ShellHooks hooks;
    hooks.defaultDomain = QStringLiteral("example.org");
    // Shared with each admin object the hook makes, so the test can read the count although the
    // shell owns those objects.
    auto answers = std::make_shared<FakeAdminAnswers>();
    hooks.makeAdmin = [answers]() -> std::unique_ptr<ShellAdmin> { return std::make_unique<FakeShellAdmin>(answers); };
    AdaptiveChatShell shell(&chat, args, hooks);
    CallCubit calls;
    // Attached after construction: if this started the controller again, the signal below would be
    // handled twice.
    shell.attachCallLog(&calls);
    theme.attach(&shell);
    shell.resize(1100, 700);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
    ASSERT_TRUE(waitUntil([&] { return shell.controller()->isAdmin(); }, 2s));
    spinFor(50ms);
    // Start-up makes checks of its own, so the count is taken after it and only the difference is
    // compared.
    const int pings = answers->pings;
    openInviteRequestsSignal().raise();
    spinFor(50ms);
    EXPECT_EQ(shell.controller()->view(), VomoShellView::settings);
    EXPECT_EQ(answers->pings - pings, 1) << "one tap, one administrator check";
}

// What a shell of one conversation is made from.
struct ShellStartRig {
    // The members below are initialised before this body runs, so the folder already exists when
    // its path is read.
    ShellStartRig()
    {
        chat.setSessions({conv(kOwn, {})}, kOwn);
        args.dataDir = dir.path();
        hooks.defaultDomain = QStringLiteral("example.org");
    }
    VomoThemeController theme{VomoThemeMode::Light};
    FakeChatSource chat;
    QTemporaryDir dir;
    AdaptiveChatShellArgs args;
    ShellHooks hooks;
};

// A shell given the size it is shown at is built in that layout from the start: a wide window never makes the
// single-pane stack, a narrow one makes it at once.
TEST(ShellStart, IsBuiltForTheSizeItIsShownAt)
{
    ShellStartRig rig;
    struct Case {
        QSize size;
        bool singlePane;
    };
    // One window on each side of the width where the layout changes. Neither shell is shown or
    // resized, so the layout has to come from the size given to the constructor.
    for (const Case &c : {Case{QSize(1280, 800), false}, Case{QSize(520, 800), true}}) {
        AdaptiveChatShell shell(&rig.chat, rig.args, rig.hooks, {}, nullptr, c.size);
        EXPECT_EQ(shell.size(), c.size);
        // phoneChatStack() is null until the single-pane layout has been built, so it shows
        // whether that layout was ever made.
        EXPECT_EQ(shell.phoneChatStack() != nullptr, c.singlePane) << c.size.width();
        EXPECT_EQ(shell.controller()->layout() == ShellLayout::wide, !c.singlePane) << c.size.width();
    }
}

// A shell made in steps lays nothing out before its last step, makes its main pane in the step before it, and
// ends in the layout of the size it has then, also when the window was resized while it was made.
TEST(ShellStart, MadeInStepsEndsInTheLayoutOfItsLastSize)
{
    ShellStartRig rig;
    struct Case {
        std::optional<QSize> resizedTo;
        bool singlePane;
    };
    // Both shells begin at 520 wide. The first stays there and ends in single pane; the second
    // grows to 1280 between the steps and has to end wide.
    for (const Case &c : {Case{std::nullopt, true}, Case{QSize(1280, 800), false}}) {
        AdaptiveChatShell shell(&rig.chat, rig.args, rig.hooks, {}, nullptr, QSize(520, 800),
                                AdaptiveChatShell::InSteps{});
        EXPECT_EQ(shell.mainPane(), nullptr);
        EXPECT_EQ(shell.phoneChatStack(), nullptr);
        // False means that steps remain. This one makes the main pane and still leaves the layout
        // open, which is why a resize can follow it.
        EXPECT_FALSE(shell.buildStep());
        EXPECT_NE(shell.mainPane(), nullptr);
        EXPECT_EQ(shell.phoneChatStack(), nullptr);
        if (c.resizedTo)
            shell.resize(*c.resizedTo);
        EXPECT_TRUE(shell.buildStep());
        // Calling again after the last step is allowed and still answers true.
        EXPECT_TRUE(shell.buildStep());
        EXPECT_EQ(shell.phoneChatStack() != nullptr, c.singlePane);
        EXPECT_EQ(shell.controller()->layout() == ShellLayout::wide, !c.singlePane);
        // The shell is not shown, so isVisible() would be false in both cases. isVisibleTo() tells
        // whether the rail would appear if the shell did.
        EXPECT_EQ(shell.inlineRail()->isVisibleTo(&shell), !c.singlePane);
    }
}

// The caller drops the returned task; QCoro starts a coroutine at once and lets it run on without
// it. done has to stay valid until the viewer has closed.
QCoro::Task<> showViewer(QWidget *context, bool *done)
{
    // The file does not exist, which does not matter here: the viewer has to open and take keys,
    // not show a picture. The list is a local of the coroutine and so lives through the wait.
    QStringList urls{QStringLiteral("/nonexistent/picture.png")};
    co_await VomoMediaLightbox::show(context, urls, 0, QList<MediaKeyNonce>(), QList<std::optional<QString>>(),
                                     std::nullopt, AppLocalizations::of(), MediaLightboxActions());
    *done = true;
}

// Escape in the picture viewer or in a menu over the shell closes that, never the chat behind it; the next Escape,
// with nothing else open, closes the chat.
TEST(ShellEscape, ViewerAndMenusTakeEscapeBeforeTheShell)
{
    VomoMotion::setReduced(true);
    VomoThemeController theme(VomoThemeMode::Light);
    FakeChatSource chat;
    QTemporaryDir dir;
    const QString anna = QStringLiteral("anna@example.org");
    chat.setSessions({conv(kOwn, {}), conv(anna, QStringLiteral("Anna"))}, kOwn);
    AdaptiveChatShellArgs args;
    args.dataDir = dir.path();
    args.onToggleTheme = [] {};
    ShellHooks hooks;
    hooks.defaultDomain = QStringLiteral("example.org");
    AdaptiveChatShell shell(&chat, args, hooks);
    theme.attach(&shell);
    shell.resize(1100, 700);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
    shell.activateWindow();
    chat.setActive(anna);
    spinFor(50ms);

    // The viewer.
    bool viewerDone = false;
    showViewer(&shell, &viewerDone);
    VomoMediaLightbox *viewer = nullptr;
    // Looks the viewer up again on each try, since it may not exist yet, and waits until it is
    // visible so that the key meets a finished window.
    ASSERT_TRUE(waitUntil([&] { return (viewer = shell.findChild<VomoMediaLightbox *>()) && viewer->isVisible(); }, 2s));
    QTest::keyClick(viewer, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return viewerDone; }, 2s)) << "the viewer stays open";
    EXPECT_EQ(chat.state()->activeChatJid, std::optional<QString>(anna)) << "Escape in the viewer closed the chat";

    // A context menu.
    QMenu menu(&shell);
    menu.addAction(QStringLiteral("Copy"));
    // popup() returns at once, where exec() would block here until the menu closed and the test
    // could not send the key.
    menu.popup(shell.mapToGlobal(QPoint(500, 300)));
    // While a menu is the active popup it receives the keys, and that is the state the Escape has
    // to be tested in.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() == &menu; }, 2s));
    QTest::keyClick(&menu, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !menu.isVisible(); }, 2s)) << "the menu stays open";
    EXPECT_EQ(chat.state()->activeChatJid, std::optional<QString>(anna)) << "Escape in the menu closed the chat";

    // Nothing else open: Escape closes the chat.
    spinFor(20ms);
    // The same key, now sent to the shell with viewer and menu gone, shows that the two checks
    // above did not pass merely because Escape does nothing.
    QTest::keyClick(&shell, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !chat.state()->activeChatJid; }, 2s));
}

TEST(PaletteInShell, CtrlKTypeEnterOpensTheChatAndEscapeOnlyClosesThePalette)
{
    VomoMotion::setReduced(true);
    VomoThemeController theme(VomoThemeMode::Light);
    FakeChatSource chat;
    QTemporaryDir dir;
    auto anna = conv(QStringLiteral("anna@example.org"), QStringLiteral("Anna Kovalenko"), 2);
    auto boris = conv(QStringLiteral("boris@example.org"), QStringLiteral("Boris"));
    auto carol = conv(QStringLiteral("carol@example.org"), QStringLiteral("Carol"));
    chat.setSessions({conv(kOwn, {}), anna, boris, carol}, kOwn);
    AdaptiveChatShellArgs args;
    args.dataDir = dir.path();
    args.onToggleTheme = [] {};
    ShellHooks hooks;
    hooks.defaultDomain = QStringLiteral("example.org");
    AdaptiveChatShell shell(&chat, args, hooks);
    theme.attach(&shell);
    shell.resize(1100, 700);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
    shell.activateWindow();
    spinFor(50ms);

    QTest::keyClick(&shell, Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(shell.palette());
    // The field takes focus a little after the palette appears, so typing waits for it.
    ASSERT_TRUE(waitUntil([&] { return shell.palette()->queryField()->hasFocus(); }, 2s));
    QTest::keyClicks(shell.palette()->queryField(), "bor");
    QTest::keyClick(shell.palette()->queryField(), Qt::Key_Return);
    EXPECT_FALSE(shell.controller()->paletteOpen()) << "the shell closes the palette before it acts";
    EXPECT_EQ(chat.state()->activeChatJid, std::optional<QString>(QStringLiteral("boris@example.org")));

    // Reopened: empty query, first item selected; Escape closes it and leaves the open chat alone.
    QTest::keyClick(&shell, Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(shell.palette());
    EXPECT_TRUE(shell.palette()->queryField()->text().isEmpty());
    EXPECT_EQ(shell.palette()->selected(), 0);
    // Anna has two unread messages and leads the attention group, although Boris is now the open
    // chat.
    EXPECT_EQ(shell.palette()->model().flat().first().id, QStringLiteral("c:anna@example.org"));
    QApplication::processEvents();
    EXPECT_FALSE(saveScreenshot(&shell, QStringLiteral("palette_over_shell")).isEmpty());
    QTest::keyClick(&shell, Qt::Key_Escape);
    EXPECT_FALSE(shell.controller()->paletteOpen());
    EXPECT_EQ(chat.state()->activeChatJid, std::optional<QString>(QStringLiteral("boris@example.org")));

    // New unread counts show at once while the palette is open.
    QTest::keyClick(&shell, Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(shell.palette());
    // Changes the local copy only; the shell sees the new count when the list is set again.
    carol.unreadCount = 4;
    chat.setSessions({conv(kOwn, {}), anna, boris, carol}, kOwn);
    // The palette is asked for again on each try, because the shell owns it. Anna is in the first
    // group already, so two items mean that Carol has joined her.
    ASSERT_TRUE(waitUntil([&] { return shell.palette() && shell.palette()->model().groups[0].items.size() == 2; }, 2s));
    const CommandPaletteModel m = shell.palette()->model();
    ASSERT_FALSE(m.groups.isEmpty());
    EXPECT_EQ(m.groups[0].title, QStringLiteral("Needs attention"));
    QStringList ids;
    for (const auto &item : m.groups[0].items)
        ids << item.id;
    // Sorted first, because the order inside the group is not what is tested here.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"c:anna@example.org", "c:carol@example.org"}));
    VomoMotion::setReduced(false);
}

// As with the notification cards, true selects the dark theme.
class PaletteShots : public ::testing::TestWithParam<bool> {};

TEST_P(PaletteShots, DefaultLayoutAndContactsQuery)
{
    VomoMotion::setReduced(true);
    QApplication::setCursorFlashTime(0);
    // Own chat and u1 to u3, then everything from Anna on. Leaving out u4 to u7 makes the list
    // short enough to show several groups in one picture.
    QList<ChatSession> list = rosterFixture().mid(0, 4);
    list << rosterFixture().mid(8);
    PaletteRig rig(list, GetParam(), {900, 640});
    const QString theme = GetParam() ? QStringLiteral("dark") : QStringLiteral("light");
    const QString refs = QStringLiteral(OSTREL_SOURCE_DIR "/tests/shell/references");
    // Puts the highlight on the second row, so the picture shows a selection made by key.
    rig.press(Qt::Key_Down);
    QApplication::processEvents();
    checkReferenceShot(&rig.window, QStringLiteral("palette_default_") + theme, refs);
    QTest::keyClicks(rig.field(), "@a");
    QApplication::processEvents();
    // The rig has no search function here, so a body search cannot change the list while the
    // picture is taken.
    checkReferenceShot(&rig.window, QStringLiteral("palette_contacts_") + theme, refs);
    VomoMotion::setReduced(false);
}

INSTANTIATE_TEST_SUITE_P(Themes, PaletteShots, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "dark" : "light"; });

TEST(PaletteInShell, ClosingHandsTheKeyboardFocusBackToWhereItWas)
{
    VomoMotion::setReduced(true);
    VomoThemeController theme(VomoThemeMode::Light);
    FakeChatSource chat;
    QTemporaryDir dir;
    chat.setSessions({conv(kOwn, {}), conv(QStringLiteral("anna@example.org"), QStringLiteral("Anna"), 2)}, kOwn);
    AdaptiveChatShellArgs args;
    args.dataDir = dir.path();
    args.onToggleTheme = [] {};
    ShellHooks hooks;
    hooks.defaultDomain = QStringLiteral("example.org");
    AdaptiveChatShell shell(&chat, args, hooks);
    theme.attach(&shell);
    shell.resize(1100, 700);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
    shell.activateWindow();
    // Qt reports a focus widget only for the active window, so the checks below would fail in one
    // that is merely visible.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&shell));
    // A text field of the window holds the focus when the palette opens.
    auto *search = new QLineEdit(&shell);
    search->setGeometry(10, 10, 200, 30);
    search->show();
    search->setFocus();
    ASSERT_TRUE(waitUntil([&] { return search->hasFocus(); }, 2s));

    // Escape, and Ctrl+K again, both close it, also before its field took the focus; the keys go on where they
    // went before.
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        bool fieldFocused;
    };
    // In the third case the palette closes before its field had the focus. The focus must still
    // end in the search field and not be lost with the palette.
    for (const Case &c : {Case{Qt::Key_Escape, Qt::NoModifier, true}, Case{Qt::Key_K, Qt::ControlModifier, true},
                          Case{Qt::Key_Escape, Qt::NoModifier, false}}) {
        // Sent to whatever holds the focus, as a real key press would be, so the router has to
        // take it from a text field.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_K, Qt::ControlModifier);
        ASSERT_TRUE(shell.palette());
        // A QPointer turns null when the palette is deleted, so the loop below can wait for that
        // without touching a dead object.
        QPointer<VomoCommandPalette> open = shell.palette();
        if (c.fieldFocused) {
            ASSERT_TRUE(waitUntil([&] { return open->queryField()->hasFocus(); }, 2s));
        }
        QTest::keyClick(QApplication::focusWidget(), c.key, c.mods);
        // Until the palette is gone, in a real event loop.
        for (int i = 0; i < 200 && open; ++i)
            QTest::qWait(10);
        ASSERT_TRUE(open.isNull());
        ASSERT_FALSE(shell.controller()->paletteOpen());
        EXPECT_EQ(QApplication::focusWidget(), search)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "no widget");
        // Typing shows that the keys really arrive, beyond what focusWidget() reports. The field
        // is emptied afterwards so the next case starts alike.
        QTest::keyClicks(QApplication::focusWidget(), "an");
        EXPECT_EQ(search->text(), QStringLiteral("an"));
        search->clear();
    }
    VomoMotion::setReduced(false);
}
