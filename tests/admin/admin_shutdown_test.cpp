// Shutting the server down, on a server instance of its own.
#include "admin_harness.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <gtest/gtest.h>


using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

// Running and not a zombie (the server's parent is gone; nobody may reap it at once).
bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
}

} // namespace

TEST(AdminShutdown, ShutsTheServerDown)
{
    ProsodyServer dedicated;
    ASSERT_TRUE(dedicated.start()) << dedicated.error().toStdString();
    const qint64 pid = dedicated.pid();
    ASSERT_TRUE(processAlive(pid));
    {
        AdminRig a(dedicated);
        ASSERT_TRUE(a.connected);
        // A non-administrator is refused and the server stays up.
        AdminRig bob(dedicated, QStringLiteral("bob"));
        ASSERT_TRUE(bob.connected);
        EXPECT_EQ(failureOf(bob.admin.shutdownServer()).toStdString(),
                  "You don't have permission to execute this command");
        EXPECT_TRUE(processAlive(pid));

        EXPECT_EQ(runTask(a.admin.shutdownServer()), QStringLiteral("Server is about to shut down"));
        EXPECT_EQ(a.admin.sent,
                  QStringList{XmppAdminService::buildCommandXml(
                      QStringLiteral("ID"), QStringLiteral("localhost"), QStringLiteral("admin@localhost"),
                      kServiceAdminNs + QStringLiteral("#shutdown"), QStringLiteral("execute"), {}, kServiceAdminNs,
                      {})});
        // After Prosody's default delay of 5 s the server closes every session and its client port.
        EXPECT_TRUE(waitUntil([&] { return a.rig.service->client()->transportState() != xmpp::TransportState::Connected; },
                              20s));
        EXPECT_TRUE(waitUntil([&] { return bob.rig.service->client()->transportState() != xmpp::TransportState::Connected; }));
        QFile log(dedicated.runDir() + QStringLiteral("/prosody.log"));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        EXPECT_TRUE(text.contains("Server being shut down by admin@localhost"));
        EXPECT_TRUE(text.contains("Shutting down: Shutdown by adhoc command"));
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(dedicated.c2sPort()));
        EXPECT_FALSE(probe.waitForConnected(2000));
        // Prosody 0.12.3 then fails in its shutdown timer ("Not running in an async context") and the process
        // lingers; the fixture stops it.
    }
    dedicated.stop();
}
