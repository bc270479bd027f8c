// A sign-in and a chat message go through a real server with the feedback log's hooks installed; the
// report that would be sent to the feedback inbox must hold neither the password nor the message body.
#include "data/feedback/feedback_log.h"
#include "data/feedback/machine_specs.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "xmpp/client_harness.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;

TEST(FeedbackSecrets, ReportHoldsNoPasswordAndNoMessageBody)
{
    auto &server = ProsodyServer::shared();
    ASSERT_TRUE(server.running()) << server.error().toStdString();
    const QString password = QStringLiteral("Pw-s3cret-9Qx");
    const QString body = QStringLiteral("MARKER-BODY-7f3a the meeting is at noon");
    ASSERT_TRUE(server.addUser(QStringLiteral("dora"), password));
    ASSERT_TRUE(server.addUser(QStringLiteral("emil"), password));

    FeedbackLog &log = FeedbackLog::instance();
    log.install();

    // A failed sign-in first, then a good one, as a user would.
    RecordedClient wrong(prosodySettings(server, QStringLiteral("dora"), password + QStringLiteral("-typo")));
    wrong.client->setLogSink(log.xmppLogSink());
    wrong.client->connect();
    ASSERT_TRUE(waitUntil([&] { return !wrong.authFailures.isEmpty(); }, 10s));

    RecordedClient dora(prosodySettings(server, QStringLiteral("dora"), password));
    RecordedClient emil(prosodySettings(server, QStringLiteral("emil"), password));
    dora.client->setLogSink(log.xmppLogSink());
    emil.client->setLogSink(log.xmppLogSink());
    ASSERT_TRUE(dora.connectAndWait());
    ASSERT_TRUE(emil.connectAndWait());
    // Messages to a bare address reach available resources only.
    ASSERT_EQ(emil.client->sendRaw(QStringLiteral("<presence/>")), xmpp::SendResult::Sent);
    spinFor(100ms);

    // What the application itself prints goes through the Qt message handler.
    qInfo().noquote() << "[send] message to emil@localhost queued";
    const auto message = chatMessage(QStringLiteral("emil@localhost"), body);
    qDebug().noquote() << "[send] outgoing stanza" << message.toString();
    EXPECT_NE(dora.client->send(message), xmpp::SendResult::Refused);
    ASSERT_TRUE(waitUntil([&] { return emil.bodies().contains(body); }, 10s));
    qInfo().noquote() << "[login] signed in with password=" + password;

    const QString report = log.writeReport(feedbackDraft(feedbackArchLabel(), QString(), machineSpecs(), QStringLiteral("0.1.0")));
    ASSERT_FALSE(report.isEmpty());
    QFile f(report);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());

    // The log did record the session...
    EXPECT_TRUE(text.contains(u"INFO [xmpp] authenticated")) << text.toStdString();
    EXPECT_TRUE(text.contains(u"WARNING [xmpp] authentication failed: not-authorized")) << text.toStdString();
    EXPECT_TRUE(text.contains(u"[send] message to emil@localhost queued"));
    // ...but none of its secrets.
    for (const QString &secret : {password, QStringLiteral("MARKER-BODY-7f3a"), QStringLiteral("meeting is at noon")})
        EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " leaked:\n" << text.toStdString();

    EXPECT_TRUE(runTask(dora.client->disconnect(), 5s));
    EXPECT_TRUE(runTask(emil.client->disconnect(), 5s));
}
