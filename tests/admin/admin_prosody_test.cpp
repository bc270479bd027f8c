// Every administration operation against Prosody with the service's administration module: the exact
// request texts, the results, the error texts, the two-step commands and the bulk-delete fallback.
#include "admin_harness.h"
#include "xmpp/client_harness.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Commands in this namespace let a test steer the server: drop answers, seed invite requests, or
// return a chosen reply shape.
const QString kProbeNs = QStringLiteral("urn:ostrel:test:admin-probe");

ProsodyServer &server()
{
    auto &s = ProsodyServer::shared();
    // EXPECT is used because the fatal ASSERT macros work only in functions that return void.
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

QString s(const char *text)
{
    return QString::fromUtf8(text);
}

// The request text for `admin@localhost` with the id left as "ID".
QString request(const QString &node, const QString &formType, const AdminFields &fields = {},
                const AdminMultiFields &multi = {}, const QString &action = QStringLiteral("execute"),
                const QString &sessionId = {})
{
    // The expected text comes from the service's own builder, so the comparisons check which node,
    // fields and action were chosen, not the XML layout itself.
    return XmppAdminService::buildCommandXml(QStringLiteral("ID"), QStringLiteral("localhost"),
                                             QStringLiteral("admin@localhost"), node, action, fields, formType, multi,
                                             sessionId);
}

QString own(const char *fragment)
{
    return kAdminNs + QLatin1String(fragment);
}

QString x0133(const char *fragment)
{
    return kServiceAdminNs + QLatin1String(fragment);
}

bool canSignIn(const QString &user, const QString &password)
{
    RecordedClient client(prosodySettings(server(), user, password));
    // The result is taken before the disconnect, which runs after a failed sign-in as well.
    const bool ok = client.connectAndWait(5s);
    (void)runTask(client.client->disconnect(), 5s);
    return ok;
}

QStringList usernames(const QList<AdminUserRow> &rows)
{
    QStringList names;
    for (const auto &row : rows)
        names << row.username;
    return names;
}

// Drops the server's answers to the next `count` requests for `node` whose text contains `match`.
void dropNext(AdminRig &a, const QString &node, int count = 1, const QString &match = {})
{
    // The order to drop goes through the same recording service as the commands under test. That
    // is why both records are cleared at the end: the next request is then number 1 for runSilent
    // and has its id in ids[0]. With no match text, the node alone decides.
    AdminFields fields{{s("node"), node}, {s("count"), QString::number(count)}};
    if (!match.isEmpty())
        fields.push_back({s("match"), match});
    (void)runTask(a.admin.runCommand(kProbeNs + s("#drop-next"), kProbeNs, fields));
    a.admin.sent.clear();
    a.admin.ids.clear();
}

class AdminProsody : public ::testing::Test {
protected:
    // Each test gets a new fixture object and so its own connected service; a failed ASSERT here
    // keeps the test body from running.
    void SetUp() override
    {
        a = std::make_unique<AdminRig>(server());
        ASSERT_TRUE(a->connected);
    }
    std::unique_ptr<AdminRig> a;
};

} // namespace

TEST_F(AdminProsody, AdministratorCheck)
{
    EXPECT_EQ(runTask(a->admin.checkIsAdmin()), true);
    // The check is nothing more than a ping command, whose success means the account is an
    // administrator.
    EXPECT_EQ(a->admin.sent, QStringList{request(own("#ping"), kAdminNs)});
    EXPECT_EQ(a->admin.ownBareJid(), s("admin@localhost"));

    AdminRig bob(server(), s("bob"));
    ASSERT_TRUE(bob.connected);
    // For an ordinary account the check answers false, whereas other commands pass the refusal on
    // as an exception.
    EXPECT_EQ(runTask(bob.admin.checkIsAdmin()), false);
    EXPECT_EQ(failureOf(bob.admin.listUsers({})), s("Permission denied"));
}

TEST_F(AdminProsody, AddUserWithMarkupInPasswordThenListAndVcard)
{
    // These are the five characters XML escapes. The sign-in below works only if the password
    // reached the server unchanged.
    const QString password = s("p<&>'\"w");
    EXPECT_TRUE(runTask(finished(a->admin.addUser(s("newbie"), password))));
    // Adding a user takes two commands, the account first and then its vCard.
    ASSERT_EQ(a->admin.sent.size(), 2);
    EXPECT_EQ(a->admin.sent[0],
              request(x0133("#add-user"), kServiceAdminNs,
                      {{s("accountjid"), s("newbie@localhost")}, {s("password"), password},
                       {s("password-verify"), password}}));
    EXPECT_EQ(a->admin.sent[1], request(own("#set-vcard"), kAdminNs, {{s("jid"), s("newbie@localhost")}}));
    // The recorded texts have their ids masked, so that the ids differ has to be checked apart.
    EXPECT_NE(a->admin.ids[0], a->admin.ids[1]);
    // The stored file shows that the second command took effect on the server.
    EXPECT_TRUE(QFile::exists(server().runDir() + s("/data/localhost/vcard/newbie.dat")));
    EXPECT_TRUE(canSignIn(s("newbie"), password));

    // canSignIn has already disconnected newbie, so the online flag below comes from the addresses
    // passed in here.
    const auto rows = runTask(a->admin.listUsers({s("newbie@localhost"), s("bob@localhost")}));
    ASSERT_TRUE(rows);
    EXPECT_TRUE(usernames(*rows).contains(s("newbie")));
    for (const auto &row : *rows) {
        if (row.username == u"newbie") {
            EXPECT_TRUE(row.online && !row.banned);
        }
    }
    // A second add of the same account fails with the server's note.
    EXPECT_EQ(failureOf(finished(a->admin.addUser(s("newbie"), s("x")))), s("Account already exists"));
    (void)runTask(finished(a->admin.deleteUsers({s("newbie@localhost")})));
}

TEST_F(AdminProsody, ResetPasswordBanAndUnban)
{
    ASSERT_TRUE(runTask(finished(a->admin.addUser(s("dora"), s("first")))));
    // Dropping the record of the two add commands leaves only the reset for the comparison.
    a->admin.sent.clear();
    const auto note = runTask(a->admin.resetPassword(s("dora@localhost"), s("second")));
    ASSERT_TRUE(note);
    // The wording is the server's own, so the test asks only that there is some.
    EXPECT_FALSE(note->isEmpty());
    EXPECT_EQ(a->admin.sent, QStringList{request(x0133("#change-user-password"), kServiceAdminNs,
                                                 {{s("accountjid"), s("dora@localhost")}, {s("password"), s("second")}})});
    // Trying both passwords shows that the new one replaced the old one and was not merely
    // accepted beside it.
    EXPECT_FALSE(canSignIn(s("dora"), s("first")));
    EXPECT_TRUE(canSignIn(s("dora"), s("second")));

    a->admin.sent.clear();
    EXPECT_EQ(runTask(a->admin.disableUser(s("dora@localhost"))), s("Account dora@localhost disabled"));
    EXPECT_EQ(a->admin.sent, QStringList{request(own("#disable-user"), kAdminNs, {{s("jid"), s("dora@localhost")}})});
    // dora is passed in as online on purpose: the ban must win over that and report her offline.
    auto rows = runTask(a->admin.listUsers({s("dora@localhost")}));
    ASSERT_TRUE(rows);
    for (const auto &row : *rows) {
        if (row.username == u"dora") {
            EXPECT_TRUE(row.banned && !row.online);
        }
    }
    // The password is still the right one, so the refusal comes from the ban.
    EXPECT_FALSE(canSignIn(s("dora"), s("second")));

    a->admin.sent.clear();
    EXPECT_EQ(runTask(a->admin.enableUser(s("dora@localhost"))), s("Account dora@localhost enabled"));
    EXPECT_EQ(a->admin.sent, QStringList{request(own("#enable-user"), kAdminNs, {{s("jid"), s("dora@localhost")}})});
    // The same password works again, so disabling and enabling left it alone.
    EXPECT_TRUE(canSignIn(s("dora"), s("second")));
    EXPECT_EQ(failureOf(a->admin.disableUser(s("ghost@localhost"))), s("No such account"));
    (void)runTask(finished(a->admin.deleteUsers({s("dora@localhost")})));
}

TEST_F(AdminProsody, OnlineSessionsAndEndingOne)
{
    // carol must stay connected through the whole test, to be listed first and then cut off.
    RecordedClient carol(prosodySettings(server(), s("carol"), s("carolpass")));
    ASSERT_TRUE(carol.connectAndWait());
    // The full address, resource included, names this one session and is also what the server's
    // note repeats.
    const QString carolFull = carol.client->boundJid().toString();

    const auto sessions = runTask(a->admin.listOnlineSessions());
    ASSERT_TRUE(sessions);
    EXPECT_EQ(a->admin.sent, QStringList{request(x0133("#get-online-users-list"), kServiceAdminNs,
                                                 {{s("max_items"), s("all")}})});
    QStringList full;
    for (const auto &session : *sessions)
        full << session.fullJid();
    // Prosody lists each online account once, by its bare address.
    EXPECT_TRUE(full.contains(s("carol@localhost"))) << full.join(u' ').toStdString();
    EXPECT_TRUE(full.contains(s("admin@localhost")));
    // Neighbours may be equal, since the order is by user name alone.
    for (int i = 1; i < sessions->size(); ++i)
        EXPECT_LE((*sessions)[i - 1].username, (*sessions)[i].username);

    a->admin.sent.clear();
    const auto note = runTask(a->admin.endUserSession(carolFull));
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, s("Ended 1 session(s) of ") + carolFull);
    EXPECT_EQ(a->admin.sent, QStringList{request(own("#end-user-session"), kAdminNs, {{s("jid"), carolFull}})});
    // The client learns of the end only when the server's close arrives, so its state is polled.
    EXPECT_TRUE(waitUntil([&] { return carol.client->transportState() != xmpp::TransportState::Connected; }));
}

TEST_F(AdminProsody, DeleteOneAndManyAccounts)
{
    // These accounts are made directly on the server and therefore leave no entry in the recorded
    // requests.
    for (const char *user : {"del1", "del2", "del3"})
        ASSERT_TRUE(server().addUser(s(user), s("pw")));
    // Addresses are trimmed and those without "@" are left out, so only del1 reaches the request.
    EXPECT_TRUE(runTask(finished(a->admin.deleteUsers({s("  del1@localhost "), s("no-at-sign")}))));
    EXPECT_EQ(a->admin.sent, QStringList{request(x0133("#delete-user"), kServiceAdminNs, {},
                                                 {{s("accountjids"), {s("del1@localhost")}}})});
    a->admin.sent.clear();
    EXPECT_TRUE(runTask(finished(a->admin.deleteUsers({s("del2@localhost"), s("del3@localhost")}))));
    // Several addresses travel as values of one field in a single request.
    EXPECT_EQ(a->admin.sent, QStringList{request(x0133("#delete-user"), kServiceAdminNs, {},
                                                 {{s("accountjids"), {s("del2@localhost"), s("del3@localhost")}}})});
    const auto rows = runTask(a->admin.listUsers({}));
    ASSERT_TRUE(rows);
    for (const char *user : {"del1", "del2", "del3"})
        EXPECT_FALSE(usernames(*rows).contains(s(user))) << user;

    a->admin.sent.clear();
    // With no usable address left the call completes without an error, and nothing is sent.
    EXPECT_TRUE(runTask(finished(a->admin.deleteUsers({s("nobody"), s("  ")}))));
    EXPECT_TRUE(a->admin.sent.isEmpty());
}

TEST_F(AdminProsody, BulkDeleteFallsBackToOneByOne)
{
    for (const char *user : {"fb1", "fb2", "fb3"})
        ASSERT_TRUE(server().addUser(s(user), s("pw")));
    const QString node = x0133("#delete-user");
    // The bulk request goes unanswered (30 s); one by one, all three go.
    dropNext(*a, node);
    const QStringList all{s("fb1@localhost"), s("fb2@localhost"), s("fb3@localhost")};
    // Once request 1 is out, the clock moves 30 s and the bulk delete times out; the single
    // deletes that follow are answered normally.
    EXPECT_TRUE(a->runSilent(finished(a->admin.deleteUsers(all)), {1}, 30s));
    // Four requests are expected in this order: the bulk one, then one for each account.
    QStringList want{request(node, kServiceAdminNs, {}, {{s("accountjids"), all}})};
    for (const QString &jid : all)
        want << request(node, kServiceAdminNs, {}, {{s("accountjids"), {jid}}});
    EXPECT_EQ(a->admin.sent, want);
    auto rows = runTask(a->admin.listUsers({}));
    ASSERT_TRUE(rows);
    for (const char *user : {"fb1", "fb2", "fb3"})
        EXPECT_FALSE(usernames(*rows).contains(s(user))) << user;

    // The first single delete that fails ends it: accounts before it stay deleted, those after it stay.
    for (const char *user : {"fb4", "fb5", "fb6"})
        ASSERT_TRUE(server().addUser(s(user), s("pw")));
    // Two requests contain fb5, the bulk one and its own single delete, hence the count of 2. The
    // single delete of fb4 does not match and is answered. Requests 1 and 3 are thus the silent
    // ones, which is what runSilent is told below.
    dropNext(*a, node, 2, s("fb5@localhost"));
    QString failure;
    try {
        (void)a->runSilent(finished(a->admin.deleteUsers({s("fb4@localhost"), s("fb5@localhost"), s("fb6@localhost")})),
                           {1, 3}, 30s);
    } catch (const AdminException &e) {
        failure = e.message;
    }
    EXPECT_EQ(failure, s("Server did not respond"));
    // Bulk, fb4 and fb5 make three; no request for fb6 was sent.
    EXPECT_EQ(a->admin.sent.size(), 3);
    rows = runTask(a->admin.listUsers({}));
    ASSERT_TRUE(rows);
    EXPECT_FALSE(usernames(*rows).contains(s("fb4")));
    // fb5 still exists, so the server does not carry out a dropped request either.
    EXPECT_TRUE(usernames(*rows).contains(s("fb5")));
    EXPECT_TRUE(usernames(*rows).contains(s("fb6")));
    (void)runTask(finished(a->admin.deleteUsers({s("fb5@localhost"), s("fb6@localhost")})));
}

TEST_F(AdminProsody, InvitesAndInviteRequests)
{
    const auto link = runTask(a->admin.createInvite());
    ASSERT_TRUE(link);
    // The link is new for each invite, so only the host in it can be checked.
    EXPECT_TRUE(link->contains(s("localhost"))) << link->toStdString();
    EXPECT_EQ(a->admin.sent, QStringList{request(own("#create-invite"), kAdminNs)});

    // Time 0 seeds a request without a time, which the list must return as an absent value and not
    // as 1970.
    for (const auto &[email, time] : {std::pair{"zoe@mail.test", "1700000000"}, std::pair{"amy@mail.test", "0"}})
        (void)runTask(a->admin.runCommand(kProbeNs + s("#seed-invite-request"), kProbeNs,
                                          {{s("email"), s(email)}, {s("time"), s(time)}}));
    a->admin.sent.clear();
    auto requests = runTask(a->admin.listInviteRequests());
    ASSERT_TRUE(requests);
    EXPECT_EQ(a->admin.sent, QStringList{request(own("#list-invite-requests"), kAdminNs)});
    ASSERT_EQ(requests->size(), 2);
    // zoe comes before amy: the list is in the server's order, not sorted by address.
    EXPECT_EQ((*requests)[0].email, s("zoe@mail.test"));
    EXPECT_EQ((*requests)[0].requestedAt->toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ((*requests)[1].email, s("amy@mail.test"));
    EXPECT_FALSE((*requests)[1].requestedAt);

    a->admin.sent.clear();
    EXPECT_EQ(runTask(a->admin.deleteInviteRequest(s("zoe@mail.test"))), s("Invite request of zoe@mail.test deleted"));
    EXPECT_EQ(a->admin.sent,
              QStringList{request(own("#delete-invite-request"), kAdminNs, {{s("email"), s("zoe@mail.test")}})});
    // Deleting the same request again is an error with the server's text, not a silent success.
    EXPECT_EQ(failureOf(a->admin.deleteInviteRequest(s("zoe@mail.test"))), s("No invite request for zoe@mail.test"));
    requests = runTask(a->admin.listInviteRequests());
    ASSERT_TRUE(requests);
    // Only the named request is gone; amy's is still there.
    ASSERT_EQ(requests->size(), 1);
    (void)runTask(a->admin.deleteInviteRequest(s("amy@mail.test")));
}

TEST_F(AdminProsody, ArchiveStatistics)
{
    {
        // The message gives the archive something to report for carol. The inner block ends bob's
        // client before the statistics are asked for.
        RecordedClient bob(prosodySettings(server(), s("bob"), s("bobpass")));
        ASSERT_TRUE(bob.connectAndWait());
        ASSERT_EQ(bob.client->sendRaw(s("<message type='chat' to='carol@localhost'><body>archived</body></message>")),
                  xmpp::SendResult::Sent);
        (void)runTask(bob.client->disconnect(), 5s);
    }
    std::optional<AdminArchiveStats> stats;
    // Sent does not mean that the server has archived the message yet, so the command is repeated
    // for up to 10 s until carol shows up. The last reply stays in stats for the checks below.
    ASSERT_TRUE(waitUntil(
        [&] {
            stats = runTask(a->admin.archiveStats());
            return stats && std::any_of(stats->accounts.begin(), stats->accounts.end(),
                                        [](const auto &acc) { return acc.jid == u"carol@localhost"; });
        },
        10s));
    // Polling may have sent the command several times, so the first request is compared instead of
    // the whole list.
    EXPECT_EQ(a->admin.sent.first(), request(own("#archive-stats"), kAdminNs));
    qint64 sum = 0;
    for (const auto &account : stats->accounts) {
        sum += account.bytes;
        EXPECT_GT(account.messages, 0);
        // An account with messages must have both times; the ASSERT also protects the dereferences
        // that follow.
        ASSERT_TRUE(account.oldest && account.newest);
        EXPECT_LE(*account.oldest, *account.newest);
    }
    // The total must agree with the rows, which holds only if no account line was lost in parsing.
    EXPECT_EQ(stats->totalBytes, sum);
    EXPECT_GT(stats->diskTotal, 0);
    EXPECT_GT(stats->diskFree, 0);
}

TEST_F(AdminProsody, ModulesAndConfigurationReload)
{
    const auto modules = runTask(a->admin.listModules());
    ASSERT_TRUE(modules);
    EXPECT_EQ(a->admin.sent, QStringList{request(kProsodyModulesNs + s("#list"), kProsodyModulesNs)});
    EXPECT_TRUE(modules->contains(s("admin_adhoc")));
    EXPECT_TRUE(modules->contains(s("ostrel_admin")));
    // std::is_sorted compares with QString's operator<, so names are expected in code-unit order.
    EXPECT_TRUE(std::is_sorted(modules->begin(), modules->end()));

    a->admin.sent.clear();
    const auto note = runTask(a->admin.reloadConfig());
    ASSERT_TRUE(note);
    // Only the start is fixed, so the server may add details after it.
    EXPECT_TRUE(note->startsWith(s("Configuration reloaded"))) << note->toStdString();
    EXPECT_EQ(a->admin.sent, QStringList{request(kProsodyConfigNs + s("#reload"), kProsodyConfigNs)});
}

TEST_F(AdminProsody, ReplyShapesAndTheirTexts)
{
    struct Case {
        const char *fragment;
        const char *outcome; // the note text on success, else the failure text
        bool succeeds;
    };
    // Notes in one reply are joined by line breaks. Where the server gives a text, that text is
    // the outcome; without one a fixed text stands in and may name the status, as in "Command
    // failed (canceled)". A note alone does not mean success: "disk almost full" arrives as a
    // failure.
    const std::vector<Case> cases{
        {"#info-only", "line one\nline two", true},
        {"#status-child", "by child", true},
        {"#warn", "disk almost full", false},
        {"#error-empty", "Command failed", false},
        {"#no-status", "Command failed (null)", false},
        {"#canceled", "first\nsecond", false},
        {"#canceled-silent", "Command failed (canceled)", false},
        {"#executing-no-session", "Admin command incomplete", false},
        {"#executing-again", "still working", false},
        {"#executing-again-silent", "Command failed (executing)", false},
        {"#iq-error-text", "Nope, not today", false},
        {"#iq-error-type", "modify", false},
        {"#iq-error-bare", "Permission denied", false},
        {"#no-command", "Invalid admin response", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fragment);
        a->admin.sent.clear();
        QString outcome;
        bool succeeded = false;
        try {
            outcome = runTask(a->admin.runCommand(kProbeNs + s(c.fragment), kProbeNs)).value_or(s("<none>"));
            succeeded = true;
        } catch (const AdminException &e) {
            outcome = e.message;
        }
        EXPECT_EQ(succeeded, c.succeeds);
        EXPECT_EQ(outcome, s(c.outcome));
        // An executing reply is followed up once. If the second reply is executing again, the
        // command fails after two requests and no third is sent. The prefix covers both such
        // cases, while "#executing-no-session" fails after its first request.
        const bool twoSteps = QByteArray(c.fragment).startsWith("#executing-again");
        EXPECT_EQ(a->admin.sent.size(), twoSteps ? 2 : 1);
    }
    // A stock command's server error text comes through unchanged.
    EXPECT_EQ(failureOf(a->admin.runCommand(own("#no-such-command"), kAdminNs)), s("Unknown command"));
}

TEST_F(AdminProsody, ExecutingIsCompletedExactlyOnce)
{
    // The markup characters must come back unchanged in the note, which shows that they survive
    // both directions.
    const AdminFields fields{{s("word"), s("a<b'c")}};
    const AdminMultiFields multi{{s("items"), {s("1"), s("2")}}};
    const QString node = kProbeNs + s("#two-step");
    EXPECT_EQ(runTask(a->admin.runCommand(node, kProbeNs, fields, multi)), s("done a<b'c"));
    // The second step sends the fields again in full, with the action "complete" and the session
    // id from the first reply.
    EXPECT_EQ(a->admin.sent, (QStringList{request(node, kProbeNs, fields, multi),
                                          request(node, kProbeNs, fields, multi, s("complete"), s("S-1"))}));
    // Each step gets an id of its own, so a late answer to the first cannot be taken for the
    // second.
    EXPECT_NE(a->admin.ids[0], a->admin.ids[1]);
}

TEST_F(AdminProsody, NoSessionWithinTheTimeout)
{
    // AdminRig connects in its constructor, so the parts are put together by hand here and
    // connect() is left out.
    ServiceRig idle(prosodyRig(server(), s("admin")));
    RecordingAdminService admin(&idle.service->parts().iq(), idle.service->ownBareJid());
    auto done = std::make_shared<std::optional<QString>>();
    // The lambda captures nothing; as parameters, the pointer and the shared result live in the
    // coroutine's own frame.
    auto drive = [](XmppAdminService *svc, std::shared_ptr<std::optional<QString>> out) -> QCoro::Task<> {
        try {
            (void)co_await svc->runCommand(own("#ping"), kAdminNs);
            *out = s("<no failure>");
        } catch (const AdminException &e) {
            *out = e.message;
        }
    };
    auto runner = drive(&admin, done);
    // The two steps pin the limit: nothing has happened after 14 s, and at 14 + 1 = 15 s the
    // command fails.
    idle.clock.advanceAndSettle(14s);
    EXPECT_FALSE(done->has_value());
    idle.clock.advanceAndSettle(1s);
    ASSERT_TRUE(waitUntil([&] { return done->has_value(); }));
    EXPECT_EQ(**done, s("Server did not respond"));
}

// Administration replies come only from the server the command went to.
TEST_F(AdminProsody, ReplyFromAnotherSenderIsIgnored)
{
    RecordedClient bob(prosodySettings(server(), s("bob"), s("bobpass")));
    ASSERT_TRUE(bob.connectAndWait());
    // The forged reply has to reach the administrator's very session, so it needs the full
    // address.
    const QString adminFull = a->rig.service->client()->boundJid().toString();
    // With the real answer dropped, the forged one is all that could complete the command.
    dropNext(*a, own("#ping"));
    // The harness calls this before the request is handed on, so the forged reply can already be
    // under way when the service starts to wait.
    a->admin.onSend = [&](const QString &id) {
        // A forged "yes, administrator" answer with the pending id.
        (void)bob.client->sendRaw(QStringLiteral("<iq type='result' id='%1' to='%2'>"
                                                 "<command xmlns='http://jabber.org/protocol/commands' "
                                                 "node='%3' status='completed'><note type='info'>ok</note>"
                                                 "</command></iq>")
                                      .arg(id, adminFull, own("#ping")));
    };
    QString failure;
    try {
        (void)a->runSilent(a->admin.runCommand(own("#ping"), kAdminNs), {1}, 15s);
    } catch (const AdminException &e) {
        failure = e.message;
    }
    EXPECT_EQ(failure, s("Server did not respond"));
    // The log entry proves that the forged reply arrived and was turned away; a time-out alone
    // would also follow if it had been lost.
    EXPECT_TRUE(a->rig.logged(s("unexpected sender")));
    // The hook holds references to locals of this test and would forge an answer to the next ping
    // too.
    a->admin.onSend = nullptr;
    EXPECT_EQ(runTask(a->admin.checkIsAdmin()), true);
    (void)runTask(bob.client->disconnect(), 5s);
}

// A reply the client library would pass on is still taken only from the server the command went to.
TEST_F(AdminProsody, ReplyNamingAnotherSenderIsRefusedByTheServiceItself)
{
    // Close matches must fail as well: another account on the same server, and the server's own
    // address with a resource added.
    for (const QString &from : {s("bob@localhost"), s("localhost/forged"), s("evil.example"), QString()}) {
        SCOPED_TRACE(from.toStdString());
        // The harness changes the sender after the client library has delivered the reply, so only
        // the service's own comparison is left to refuse it.
        a->admin.rewriteReply = [from](xmpp::XmlElement &reply) { reply.setAttribute(QStringLiteral("from"), from); };
        QString failure;
        try {
            (void)runTask(a->admin.runCommand(own("#ping"), kAdminNs));
        } catch (const AdminException &e) {
            failure = e.message;
        }
        // The text is the one used for a time-out, but the clock was not moved: the refused reply
        // ends the command at once.
        EXPECT_EQ(failure, s("Server did not respond"));
    }
    a->admin.rewriteReply = nullptr;
    EXPECT_EQ(runTask(a->admin.checkIsAdmin()), true);
}

// Form values such as a new user's password never reach a log line, not even on a time-out.
TEST_F(AdminProsody, PasswordNeverLoggedOnTimeout)
{
    const QString password = s("Very-Secret-Pw-4711");
    // Only an unanswered add leads to the time-out entry, the log line that deals with this
    // request.
    dropNext(*a, x0133("#add-user"));
    QString failure;
    try {
        (void)a->runSilent(finished(a->admin.addUser(s("quiet"), password)), {1}, 15s);
    } catch (const AdminException &e) {
        failure = e.message;
    }
    EXPECT_EQ(failure, s("Server did not respond"));
    EXPECT_EQ(a->admin.sent.size(), 1); // no vCard step after a failed add
    // This makes sure that the time-out was logged, with the request's id; otherwise the search
    // below could pass on a log that says nothing about it.
    EXPECT_TRUE(a->rig.logged(s("[rawiq] TIMEOUT id=") + a->admin.ids[0]));
    for (const QString &line : a->rig.log) {
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
        // The new account's address is a form value too and must stay out of the log like the
        // password.
        EXPECT_FALSE(line.contains(s("quiet@localhost"))) << line.toStdString();
    }
}

// Two commands in flight together: each reply is matched by its own id.
TEST_F(AdminProsody, CommandsInFlightTogether)
{
    auto both = [](XmppAdminService *svc) -> QCoro::Task<QString> {
        // Both commands are started before either is awaited, and the second is awaited first, so
        // the replies cannot be told apart by order.
        auto modules = svc->listModules();
        auto ping = svc->runCommand(own("#ping"), kAdminNs);
        const QString pong = co_await std::move(ping);
        const QStringList names = co_await std::move(modules);
        co_return pong + QLatin1Char(' ') + QString::number(names.contains(s("ostrel_admin")));
    };
    // "ok" is the note of the ping, and 1 is the true from contains() turned into a number.
    EXPECT_EQ(runTask(both(&a->admin)), s("ok 1"));
    EXPECT_EQ(a->admin.sent.size(), 2);
}
