// The roster as a person sees it, in both themes: the 30-conversation fixture, every row state, the action
// menu and the workspace list beside its detail pane.
#include "roster_fixture.h"

#include "data/workspace/demo_workspace_repository.h"
#include "l10n/app_localizations.h"
#include "presentation/roster/vomo_context_menu.h"
#include "presentation/roster/vomo_conv_row.h"
#include "presentation/roster/vomo_roster_filter.h"
#include "presentation/roster/vomo_roster_footer.h"
#include "presentation/roster/vomo_roster_panel.h"
#include "presentation/roster/vomo_roster_tree.h"
#include "presentation/roster/vomo_status_popups.h"
#include "presentation/roster/vomo_workspace_detail.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "support/coro_helpers.h"
#include "support/reference_shot.h"
#include "support/screenshot.h"

#include <QApplication>
#include <QPainter>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using test::fixtureTime;
using test::kOwnJid;
using test::makeSession;

// A pointer resting on a point of the widget (an off-screen window gets no cursor moves of its own).
void hover(QWidget *widget, const QPoint &pos)
{
    // No button is down, so QApplication passes the move on only if the widget has mouse tracking.
    // The call returns after the widget has handled the event, but the repaint is only queued:
    // callers run processEvents before taking a shot.
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), widget->mapToGlobal(QPointF(pos)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &move);
}

QString referenceDir()
{
    // OSTREL_SOURCE_DIR must point at the source tree. If it is unset the variable reads as empty,
    // and the path starts at the file system root.
    return qEnvironmentVariable("OSTREL_SOURCE_DIR") + QStringLiteral("/tests/roster/references");
}

// The parameter is true for the dark theme and false for the light one. The theme is declared
// before the window, so the window and the widgets parented to it are destroyed first, while the
// theme still exists.
class RosterScreens : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Set before the test body runs, so fixture times are built and formatted in the same zone
        // and the clock texts match the reference images on every machine.
        qputenv("TZ", "Europe/Kyiv");
        // Has to come before setMode, so that the change of theme takes no time and no shot
        // catches colours between two themes.
        theme.setSwitchDuration(0);
        theme.setMode(GetParam() ? VomoThemeMode::Dark : VomoThemeMode::Light);
        theme.attach(&window);
        // Needed before show(): the window is then laid out and painted as usual but does not
        // appear on the desktop.
        window.setAttribute(Qt::WA_DontShowOnScreen);
    }
    QString name(const char *base) const
    {
        // Keeps a separate image for each theme, for example roster_thirty_dark and
        // roster_thirty_light.
        return QString::fromLatin1(base) + (GetParam() ? QStringLiteral("_dark") : QStringLiteral("_light"));
    }
    // Common panel inputs. The empty query filters nothing out and only puts the sessions in
    // roster order; bob is the open conversation, and the callbacks do nothing.
    RosterPanelInputs inputsFor(const QList<ChatSession> &sessions)
    {
        RosterPanelInputs in;
        in.sessions = filterRosterSessions(sessions, QString(), kOwnJid);
        in.ownJid = kOwnJid;
        in.activeJid = QStringLiteral("bob@example.org");
        in.onNewChat = [] {};
        in.onOpenPalette = [] {};
        in.onToggleTheme = [] {};
        in.isDark = GetParam();
        return in;
    }
    VomoThemeController theme{VomoThemeMode::Light};
    QWidget window;
};

TEST_P(RosterScreens, ThirtyConversations)
{
    window.resize(281, 860);
    auto *panel = new VomoRosterPanel(&window);
    panel->setGeometry(0, 0, 281, 860);
    auto state = std::make_shared<ChatState>();
    state->ownJid = kOwnJid;
    auto presence = std::make_shared<StoredPresence>();
    presence->standardId = QStringLiteral("online");
    state->ownPresence = presence;
    panel->setChatState(state);
    auto in = inputsFor(test::thirtyConversations());
    in.treeCollapse = QHash<QString, bool>{{QStringLiteral("unread"), false}, {QStringLiteral("friends"), false},
                                           {QStringLiteral("groups"), true}};
    panel->setInputs(in);
    window.show();
    // Runs the pending layout and paint events, so that the row positions asked for next are
    // final.
    QCoreApplication::processEvents();
    // The hover state of the second friend, as a pointer resting on it.
    const auto hovered = panel->tree()->rowRect(panel->tree()->groups().at(1).sessions.at(2).remoteJid);
    ASSERT_TRUE(hovered);
    // Group 1 is friends, because the unread group before it is not empty. Its row 0 is the own
    // conversation and row 1 Xavier, online at 18:13, so row 2 is Mallory, online at 18:03. A
    // change to the fixture's times or presence moves the hover to another row and changes the
    // image.
    hover(panel->tree(), hovered->center());
    QCoreApplication::processEvents();
    test::checkReferenceShot(&window, name("roster_thirty"), referenceDir());

    // Groups opened: all three share the height.
    in.treeCollapse = QHash<QString, bool>{{QStringLiteral("groups"), false}};
    // The new map names only groups; unread and friends are absent and stay open by default.
    panel->setInputs(in);
    QCoreApplication::processEvents();
    test::checkReferenceShot(&window, name("roster_thirty_open"), referenceDir());
}

TEST_P(RosterScreens, EveryRowState)
{
    QList<ChatSession> rows;
    auto own = makeSession({kOwnJid, std::nullopt, 0, true});
    rows << own;
    auto room = makeSession({QStringLiteral("team@conference.example.org"), QStringLiteral("Team"), 0, false,
                             QStringLiteral("Deploy at five"), fixtureTime(11, 15)});
    // A message of the user's own in a room, so the row shows the "You: " prefix.
    room.lastMessageFromMe = true;
    rows << room;
    auto online = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob Builder"), 0, true});
    online.standardId = QStringLiteral("away");
    rows << online;
    // Offline and without a message or time, so the status text stands in for the preview.
    rows << makeSession({QStringLiteral("carol@example.org"), QStringLiteral("Carol"), 0, false});
    auto typing = makeSession({QStringLiteral("dmytro@example.org"), QStringLiteral("Дмитро"), 0, true,
                               QStringLiteral("ok"), fixtureTime(9, 5)});
    typing.chatState = QStringLiteral("composing");
    rows << typing;
    auto forwarded = makeSession({QStringLiteral("eve@example.org"), QStringLiteral("😀 Eve"), 0, true,
                                  QStringLiteral("Release notes for the week"), fixtureTime(10, 30)});
    forwarded.lastMessageFromMe = true;
    forwarded.lastMessageForwarded = true;
    rows << forwarded;
    auto chips = makeSession({QStringLiteral("frank@example.org"), QStringLiteral("Frank"), 0, false,
                              QStringLiteral("Photo"), fixtureTime(0, 7)});
    // The plus signs bind tighter than <<, so each pass appends one complete entry of emoji, NUL
    // and count.
    for (const char *e : {"👍", "❤", "😂", "🔥", "🎉"})
        chips.lastMessageReactions << QString::fromUtf8(e) + QChar(0) + QStringLiteral("2");
    rows << chips;
    // A long name, a four-digit count, a long message and a time in one row, so the texts have to
    // give way to the fixed parts.
    rows << makeSession({QStringLiteral("zoe@example.org"), QStringLiteral("Zoe Longname-Withatailthatgoeson"), 1234,
                         true, QStringLiteral("Did you see the message I sent you yesterday evening?"),
                         fixtureTime(8, 1)});

    window.resize(281, 520);
    auto *tree = new VomoRosterTree(&window);
    tree->setGeometry(0, 0, 281, 520);
    // Marks Dmytro's row as the open conversation; bob's gets the hover below, so both highlights
    // appear in one image.
    tree->setChatContext(kOwnJid, QStringLiteral("dmytro@example.org"), 0, std::nullopt);
    tree->setSessions(filterRosterSessions(rows, QString(), kOwnJid));
    // The team room has nothing unread and lands in groups, which is collapsed by default. Without
    // this its row would be missing from the image.
    tree->setCollapse({{QStringLiteral("groups"), false}});
    // The tree stands here without its panel, so the window has to supply the sidebar gradient. A
    // style sheet would take precedence over the palette, so it is cleared before the palette is
    // set.
    window.setStyleSheet(QString());
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setBrush(QPalette::Window, QBrush(theme.vomo()->gradSidebar()));
    window.setPalette(pal);
    window.show();
    QCoreApplication::processEvents();
    const auto hovered = tree->rowRect(QStringLiteral("bob@example.org"));
    ASSERT_TRUE(hovered);
    hover(tree, hovered->center());
    QCoreApplication::processEvents();
    test::checkReferenceShot(&window, name("roster_row_states"), referenceDir());
}

TEST_P(RosterScreens, ActionMenuArmed)
{
    window.resize(360, 200);
    auto *anchor = new QWidget(&window);
    anchor->setGeometry(0, 0, 360, 200);
    window.show();
    // The factory receives the popup's close function and hands it to the menu as onClose. The
    // QPointer turns null by itself if the popup is deleted.
    QPointer<VomoLinkedPopup> popup = showVomoLinkedPopup(
        anchor,
        [](std::function<void()> close) -> QWidget * {
            VomoChatActionMenu::Options o;
            o.showCall = true;
            o.onCall = [] {};
            o.showVerify = true;
            o.onVerify = [] {};
            o.onDelete = [] {};
            o.onClose = close;
            return new VomoChatActionMenu(o);
        },
        QPoint(40, 30), {});
    // The cast gives null when the content is another widget, and the assert then stops the test
    // before deleteRow() is called on it.
    auto *menu = qobject_cast<VomoChatActionMenu *>(popup->content());
    ASSERT_NE(menu, nullptr);
    // One click on the delete row; the shot shows the menu in the state this click leaves it in.
    QTest::mouseClick(menu->deleteRow(), Qt::LeftButton);
    QCoreApplication::processEvents();
    test::checkReferenceShot(&window, name("roster_action_menu"), referenceDir());
    // The open popup is tracked outside this test, as the call without arguments shows, so it is
    // closed here while its anchor still exists.
    dismissActiveLinkedPopup();
}

TEST_P(RosterScreens, WorkspaceListAndDetail)
{
    DemoWorkspaceRepository repo(QStringLiteral("example.org"));
    // The list takes 281 px and the detail pane the remaining 560, side by side without overlap.
    window.resize(281 + 560, 640);
    auto *panel = new VomoRosterPanel(&window);
    panel->setGeometry(0, 0, 281, 640);
    RosterPanelInputs in;
    in.view = VomoShellView::contacts;
    in.workspace = &repo;
    in.showDemoContent = true;
    // The same id is looked up for the detail pane below, so the highlighted row and the open item
    // agree.
    in.selectedWorkspaceId = QStringLiteral("c-6");
    in.onSelectWorkspace = [](const QString &) {};
    in.onToggleTreeGroup = [](const QString &) {};
    in.onOpenPalette = [] {};
    in.isDark = GetParam();
    panel->setInputs(in);
    auto *detail = new VomoWorkspaceDetail(&window);
    detail->setGeometry(281, 0, 560, 640);
    WorkspaceDetailInputs d;
    d.kind = WorkspaceKind::contacts;
    d.item = repo.item(WorkspaceKind::contacts, QStringLiteral("c-6"));
    d.onClose = [] {};
    d.onMessage = [] {};
    detail->setWorkspaceInputs(d);
    window.show();
    QCoreApplication::processEvents();
    test::checkReferenceShot(&window, name("workspace_contacts"), referenceDir());

    // Rooms with unread counts, and an agent mail with its tag.
    in.view = VomoShellView::rooms;
    // The inputs are changed in place and set again, which also checks that a live panel and pane
    // can switch to another kind. The room list and the mail are unrelated; they share a window to
    // save a shot.
    in.selectedWorkspaceId = QStringLiteral("room-1");
    panel->setInputs(in);
    d.kind = WorkspaceKind::agentmail;
    d.item = repo.item(WorkspaceKind::agentmail, QStringLiteral("agent-forward"));
    // A mail is answered through onReply, so the message callback from the contact must be
    // cleared; onClose stays as it was.
    d.onMessage = nullptr;
    d.onReply = [] {};
    detail->setWorkspaceInputs(d);
    QCoreApplication::processEvents();
    test::checkReferenceShot(&window, name("workspace_rooms_mail"), referenceDir());
}

// The standard list beside the extended-status editor, over the roster as the footer opens them: every status
// and x-status icon its own, the editor opaque with its outlined Cancel and "Reset X-status".
TEST_P(RosterScreens, StatusPopups)
{
    window.resize(760, 660);
    auto *panel = new VomoRosterPanel(&window);
    panel->setGeometry(0, 0, 281, 660);
    auto state = std::make_shared<ChatState>();
    state->ownJid = kOwnJid;
    panel->setChatState(state);
    panel->setInputs(inputsFor(test::thirtyConversations()));
    // The list covers x from 8 to 220 and the editor starts at 240, so neither hides the other.
    auto *list = new VomoStdStatusPopup(standardStatusById(QStringLiteral("away")), [](const StandardStatus &) {},
                                        [] {}, &window);
    list->setGeometry(8, 150, 212, 400);
    // The width is worked out for a window of 520, not for the real 760, and comes to 496. From x
    // = 240 the editor then ends at 736 and fits.
    const qreal width = vomoXStatusPopupWidth(QSizeF(520, 660), 0);
    auto *editor = new VomoXStatusPopup(xStatusAssetById(QStringLiteral("status_038")), true, QStringLiteral("Tea"),
                                        QStringLiteral("green, no sugar"), [](auto &&...) {}, [] {}, [] {}, width,
                                        &window);
    // The editor takes the height it asks for, up to 636: with 12 px above, that leaves 12 px
    // below in the 660 px window.
    editor->setGeometry(240, 12, int(width), std::min(636, editor->sizeHint().height()));
    window.show();
    // Both are plain children of the window, so they are raised above the panel; the editor,
    // raised last, is on top.
    list->raise();
    editor->raise();
    QCoreApplication::processEvents();
    test::checkReferenceShot(&window, name("status_popups"), referenceDir());
}

// Rows of contacts with an extended status draw its caption after its icons: the typed caption, else the
// status's own label, else "Birthday"; a long title leaves the caption room.
TEST_P(RosterScreens, ExtendedStatusCaptionsInTheRows)
{
    const AppLocalizations &en = lookupAppLocalizations(QStringLiteral("en"));
    auto captioned = makeSession({QStringLiteral("bob@example.org"), QStringLiteral("Bob Builder"), 0, true,
                                  QStringLiteral("ok"), fixtureTime(9, 5)});
    captioned.xstatusId = QStringLiteral("status_015");
    // The typed caption must come out trimmed, and must win over both the status's own label and
    // the longer description below.
    captioned.statusText = QStringLiteral("  At the dentist ");
    captioned.xstatusDesc = QStringLiteral("back at three");
    // No typed caption, so the label comes from the icon's id and follows the language; the table
    // tries it in English and Russian.
    auto stock = makeSession({QStringLiteral("carol@example.org"), QStringLiteral("Carol"), 0, true});
    stock.xstatusId = QStringLiteral("status_016");
    auto birthday = makeSession({QStringLiteral("dave@example.org"), QStringLiteral("Dave"), 0, false});
    birthday.xstatusBirthday = true;
    auto longTitle = makeSession({QStringLiteral("zoe@example.org"), QStringLiteral("Zoe Longname-Withatailthatgoeson"),
                                  2, true, QStringLiteral("Did you see it?"), fixtureTime(8, 1)});
    longTitle.xstatusId = QStringLiteral("status_014");
    longTitle.statusText = QStringLiteral("Deep in a book");

    struct Case {
        ChatSession session;
        QString language;
        QString caption;
    };
    const std::vector<Case> cases{
        {captioned, QStringLiteral("en"), QStringLiteral("At the dentist")},
        {stock, QStringLiteral("en"), QStringLiteral("Shopping")},
        {stock, QStringLiteral("ru"), QStringLiteral("Покупки")},
        {birthday, QStringLiteral("en"), QStringLiteral("Birthday")},
        {longTitle, QStringLiteral("en"), QStringLiteral("Deep in a book")},
    };
    // Compared as std::string so that a failure prints readable text, Cyrillic included.
    for (const Case &c : cases) {
        const ConvRowModel m = convRowModel(c.session, kOwnJid, lookupAppLocalizations(c.language));
        EXPECT_EQ(m.xstatusCaption.toStdString(), c.caption.toStdString()) << c.session.remoteJid.toStdString();
    }

    // Painted: the row with its caption differs from the same row without it where the extended status is.
    for (const ChatSession &session : {captioned, longTitle}) {
        const ConvRowModel with = convRowModel(session, kOwnJid, en);
        // A copy that differs only in its caption, so any pixel that differs between the two
        // images is caused by the caption.
        ConvRowModel without = with;
        without.xstatusCaption.clear();
        const QRectF box(0, 0, 265, ConvRowMetrics::kHeight);
        // Paints one row on a solid surface, with no window involved. Size, background and paint
        // state are the same for both calls, which keeps the comparison exact.
        const auto render = [&](const ConvRowModel &m) {
            QImage image(box.size().toSize(), QImage::Format_ARGB32_Premultiplied);
            image.fill(theme.vomo()->surface);
            QPainter p(&image);
            paintConvRow(p, box, m, ConvRowPaintState{}, *theme.vomo());
            return image;
        };
        const QImage a = render(with);
        const QImage b = render(without);
        // The area is taken from the model with the caption. A pixel counts when its centre, half
        // a pixel in, lies inside it; the check asks for more than 40 such pixels, so a few stray
        // ones are not enough.
        const QRectF hint = convRowXStatusRect(box, with);
        int changed = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y) && hint.contains(QPointF(x + 0.5, y + 0.5)))
                    ++changed;
        EXPECT_GT(changed, 40) << "no caption drawn for " << session.remoteJid.toStdString();
        // The time keeps its place at the end of the line.
        const QRectF timeBox(box.right() - 44, box.top(), 44, 26);
        for (int y = 0; y < 26; ++y)
            for (int x = int(timeBox.left()); x < a.width(); ++x)
                ASSERT_EQ(a.pixel(x, y), b.pixel(x, y)) << "the caption runs into the time at " << x << "," << y;
    }

    window.resize(281, 300);
    auto *tree = new VomoRosterTree(&window);
    tree->setGeometry(0, 0, 281, 300);
    tree->setChatContext(kOwnJid, QString(), 0, std::nullopt);
    tree->setSessions(filterRosterSessions({captioned, stock, birthday, longTitle}, QString(), kOwnJid));
    window.setAutoFillBackground(true);
    QPalette pal = window.palette();
    pal.setBrush(QPalette::Window, QBrush(theme.vomo()->gradSidebar()));
    window.setPalette(pal);
    window.show();
    QCoreApplication::processEvents();
    // This image is saved for looking at and not compared with a reference; the test only requires
    // that it was written. The checks proper are those above.
    EXPECT_FALSE(test::saveScreenshot(&window, name("roster_xstatus_captions")).isEmpty());
}

// The footer's rounded cards show the panel behind their corners: no square of shadow or fill around them.
TEST_P(RosterScreens, FooterCardsShowThePanelAroundTheirRoundedShapes)
{
    window.resize(281, 660);
    auto *panel = new VomoRosterPanel(&window);
    panel->setGeometry(0, 0, 281, 660);
    auto state = std::make_shared<ChatState>();
    state->ownJid = kOwnJid;
    auto presence = std::make_shared<StoredPresence>();
    presence->standardId = QStringLiteral("away");
    state->ownPresence = presence;
    panel->setChatState(state);
    panel->setInputs(inputsFor(test::thirtyConversations()));
    window.show();
    QCoreApplication::processEvents();
    // Without an alpha channel, the colours compared below are the solid ones that end up in the
    // picture.
    const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal dpr = shot.devicePixelRatio();
    // Turns a point in window coordinates into an image pixel: at a ratio of 2, point (10, 20) is
    // read at (20, 40).
    const auto at = [&](const QPoint &p) { return QColor(shot.pixel(QPointF(p * dpr).toPoint())); };
    // The largest difference in any one channel: (10, 20, 30) against (12, 20, 25) gives 5.
    const auto step = [](const QColor &a, const QColor &b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    };
    for (QWidget *card : {panel->footer()->statusCard(), panel->footer()->xStatusCard()}) {
        // The card sits deeper in the footer, so its position is mapped to the window that was
        // grabbed. QRect's right and bottom are the last pixels inside: a card at x = 10, 100
        // wide, has right 109, so 108 is inside it and 110 beside it.
        const QRect box(card->mapTo(&window, QPoint(0, 0)), card->size());
        // Each corner of the card's box lies outside its rounded shape: it must match the panel just beside it.
        const QList<std::pair<QPoint, QPoint>> corners{
            {box.topLeft() + QPoint(1, 1), box.topLeft() + QPoint(-1, 1)},
            {box.topRight() + QPoint(-1, 1), box.topRight() + QPoint(1, 1)},
            {box.bottomLeft() + QPoint(1, -1), box.bottomLeft() + QPoint(-1, -1)},
            {box.bottomRight() + QPoint(-1, -1), box.bottomRight() + QPoint(1, -1)},
        };
        for (const auto &[inside, beside] : corners) {
            // Both points lie on the same line, two or three pixels apart. One step of difference
            // is allowed, since the panel's background is a gradient.
            EXPECT_LE(step(at(inside), at(beside)), 1)
                << "corner " << inside.x() << "," << inside.y() << " is " << at(inside).name().toStdString()
                << ", the panel beside it " << at(beside).name().toStdString();
        }
    }
    EXPECT_FALSE(test::saveScreenshot(&window, name("roster_footer_cards")).isEmpty());
}

// Runs each test above twice and names the runs by theme, for example
// Themes/RosterScreens.StatusPopups/Dark.
INSTANTIATE_TEST_SUITE_P(Themes, RosterScreens, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Dark") : std::string("Light"); });

} // namespace
} // namespace ostrel
