// Push registration against a real Prosody with the service's push module: the register, unregister and
// read-sync IQs arrive with exactly the elements of the wire format, and no token reaches a log line.
#include "data/network/host/push_bridge.h"
#include "network/host/push_host_fake.h"
#include "network/service_harness.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::test;
using namespace std::chrono_literals;

namespace {

const QString kToken = QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f9");

ProsodyServer &server()
{
    auto &s = ProsodyServer::shared();
    EXPECT_TRUE(s.running()) << s.error().toStdString();
    return s;
}

// What the server's push module accepted from `account`, one payload per line, in arrival order.
QStringList received(const QString &account)
{
    QFile file(server().runDir() + QStringLiteral("/data/ostrel_push_received.log"));
    QStringList out;
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QString prefix = account + QLatin1Char(' ');
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(prefix))
            out << line.mid(prefix.size());
    }
    return out;
}

class DeviceOps : public RecordingE2eOps {
public:
    DeviceOps(QStringList *trace, qint64 device) : RecordingE2eOps(trace), _device(device) {}
    std::optional<qint64> ownDeviceId() const override { return _device; }

private:
    qint64 _device;
};

void answerAsAHostWithAToken(FakePushHost &host)
{
    host.answer(QStringLiteral("requestPermission"), true);
    host.answer(QStringLiteral("getToken"), kToken);
    host.answer(QStringLiteral("apnsUsesSandbox"), true);
    OstrelPush::setPackageInfoSource([] { return PackageInfo{QStringLiteral("1.4.0"), QStringLiteral("77")}; });
}

void expectNoToken(const QStringList &lines)
{
    for (const QString &line : lines)
        EXPECT_FALSE(line.contains(kToken)) << line.toStdString();
}

} // namespace

TEST(PushProsody, RegisterUnregisterAndReadSyncReachTheServer)
{
    FakePushHost host;
    answerAsAHostWithAToken(host);
    ServiceRig rig(prosodyRig(server(), QStringLiteral("alice")));
    rig.service->setE2eOperations(std::make_unique<DeviceOps>(&rig.probe.trace, 4242));

    // What the application core does after "connected"; the IQ waits for the session.
    (void)OstrelPush::loadClientVersion();
    const auto token = runTask(OstrelPush::ensureToken()).value_or(std::nullopt);
    ASSERT_EQ(token, kToken);
    const bool sandbox = runTask(OstrelPush::apnsUsesSandbox()).value_or(false);
    rig.service->registerPushToken(*token, sandbox);
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));

    const QString registration = QStringLiteral(
        "<register xmlns='urn:ostrel:push:0'><token>%1</token><platform>macos</platform><sandbox>true</sandbox>"
        "<version>1.4.0+77</version><device>4242</device><callcancel/></register>")
                                     .arg(kToken);
    ASSERT_TRUE(waitUntil([] { return received(QStringLiteral("alice@localhost")).size() >= 1; }));
    EXPECT_EQ(received(QStringLiteral("alice@localhost")).at(0), registration);

    // The encryption layer attached its device: registered again with the cached token.
    ASSERT_TRUE(runTask(rig.service->parts().push().reregisterPushWithDevice()));
    ASSERT_TRUE(waitUntil([] { return received(QStringLiteral("alice@localhost")).size() >= 2; }));
    EXPECT_EQ(received(QStringLiteral("alice@localhost")).at(1), registration);

    // Read sync: the badge is clamped and the chat key escaped; the server answers a well-formed IQ.
    for (const auto &[chat, badge, expectedBadge] :
         {std::tuple{QStringLiteral("bob@localhost"), qint64(12000), QStringLiteral("9999")},
          std::tuple{QStringLiteral("o\"<q>&@localhost"), qint64(3), QStringLiteral("3")}}) {
        const QString id = XmppService::newStanzaId();
        const auto reply =
            runTask(rig.service->parts().iq().sendRawIq(OstrelPush::syncReadIq(badge, chat, id), id))
                .value_or(std::nullopt);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->attribute(u"type"), QStringLiteral("result"));
        const auto sync = xmpp::XmlElement::parse(received(QStringLiteral("alice@localhost")).last());
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync->name(), QStringLiteral("sync"));
        EXPECT_EQ(sync->namespaceUri(), QStringLiteral("urn:ostrel:push:0"));
        ASSERT_EQ(sync->children().size(), 1u);
        const xmpp::XmlElement &read = sync->children().front();
        EXPECT_EQ(read.name(), QStringLiteral("read"));
        EXPECT_EQ(read.attribute(u"jid"), chat);
        EXPECT_EQ(read.attribute(u"badge"), expectedBadge);
        EXPECT_TRUE(read.children().empty());
    }

    // Sign-out removes the registration and waits for the answer.
    ASSERT_TRUE(runTask(rig.service->unregisterPushToken(), 5s));
    EXPECT_EQ(received(QStringLiteral("alice@localhost")).last(),
              QStringLiteral("<unregister xmlns='urn:ostrel:push:0'><token>%1</token></unregister>").arg(kToken));

    expectNoToken(rig.log);
    expectNoToken(host.log);
}

TEST(PushProsody, TheServerModuleRefusesAPayloadOutsideTheWireFormat)
{
    FakePushHost host;
    ServiceRig rig(prosodyRig(server(), QStringLiteral("carol")));
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    const QString id = XmppService::newStanzaId();
    const QString noCallCancel = QStringLiteral("<iq type=\"set\" id=\"%1\"><register xmlns=\"urn:ostrel:push:0\">"
                                                "<token>ab</token><platform>macos</platform><sandbox>yes</sandbox>"
                                                "</register></iq>")
                                     .arg(id);
    const auto reply = runTask(rig.service->parts().iq().sendRawIq(noCallCancel, id)).value_or(std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->attribute(u"type"), QStringLiteral("error"));
    EXPECT_TRUE(received(QStringLiteral("carol@localhost")).isEmpty());

    // Without a device id or version the elements are left out, and the server takes it.
    rig.service->registerPushToken(kToken, false);
    ASSERT_TRUE(waitUntil([] { return !received(QStringLiteral("carol@localhost")).isEmpty(); }));
    EXPECT_EQ(received(QStringLiteral("carol@localhost")).at(0),
              QStringLiteral("<register xmlns='urn:ostrel:push:0'><token>%1</token><platform>macos</platform>"
                             "<sandbox>false</sandbox><callcancel/></register>")
                  .arg(kToken));
}

TEST(PushProsody, ARegistrationWithoutASessionWithinTwentySecondsIsDropped)
{
    FakePushHost host;
    ServiceRig rig(prosodyRig(server(), QStringLiteral("bob")));
    rig.service->registerPushToken(kToken, false);
    rig.clock.advance(20s);
    spinFor(50ms);
    rig.service->connect();
    ASSERT_TRUE(rig.connectedCount(1));
    // A read sync after the session started is the barrier: everything sent before it has arrived.
    const QString id = XmppService::newStanzaId();
    ASSERT_TRUE(runTask(rig.service->parts().iq().sendRawIq(
                            OstrelPush::syncReadIq(1, QStringLiteral("alice@localhost"), id), id))
                    .value_or(std::nullopt));
    const QStringList lines = received(QStringLiteral("bob@localhost"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.at(0).startsWith(u"<sync"));
}
