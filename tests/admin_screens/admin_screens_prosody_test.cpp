// The administration tabs inside the settings pane, over the real administration service against Prosody:
// users (add checks, delete typing, invite counter, own row, split), invite requests, online sessions,
// server (busy guard) and host; screenshots of each tab in both themes.
#include "../admin/admin_harness.h"
#include "../settings/settings_test_support.h"

#include "presentation/admin/vomo_admin_controls.h"
#include "presentation/admin/vomo_admin_screens.h"
#include "presentation/admin/vomo_admin_users.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/settings/vomo_settings_tab_content.h"
#include "presentation/widgets/vomo_login_text_input.h"
#include "support/screenshot.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

QString s(const char *text)
{
    return QString::fromUtf8(text);
}

// A failed start is reported with EXPECT because ASSERT cannot be used in a function that returns
// a value. The tests of this file share the one server, so accounts and requests left by one test
// can be seen by the next.
ProsodyServer &server()
{
    auto &srv = ProsodyServer::shared();
    EXPECT_TRUE(srv.running()) << srv.error().toStdString();
    return srv;
}

// Namespace of the test-only command that the requests test uses to seed invite requests.
const QString kProbeNs = QStringLiteral("urn:ostrel:test:admin-probe");

// The pane on one administration tab over the administrator's service.
struct AdminPane {
    // Declared before the pane's rig, so it is destroyed after it: the pane's inputs hold a
    // pointer to this service.
    AdminRig admin;
    PaneRig rig;

    // The pane first comes up on the general tab. Service, own account and wanted tab are then
    // handed over in a single update, so the administration tab is built with all of them in
    // place. Passing "bob" as the user gives the view of an account without administrator rights.
    AdminPane(VomoSettingsTab tab, bool dark = false, const QString &user = QStringLiteral("admin"))
        : admin(server(), user), rig(VomoSettingsTab::general, {}, dark)
    {
        EXPECT_TRUE(admin.connected);
        rig.in.admin = &admin.admin;
        rig.in.ownLocal = user;
        rig.in.ownDomain = s("localhost");
        rig.in.tab = tab;
        rig.update();
    }
    // Returns the first child of the type, or null while another tab is shown. A tab built anew
    // has a new content object, so ask again after switching tabs.
    template<typename T>
    T *content() const
    {
        return rig.pane->findChild<T *>();
    }
    template<typename T>
    T *find(const QString &name) const
    {
        return rig.pane->findChild<T *>(name);
    }
    // No toast host and a host without a message both read as an empty string, which lets the
    // tests poll this in waitUntil.
    QString toast() const
    {
        auto *host = VomoAdminToastHost::of(rig.pane->content());
        return host && host->message() ? *host->message() : QString();
    }
    // Searches each command text recorded since the list was last cleared. Tests clear it first
    // when they need to prove that something was not sent.
    bool sent(const QString &fragment) const
    {
        for (const QString &text : admin.admin.sent)
            if (text.contains(fragment))
                return true;
        return false;
    }
};

// Waits for a dialog to open. The result is null when none came up or when its content is of
// another kind, so callers assert on it before use.
_AdminDialogShell *dialogShell()
{
    VomoDialogRoute *route = waitRoute();
    return route ? qobject_cast<_AdminDialogShell *>(route->content()) : nullptr;
}

// The dialogs use two kinds of input, and the name may belong to either one. Old text is cleared
// first, so each call replaces the content; real key events then run the checks that follow
// typing. The ASSERT leaves only this helper, not the calling test.
void type(QWidget *dialog, const QString &name, const QString &text)
{
    QLineEdit *edit = nullptr;
    if (auto *login = dialog->findChild<VomoLoginTextInput *>(name))
        edit = login->lineEdit();
    else if (auto *plain = dialog->findChild<VomoSettingsTextInput *>(name))
        edit = plain->lineEdit();
    ASSERT_TRUE(edit) << name.toStdString();
    edit->clear();
    QTest::keyClicks(edit, text);
}

void press(QAbstractButton *button)
{
    ASSERT_TRUE(button);
    button->click();
}

// Null when the table has no such user, which the tests use to check both that a row arrived and
// that it went. Look rows up again after a reload, since the table is rebuilt.
QWidget *row(const AdminPane &p, const QString &user)
{
    return p.rig.pane->findChild<QWidget *>(QStringLiteral("adminUserRow-") + user);
}

bool ready(VomoAdminUsersContent *users)
{
    return users && !users->loading();
}

// The short wait lets painting and animations settle. The flag only picks the file name's ending;
// the theme itself is set when the pane is made.
void shoot(const AdminPane &p, const QString &name, bool dark)
{
    QTest::qWait(150);
    EXPECT_FALSE(saveScreenshot(p.rig.window.get(), name + (dark ? s("_dark") : s("_light"))).isEmpty());
}

} // namespace

// One account is created, given a new password and deleted again, so the shared server ends
// without it.
TEST(AdminScreensProsody, UsersTabAddChecksThenCreatesAndDeletesWithTypedName)
{
    AdminPane p(VomoSettingsTab::adminUsers);
    auto *users = p.content<VomoAdminUsersContent>();
    ASSERT_TRUE(users);
    ASSERT_TRUE(waitUntil([&] { return ready(users); }, 10s));
    ASSERT_FALSE(users->error().has_value()) << users->error()->toStdString();
    ASSERT_TRUE(row(p, s("admin")));

    // The own row: the "(you)" mark, an inert tick and no working action.
    QWidget *own = row(p, s("admin"));
    EXPECT_TRUE(own->findChild<QWidget *>(s("adminOwnMark")));
    // Signed in as this account: the own row is online, whatever the roster's presence says.
    ASSERT_TRUE(own->findChild<VomoAdminStatusBadge *>());
    EXPECT_EQ(own->findChild<VomoAdminStatusBadge *>()->text(), VomoAdminStatusBadge::textFor(true, false));
    EXPECT_FALSE(own->findChild<VomoSettingsTick *>(s("adminRowTick"))->isOn());
    for (auto *btn : own->findChildren<VomoAdminIconBtn *>())
        EXPECT_FALSE(btn->active()) << btn->icon().toStdString();
    // Called directly, past the inert tick box: the selection itself must refuse the own account
    // too, or a bulk delete could include it.
    users->_toggleSelected(s("admin@localhost"));
    EXPECT_TRUE(users->selected().isEmpty());

    press(p.find<QAbstractButton>(s("adminAddUser")));
    _AdminDialogShell *dialog = dialogShell();
    ASSERT_TRUE(dialog);
    // Emptied here so that the check after the refused attempts covers just this dialog.
    p.admin.admin.sent.clear();
    // The checks run in order before anything is sent.
    type(dialog, s("adminNewUsername"), s("  admin "));
    // Three things are wrong at once: the name is taken, the password has five characters and the
    // two passwords differ. Which error appears shows which check comes first.
    type(dialog, s("adminNewPassword"), s("12345"));
    type(dialog, s("adminNewPasswordConfirm"), s("54321"));
    // The name is trimmed before it is compared, so "  admin " counts as "admin".
    EXPECT_EQ(dialog->findChild<QLabel *>(s("adminUsernameHint"))->text(), s("Name already taken"));
    press(dialog->confirmButton());
    EXPECT_EQ(dialog->error(), s("Name already taken"));
    // Said once: the hint under the field gives way to the dialog's error.
    EXPECT_EQ(dialog->findChild<QLabel *>(s("adminUsernameHint"))->text(), QString());
    type(dialog, s("adminNewUsername"), s(" scr_user "));
    EXPECT_EQ(dialog->findChild<QLabel *>(s("adminUsernameHint"))->text(), s("scr_user@localhost — available"));
    press(dialog->confirmButton());
    // The name is now free, but "12345" is one character short and also differs from "54321". The
    // length is reported before the mismatch.
    EXPECT_EQ(dialog->error(), s("Password must be at least 6 characters"));
    type(dialog, s("adminNewPassword"), s("secret1"));
    press(dialog->confirmButton());
    // "secret1" has seven characters and passes the length check, while the second field still
    // holds "54321".
    EXPECT_EQ(dialog->error(), s("Passwords do not match"));
    EXPECT_TRUE(p.admin.admin.sent.isEmpty());
    type(dialog, s("adminNewPasswordConfirm"), s("secret1"));
    press(dialog->confirmButton());
    ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 10s));
    EXPECT_TRUE(p.sent(s("scr_user@localhost")));
    EXPECT_TRUE(waitUntil([&] { return p.toast() == s("User created"); }, 5s)) << p.toast().toStdString();
    // Waiting for the row as well matters, because the table may still be idle with its old rows
    // when the toast appears.
    ASSERT_TRUE(waitUntil([&] { return ready(users) && row(p, s("scr_user")); }, 10s));

    // A reset password is confirmed, and the account signs in with it.
    press(row(p, s("scr_user"))->findChild<VomoAdminIconBtn *>(s("adminReset")));
    dialog = dialogShell();
    ASSERT_TRUE(dialog);
    type(dialog, s("adminResetPassword"), s("secret2"));
    type(dialog, s("adminResetPasswordConfirm"), s("secret2"));
    press(dialog->confirmButton());
    ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return p.toast() == s("Password updated"); }, 5s)) << p.toast().toStdString();
    ASSERT_TRUE(waitUntil([&] { return ready(users) && row(p, s("scr_user")); }, 10s));

    // One account: the typed name must match exactly, letter case included.
    QWidget *created = row(p, s("scr_user"));
    press(created->findChild<VomoAdminIconBtn *>(s("adminDelete")));
    dialog = dialogShell();
    ASSERT_TRUE(dialog);
    // With nothing typed yet, deletion must already be blocked.
    EXPECT_FALSE(dialog->confirmButton()->active());
    type(dialog, s("adminDeleteTyping"), s("SCR_USER"));
    EXPECT_FALSE(dialog->confirmButton()->active());
    // Spaces around the name are ignored, but letter case is not, as the attempt before this one
    // shows.
    type(dialog, s("adminDeleteTyping"), s(" scr_user "));
    EXPECT_TRUE(dialog->confirmButton()->active());
    // Busy: both buttons are off and a second press starts nothing.
    press(dialog->confirmButton());
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(dialog->cancelButton()->active());
    EXPECT_FALSE(dialog->confirmButton()->active());
    // Taken after the first press, so an unchanged count means the second press sent nothing.
    const auto sentWhileBusy = p.admin.admin.sent.size();
    press(dialog->confirmButton());
    EXPECT_EQ(p.admin.admin.sent.size(), sentWhileBusy);
    ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return p.toast() == s("User deleted"); }, 5s)) << p.toast().toStdString();
    ASSERT_TRUE(waitUntil([&] { return ready(users); }, 10s));
    EXPECT_FALSE(row(p, s("scr_user")));
}

TEST(AdminScreensProsody, UsersTabBulkDeleteSkipFlagSplitAndInviteCounter)
{
    {
        // The accounts are added over a separate connection that closes with this block, before
        // the pane opens. The table's first load can then already list them.
        AdminRig setup(server());
        for (const char *name : {"scr_b1", "scr_b2"})
            ASSERT_TRUE(runTask(finished(setup.admin.addUser(s(name), s("secret1")))));
    }
    AdminPane p(VomoSettingsTab::adminUsers);
    auto *users = p.content<VomoAdminUsersContent>();
    ASSERT_TRUE(waitUntil([&] { return ready(users) && row(p, s("scr_b2")); }, 10s));
    EXPECT_FALSE(users->stacked());
    EXPECT_TRUE(p.find<QWidget>(s("adminUsersHead")));

    // Selection works on full addresses, while the button shows a count and the dialog shows the
    // bare user names.
    users->_toggleSelected(s("scr_b1@localhost"));
    users->_toggleSelected(s("scr_b2@localhost"));
    ASSERT_EQ(users->selected().size(), 2);
    auto *bulk = p.find<VomoAdminOutlineButton>(s("adminDeleteSelected"));
    EXPECT_EQ(bulk->text(), s("Delete selected (2)"));
    press(bulk);
    _AdminDialogShell *dialog = dialogShell();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel *>(s("adminDeleteNames"))->text(), s("scr_b1, scr_b2"));
    // For several accounts the word to type is "delete" rather than a name; here too the spaces
    // around it are ignored.
    type(dialog, s("adminDeleteTyping"), s(" delete "));
    EXPECT_TRUE(dialog->confirmButton()->active());
    // Cancelling must keep the selection: the second bulk delete below presses the button without
    // selecting the accounts again.
    press(dialog->cancelButton());
    ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 5s));

    // The skip flag: no input, delete works at once; it lasts for later dialogs of any tab instance.
    VomoAdminUsersContent::setSkipDeleteTyping(false);
    // The flag is static and was just set to false, so this tap turns it on whatever earlier tests
    // left behind.
    p.find<VomoSettingsTick>(s("adminSkipTick"))->tap();
    EXPECT_TRUE(VomoAdminUsersContent::skipDeleteTyping());
    press(p.find<VomoAdminOutlineButton>(s("adminDeleteSelected")));
    dialog = dialogShell();
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->findChild<QWidget *>(s("adminDeleteTyping")));
    EXPECT_TRUE(dialog->confirmButton()->active());
    press(dialog->confirmButton());
    ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return p.toast() == s("Users deleted"); }, 5s)) << p.toast().toStdString();
    ASSERT_TRUE(waitUntil([&] { return ready(users) && !row(p, s("scr_b1")); }, 10s));
    EXPECT_TRUE(users->selected().isEmpty());
    // Set back so that later tests in the same process are asked to type the name again.
    VomoAdminUsersContent::setSkipDeleteTyping(false);

    // Below 620 the rows stack with no head.
    p.rig.window->resize(560, 640);
    // The pane is fitted to the resized window by hand. At 560 wide the rows stack, and at 760
    // below the table layout returns.
    p.rig.pane->setGeometry(p.rig.window->rect());
    ASSERT_TRUE(waitUntil([&] { return users->stacked() && !p.find<QWidget>(s("adminUsersHead")); }, 5s));
    shoot(p, s("admin_users_stacked"), false);
    p.rig.window->resize(760, 640);
    p.rig.pane->setGeometry(p.rig.window->rect());
    ASSERT_TRUE(waitUntil([&] { return !users->stacked(); }, 5s));

    // Each raise of the invite counter mints one invite and shows its link.
    for (int n : {1, 2}) {
        // The tab reacts to the counter going up, from 0 to 1 and then to 2, not to the value
        // being above zero.
        p.rig.in.inviteDialogRequests = n;
        p.rig.update();
        VomoDialogRoute *route = waitRoute(10000);
        ASSERT_TRUE(route) << n;
        // Waiting for the content's name makes sure that the label read next belongs to the link
        // dialog.
        ASSERT_TRUE(waitUntil([&] { return route->content()->objectName() == s("adminInviteLinkDialog"); }, 5s));
        const QString link = route->content()->findChild<QLabel *>(s("adminInviteLink"))->text();
        EXPECT_TRUE(link.contains(s("preauth="))) << link.toStdString();
        if (n == 2)
            shoot(p, s("admin_users_invite"), false);
        // The first dialog must be gone before the counter rises again, or waitRoute could return
        // it instead of the second one.
        route->dismiss();
        ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 5s));
    }
    EXPECT_EQ(p.content<VomoAdminUsersContent>(), users); // the tab was not rebuilt
    // Built again with the same counter, the tab mints nothing.
    p.rig.in.tab = VomoSettingsTab::adminHost;
    // This update leaves the users tab, so the next one builds its content anew while the counter
    // still stands at 2.
    p.rig.update();
    p.rig.in.tab = VomoSettingsTab::adminUsers;
    p.rig.update();
    // A fixed wait, because there is no condition to poll for when nothing is meant to happen.
    QTest::qWait(800);
    EXPECT_EQ(openRoute(), nullptr);
}

TEST(AdminScreensProsody, OnlineTabProtectsOwnSessionsAndKicksOthers)
{
    // Gives the table a session that may be ended. It has to stay connected until the kick.
    AdminRig bob(server(), s("bob"));
    ASSERT_TRUE(bob.connected);
    AdminPane p(VomoSettingsTab::adminOnline);
    auto *online = p.content<VomoAdminOnlineContent>();
    ASSERT_TRUE(online);
    ASSERT_TRUE(waitUntil([&] { return !online->loading(); }, 10s));
    EXPECT_TRUE(p.find<QLabel>(s("adminLastUpdated"))->text().startsWith(s("Last updated · ")));
    VomoAdminIconBtn *bobKick = nullptr;
    int own = 0;
    // The rows all carry the same object name, so they are told apart by the text in their labels.
    for (QWidget *r : p.rig.pane->findChildren<QWidget *>(s("adminOnlineRow"))) {
        auto *kick = r->findChild<VomoAdminIconBtn *>(s("adminKick"));
        // Joins the texts of the row's labels, so the address is found whichever label holds it.
        const QString text = [&] {
            QString all;
            for (auto *l : r->findChildren<QLabel *>())
                all += l->text() + QLatin1Char('|');
            return all;
        }();
        if (text.contains(s("admin@localhost"))) {
            ++own;
            EXPECT_FALSE(kick->active());
        } else if (text.contains(s("bob@localhost"))) {
            EXPECT_TRUE(kick->active());
            bobKick = kick;
        }
    }
    // A lower bound, since the administrator may have more than one session on the shared server.
    // Each of them must have its kick button off, not only the one this pane uses.
    EXPECT_GE(own, 1);
    ASSERT_TRUE(bobKick);
    press(bobKick);
    _AdminDialogShell *dialog = dialogShell();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->titleLabel()->text(), s("KICK SESSION"));
    press(dialog->confirmButton());
    ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 10s));
    EXPECT_TRUE(p.sent(s("end-user-session")));
    EXPECT_TRUE(waitUntil([&] { return p.toast() == s("Session ended"); }, 5s)) << p.toast().toStdString();
}

TEST(AdminScreensProsody, RequestsTabReportsCountAndDismisses)
{
    {
        AdminRig setup(server());
        // One request has a time and the other an empty one, so the list must handle both. The
        // results are dropped; a failed seeding would show in the count below.
        for (const auto &[email, time] : {std::pair{"scr1@mail.test", "1700000000"}, std::pair{"scr2@mail.test", ""}})
            (void)runTask(setup.admin.runCommand(kProbeNs + s("#seed-invite-request"), kProbeNs,
                                                 {{s("email"), s(email)}, {s("time"), s(time)}}));
    }
    AdminPane p(VomoSettingsTab::adminRequests);
    QList<int> reported;
    // Set after the pane was built, so another update is needed to hand the callback over.
    p.rig.in.onInviteCount = [&](int n) { reported << n; };
    p.rig.update();
    auto *requests = p.content<VomoAdminRequestsContent>();
    ASSERT_TRUE(requests);
    ASSERT_TRUE(waitUntil([&] { return !requests->loading() && !reported.isEmpty(); }, 10s));
    const int before = int(requests->requests().size());
    // Other requests may already be waiting on the shared server, so the checks that follow
    // compare with this count rather than with 2.
    EXPECT_GE(before, 2);
    EXPECT_EQ(reported.last(), before);
    EXPECT_EQ(p.find<QLabel>(s("adminRequestsCount"))->text(), QString::number(before) + s(" pending"));
    shoot(p, s("admin_requests"), false);
    auto rows = p.rig.pane->findChildren<QWidget *>(s("adminRequestRow"));
    ASSERT_FALSE(rows.isEmpty());
    press(rows.first()->findChild<VomoAdminIconBtn *>(s("adminRequestDismiss")));
    ASSERT_TRUE(waitUntil([&] { return p.toast() == s("Request removed"); }, 10s));
    // The toast alone is not enough: the list has to load again and report one request fewer
    // through the callback.
    ASSERT_TRUE(waitUntil([&] { return !requests->loading() && reported.last() == before - 1; }, 10s));
}

TEST(AdminScreensProsody, ServerTabBusyGuardAndCancelledShutdown)
{
    AdminPane p(VomoSettingsTab::adminServer);
    auto *srv = p.content<VomoAdminServerContent>();
    ASSERT_TRUE(srv);
    // While the modules load, both commands are off.
    EXPECT_TRUE(srv->loading());
    // No wait may come before these checks, since the load could finish during it and turn both
    // buttons on.
    EXPECT_FALSE(srv->reloadButton()->active());
    EXPECT_FALSE(srv->shutdownButton()->active());
    ASSERT_TRUE(waitUntil([&] { return !srv->loading(); }, 10s));
    EXPECT_FALSE(srv->modules().isEmpty());
    const auto cols = p.rig.pane->findChildren<QLabel *>(s("adminModuleColumn"));
    // The modules are split over two labels, one name per line, and the first takes the extra one
    // when the number is odd. Five modules give (5 + 1) / 2 = 3 lines in the first label.
    ASSERT_EQ(cols.size(), 2);
    EXPECT_EQ(cols[0]->text().split(QLatin1Char('\n')).size(), (srv->modules().size() + 1) / 2);

    p.admin.admin.sent.clear();
    press(srv->reloadButton());
    // Busy is set within the click itself, so it can be checked without waiting.
    EXPECT_TRUE(srv->busy());
    EXPECT_FALSE(srv->reloadButton()->active());
    EXPECT_FALSE(srv->shutdownButton()->active());
    press(srv->reloadButton()); // ignored while busy
    ASSERT_TRUE(waitUntil([&] { return !srv->busy(); }, 10s));
    // Two presses but one command: the guard dropped the second press instead of queueing it.
    EXPECT_EQ(p.admin.admin.sent.size(), 1);
    EXPECT_TRUE(waitUntil([&] { return p.toast() == s("Configuration reloaded"); }, 5s)) << p.toast().toStdString();
    EXPECT_TRUE(srv->reloadButton()->active());

    press(srv->shutdownButton());
    _AdminDialogShell *dialog = dialogShell();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->titleLabel()->text(), s("SHUT DOWN SERVER"));
    press(dialog->cancelButton());
    ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 5s));
    // The record still holds the reload command, so the check looks for the shutdown command
    // instead of an empty list.
    EXPECT_FALSE(p.sent(s("shutdown")));
    EXPECT_TRUE(srv->shutdownButton()->active());
}

TEST(AdminScreensProsody, RefusedLoadsShowTheServerTextWithRetry)
{
    // A non-administrator's commands are refused: each tab shows the text inline with "Retry".
    for (const auto tab : {VomoSettingsTab::adminUsers, VomoSettingsTab::adminHost, VomoSettingsTab::adminServer}) {
        AdminPane p(tab, false, s("bob"));
        // No spinner left in the pane means that the load has ended, with or without success,
        // whichever tab is shown.
        ASSERT_TRUE(waitUntil([&] { return p.rig.pane->findChildren<VomoAdminSpinner *>().isEmpty(); }, 10s));
        auto *block = p.find<VomoAdminErrorBlock>(s("adminError"));
        ASSERT_TRUE(block);
        EXPECT_FALSE(block->isHidden());
        EXPECT_FALSE(block->text().isEmpty());
        if (tab == VomoSettingsTab::adminHost) {
            // After a refused load there are no figures, and the part with the per-account values
            // is not built at all.
            EXPECT_FALSE(p.content<VomoAdminHostContent>()->stats().has_value());
            EXPECT_FALSE(p.find<QWidget>(s("adminPerAccount")));
            shoot(p, s("admin_host_error"), false);
        }
        if (tab == VomoSettingsTab::adminServer) {
            // A failed module list must not lock the commands: they are off only during the load.
            EXPECT_TRUE(p.content<VomoAdminServerContent>()->reloadButton()->active());
        }
        // Retry runs the load again (and fails the same way).
        p.admin.admin.sent.clear();
        block->retry()->click();
        // Wait for the new command first. The error block may still be visible from the first
        // failure, so checking it alone could pass before the retry has started.
        ASSERT_TRUE(waitUntil([&] { return !p.admin.admin.sent.isEmpty(); }, 5s));
        ASSERT_TRUE(waitUntil([&] { return !block->isHidden(); }, 10s));
    }
}

// The parameter picks the theme: true is dark.
class AdminScreenShots : public ::testing::TestWithParam<bool> {};

TEST_P(AdminScreenShots, EachTab)
{
    const bool dark = GetParam();
    const std::pair<VomoSettingsTab, const char *> tabs[] = {
        {VomoSettingsTab::adminUsers, "admin_users"},   {VomoSettingsTab::adminRequests, "admin_requests"},
        {VomoSettingsTab::adminOnline, "admin_online"}, {VomoSettingsTab::adminServer, "admin_server"},
        {VomoSettingsTab::adminHost, "admin_host"},
    };
    for (const auto &[tab, name] : tabs) {
        AdminPane p(tab, dark);
        // Pictures are taken only after loading, so that they show data instead of a spinner.
        ASSERT_TRUE(waitUntil(
            [&] { return p.rig.pane->findChildren<VomoAdminSpinner *>().isEmpty(); }, 10s))
            << name;
        if (tab == VomoSettingsTab::adminHost) {
            auto *host = p.content<VomoAdminHostContent>();
            // The failure message adds the tab's own error text when there is one, and is built so
            // that a null content is not dereferenced.
            ASSERT_TRUE(host && host->stats()) << (host && host->error() ? host->error()->toStdString() : "");
            EXPECT_TRUE(p.find<QWidget>(s("adminDiskBar")));
        }
        // Put up by hand so that the picture includes a toast; no user is created here.
        if (tab == VomoSettingsTab::adminUsers)
            showVomoAdminToast(p.rig.pane->content(), s("User created"));
        shoot(p, s(name), dark);
        if (tab == VomoSettingsTab::adminUsers) {
            press(p.find<QAbstractButton>(s("adminAddUser")));
            ASSERT_TRUE(dialogShell());
            QTest::qWait(300);
            shoot(p, s("admin_add_user_dialog"), dark);
            // Closed before the next tab's pane is made, so that no dialog is left over for it.
            openRoute()->dismiss();
            ASSERT_TRUE(waitUntil([] { return openRoute() == nullptr; }, 5s));
        }
    }
}

// Names the two runs Light and Dark instead of by index.
INSTANTIATE_TEST_SUITE_P(Themes, AdminScreenShots, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Dark") : std::string("Light"); });

// The table's tick boxes from the keyboard: Tab reaches them, Up and Down walk them (the own row's inert box
// is skipped), Space ticks one and the focus stays on that row's box in the rebuilt table, read as a checked
// check box named for its user; the header box ticks them all.
TEST(AdminScreensProsody, UsersTableTickBoxesByKeyboard)
{
    {
        // The two accounts give the keyboard walk rows that can be ticked besides the inert own
        // row.
        AdminRig setup(server());
        for (const char *name : {"scr_k1", "scr_k2"})
            ASSERT_TRUE(runTask(finished(setup.admin.addUser(s(name), s("secret1")))));
    }
    AdminPane p(VomoSettingsTab::adminUsers);
    auto *users = p.content<VomoAdminUsersContent>();
    ASSERT_TRUE(waitUntil([&] { return ready(users) && row(p, s("scr_k2")); }, 10s));
    ASSERT_FALSE(users->stacked());
    // Keyboard focus needs an active window; without one focusWidget() can be null and the key
    // events below have no target.
    p.rig.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(p.rig.window.get()));
    // Looks the box up on each call, because ticking rebuilds the table and replaces the boxes.
    // Null while the row is absent.
    const auto tickOf = [&](const QString &user) {
        return row(p, user) ? row(p, user)->findChild<VomoSettingsTick *>(s("adminRowTick")) : nullptr;
    };
    auto *selectAll = p.find<VomoSettingsTick>(s("adminSelectAll"));
    ASSERT_TRUE(selectAll);
    auto *skip = p.find<VomoSettingsTick>(s("adminSkipTick"));
    // Starts from a known box and presses Tab at most 20 times, so a broken focus order fails the
    // test instead of looping forever.
    skip->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 20 && !selectAll->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(selectAll->hasFocus()) << "Tab reaches the header's box";

    // Down walks the rows' boxes in screen order; the own row's box is no stop.
    QStringList walked;
    // The walk ends when Down no longer moves the focus, which means the last box was reached. The
    // limit of 30 only guards against a walk that wraps around.
    for (int i = 0; i < 30; ++i) {
        QWidget *at = QApplication::focusWidget();
        QTest::keyClick(at, Qt::Key_Down);
        if (QApplication::focusWidget() == at)
            break;
        walked << QApplication::focusWidget()->property("adminJid").toString();
    }
    EXPECT_FALSE(walked.contains(s("admin@localhost")));
    ASSERT_TRUE(walked.contains(s("scr_k1@localhost"))) << walked.join(' ').toStdString();
    while (!tickOf(s("scr_k1"))->hasFocus()) {
        QWidget *at = QApplication::focusWidget();
        QTest::keyClick(at, Qt::Key_Up);
        // Stops the test at the top end of the walk; without it the loop would never finish if the
        // box could not be reached.
        ASSERT_NE(QApplication::focusWidget(), at);
    }

    QTest::keyClick(tickOf(s("scr_k1")), Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] { return users->selected().contains(s("scr_k1@localhost")); }, 5s));
    // A separate wait, because the selection can change before the rebuilt table has its focus
    // back.
    ASSERT_TRUE(waitUntil([&] { return tickOf(s("scr_k1")) && tickOf(s("scr_k1"))->hasFocus(); }, 5s))
        << "the focus stays on the row's box in the rebuilt table";
    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(tickOf(s("scr_k1")));
    EXPECT_EQ(box->role(), QAccessible::CheckBox);
    EXPECT_TRUE(box->state().checked);
    EXPECT_EQ(box->text(QAccessible::Name), s("Select scr_k1"));
    shoot(p, s("admin_users_tick_focus"), false);

    // Up to the header's box; Space ticks every other account.
    for (int i = 0; i < 30 && !p.find<VomoSettingsTick>(s("adminSelectAll"))->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    // Fetched again, since the pointer from the start of the test may belong to a table that has
    // been replaced.
    selectAll = p.find<VomoSettingsTick>(s("adminSelectAll"));
    ASSERT_TRUE(selectAll->hasFocus());
    QTest::keyClick(selectAll, Qt::Key_Space);
    // Every row but the own one: with four accounts listed, three are selected.
    ASSERT_TRUE(waitUntil([&] { return users->selected().size() == users->rows().size() - 1; }, 5s));
    selectAll = p.find<VomoSettingsTick>(s("adminSelectAll"));
    EXPECT_TRUE(selectAll->hasFocus());
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(selectAll)->state().checked);
    users->_toggleSelectAll(false);
}
