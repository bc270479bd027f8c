// The encryption layer's pure decisions: refresh throttles, whether a send missed every current device, and
// where a receipt goes.
#include "data/network/xmpp_service_e2e.h"

#include <gtest/gtest.h>

using namespace ostrel;

TEST(E2eLayerRules, DeviceRefreshDueRecordsOnlyWhenDue)
{
    QHash<QString, qint64> times;
    struct Step {
        qint64 now;
        bool due;
        qint64 recorded;
    };
    const QList<Step> steps = {{1000, true, 1000}, {1000 + 299999, false, 1000}, {1000 + 300000, true, 301000},
                               {301001, false, 301000}};
    for (const Step &s : steps) {
        EXPECT_EQ(XmppE2e::deviceRefreshDue(times, QStringLiteral("bob@x"), s.now, 300000), s.due) << s.now;
        EXPECT_EQ(times.value(QStringLiteral("bob@x")), s.recorded) << s.now;
    }
    EXPECT_TRUE(XmppE2e::deviceRefreshDue(times, QStringLiteral("carol@x"), 301001, 300000));
}

TEST(E2eLayerRules, SendMissedCurrentDevices)
{
    const auto devices = [](QList<qint64> ids) {
        QList<PeerDevice> out;
        for (qint64 id : ids) {
            PeerDevice d;
            d.deviceId = id;
            out << d;
        }
        return out;
    };
    struct Case {
        QSet<qint64> reached;
        QList<qint64> current;
        bool missed;
    };
    const QList<Case> cases = {
        {{}, {}, false}, {{3}, {}, false}, {{}, {3}, true}, {{3, 7}, {7, 9}, false}, {{3}, {7, 9}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(XmppE2e::sendMissedCurrentDevices(c.reached, devices(c.current)), c.missed);
}

TEST(E2eLayerRules, ReceiptTarget)
{
    const auto message = [](QString chat, QString localId, std::optional<QString> stanzaId, bool outgoing) {
        ChatMessage m;
        m.chatJid = chat;
        m.localId = localId;
        m.stanzaId = stanzaId;
        m.isOutgoing = outgoing;
        return m;
    };
    using Target = std::optional<std::pair<QString, QString>>;
    EXPECT_EQ(XmppE2e::e2eReceiptTarget(message(QStringLiteral("b@x"), QStringLiteral("L"), QStringLiteral("S"), false)),
              (Target{{QStringLiteral("b@x"), QStringLiteral("L")}}));
    EXPECT_EQ(XmppE2e::e2eReceiptTarget(message(QStringLiteral("b@x"), QString(), QStringLiteral("S"), false)),
              (Target{{QStringLiteral("b@x"), QStringLiteral("S")}}));
    EXPECT_EQ(XmppE2e::e2eReceiptTarget(message(QStringLiteral("b@x"), QString(), std::nullopt, false)), std::nullopt);
    EXPECT_EQ(XmppE2e::e2eReceiptTarget(message(QStringLiteral("b@x"), QStringLiteral("L"), {}, true)), std::nullopt);
    EXPECT_EQ(XmppE2e::e2eReceiptTarget(message(QStringLiteral("feedback"), QStringLiteral("L"), {}, false)), std::nullopt);
}
