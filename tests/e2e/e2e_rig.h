// One device of an account with the encryption layer installed, on a real store and a memory keychain
// against the shared Prosody. A device can be restarted on the same store and keychain, and a second device
// of the same account gets a store of its own.
#pragma once

#include "crypto/e2e/e2e_keystore.h"
#include "crypto/e2e/e2e_worker.h"
#include "data/local/chat_database.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/xmpp_service_parts.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "network/manual_clock.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/service_home.h"
#include "xmpp/xmpp_client.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace ostrel::test {

inline ProsodyServer &e2eServer()
{
    auto &s = ProsodyServer::shared();
    if (!s.running()) {
        EXPECT_TRUE(s.start()) << s.error().toStdString();
    }
    return s;
}

// "<user>@localhost" with the password "<user>pass".
inline QString e2eAccount(const QString &user)
{
    EXPECT_TRUE(e2eServer().addUser(user, user + QStringLiteral("pass")));
    return user + QStringLiteral("@localhost");
}

// Where a device connects when not to the shared server's HTTPS port (a relay, a server of its own).
struct E2eLink {
    quint16 port = 0;
    QString caFile;
    int archivePageSize = 0; // the service's own when 0
};

struct E2eDevice : ServiceHome {
    // A new device (own store) of the account; `secure` shared when given (a restart).
    // Under `profile` the device keeps its secrets in that instance profile's items of the keychain.
    explicit E2eDevice(const QString &user, std::shared_ptr<SecureStore> keychain = {}, bool manualClock = false,
                       QString profile = {}, E2eLink via = {})
        : user(user), profile(std::move(profile)), link(std::move(via)),
          secure(keychain ? std::move(keychain) : std::make_shared<MemorySecureStore>())
    {
        if (manualClock)
            clock = std::make_unique<ManualClock>();
        dbName = ChatDatabase::dbNameForJid(XmppService::newStanzaId());
        start(true);
    }
    ~E2eDevice() { stop(); }

    void start(bool withLayer)
    {
        openStore(dbName);
        ServiceSetup setup{jid(), user + QStringLiteral("pass"), QStringLiteral("localhost"), secure};
        XmppServiceOptions &options = setup.options;
        options.port = link.port ? link.port : quint16(e2eServer().httpsPort());
        options.caCertificateFiles = {link.caFile.isEmpty() ? e2eServer().caFile() : link.caFile};
        options.logSink = [this](xmpp::LogLevel, const QString &line) { log << line; };
        options.clock = otherClock ? otherClock : clock.get();
        options.instanceProfile = profile;
        options.archivePageSize = link.archivePageSize;
        buildService(std::move(setup));
        QObject::connect(service.get(), &XmppService::state, service.get(), [this](const XmppEvent &e) {
            states.push_back(e);
            if (typeOf(e) == XmppEventType::connected)
                ++connected;
        });
        QObject::connect(service.get(), &XmppService::events, service.get(),
                         [this](const XmppEvent &e) { events.push_back(e); });
        if (withLayer)
            layer = &installE2eLayer(*service);
        service->initialize();
    }
    void stop()
    {
        layer = nullptr;
        closeStore();
    }
    void restart()
    {
        stop();
        states.clear();
        log.clear();
        connected = 0;
        start(true);
    }

    QString jid() const { return user + QStringLiteral("@localhost"); }
    bool connect()
    {
        service->connect();
        return waitUntil([&] { return connected > 0 && service->sessionReady(); }, std::chrono::seconds(20));
    }
    // Connects and waits for the bootstrap to finish (done, link required, or failed).
    // A failure prints the device's log.
    bool bootstrap()
    {
        const bool done = connect() && waitUntil(
                                           [&] {
                                               return layer->bootstrap().bootstrapEnsured() && !layer->bootstrap().bootstrapRunning() &&
                                                      (logged(QStringLiteral("[e2e] bootstrap done")) ||
                                                       layer->bootstrap().linkRequired() ||
                                                       logged(QStringLiteral("bootstrap failed")));
                                           },
                                           std::chrono::seconds(40));
        if (!done)
            printLog(QStringLiteral("bootstrap did not finish"));
        return done;
    }
    void printLog(const QString &why) const
    {
        std::fprintf(stderr, "--- %s: %s; its log:\n", qUtf8Printable(jid()), qUtf8Printable(why));
        for (const QString &line : log)
            std::fprintf(stderr, "  %s\n", qUtf8Printable(line));
        std::fprintf(stderr, "--- end of log\n");
    }
    bool logged(const QString &fragment) const
    {
        return std::any_of(log.begin(), log.end(), [&](const QString &l) { return l.contains(fragment); });
    }
    template <class Event>
    std::vector<Event> statesOf() const
    {
        std::vector<Event> out;
        for (const XmppEvent &e : states) {
            if (const auto *of = std::get_if<Event>(&e))
                out.push_back(*of);
        }
        return out;
    }
    int countStates(XmppEventType type) const
    {
        return int(std::count_if(states.begin(), states.end(), [&](const XmppEvent &e) { return typeOf(e) == type; }));
    }
    std::optional<DeviceIdentity> identity() { return runTask(db->getDeviceIdentity(jid())).value_or(std::nullopt); }
    std::optional<AccountIdentity> account(const QString &of)
    {
        return runTask(db->getAccountIdentity(of)).value_or(std::nullopt);
    }
    QList<PeerDevice> activeDevices(const QString &of)
    {
        return runTask(db->getActivePeerDevices(of)).value_or(QList<PeerDevice>());
    }
    E2eKeystore keystore() const { return E2eKeystore(secure, profile); }
    std::optional<xmpp::XmlElement> iq(const QString &text, const QString &id)
    {
        return runTask(service->parts().iq().sendIqXml(text, id)).value_or(std::nullopt);
    }

    QString user;
    QString profile;
    E2eLink link;
    std::unique_ptr<ManualClock> clock;
    // A clock of the test's own, used in place of the manual one when set before start.
    ServiceClock *otherClock = nullptr;
    std::shared_ptr<SecureStore> secure;
    QString dbName;
    XmppE2e *layer = nullptr;
    std::vector<XmppEvent> states;
    std::vector<XmppEvent> events;
    QStringList log;
    int connected = 0;
};

// Shared by the encryption suites.
inline std::optional<ChatMessage> stored(E2eDevice &d, const QString &localId)
{
    return runTask(d.db->getByLocalId(localId)).value_or(std::nullopt);
}

// The message is stored and readable on the device (and, when given, `ready` holds for it).
inline bool arrives(E2eDevice &d, const QString &localId, const std::function<bool(const ChatMessage &)> &ready = {},
                    std::chrono::milliseconds within = std::chrono::seconds(20))
{
    return waitUntil(
        [&] {
            const auto m = stored(d, localId);
            return m && m->decryptState == QLatin1String("ok") && (!ready || ready(*m));
        },
        within);
}

inline std::string dump(const E2eDevice &d) { return d.log.join(QLatin1Char('\n')).toStdString(); }

inline int loggedTimes(const E2eDevice &d, const QString &fragment)
{
    return int(std::count_if(d.log.begin(), d.log.end(), [&](const QString &l) { return l.contains(fragment); }));
}

inline const xmpp::XmlElement *findEncrypted(const xmpp::XmlElement &e)
{
    if (e.name() == u"encrypted" && e.namespaceUri() == u"urn:ostrel:e2e:0")
        return &e;
    for (const auto &child : e.children())
        if (const auto *found = findEncrypted(child))
            return found;
    return nullptr;
}

// Records the encrypted elements a device receives.
struct Inbox {
    explicit Inbox(E2eDevice &d)
    {
        connection = QObject::connect(d.service->client(), &xmpp::XmppClient::messageReceived, d.service.get(),
                                      [this](const xmpp::Stanza &s) {
                                          if (const auto *enc = findEncrypted(s.element))
                                              received.push_back(*enc);
                                      });
    }
    ~Inbox() { QObject::disconnect(connection); }
    std::vector<xmpp::XmlElement> received;
    QMetaObject::Connection connection;
};

} // namespace ostrel::test
