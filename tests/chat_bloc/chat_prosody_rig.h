// One device of an account against the shared Prosody, for the chat state manager's tests: a store of its own,
// a memory secure store and a silent log. The test makes the manager (`Bloc`) on the device's store and service;
// the device closes it before the service goes.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/credentials/memory_secure_store.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/service_home.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace ostrel::test {

template <class Bloc>
struct ChatProsodyDevice : ServiceHome {
    // `port`: where the service connects (a relay in front of the server, or the server itself).
    ChatProsodyDevice(const QString &user, quint16 port)
    {
        openStore(ChatDatabase::dbNameForJid(XmppService::newStanzaId()));
        ServiceSetup setup{user + QStringLiteral("@localhost"), user + QStringLiteral("pass")};
        setup.options.port = port;
        setup.options.caCertificateFiles = {ProsodyServer::shared().caFile()};
        setup.options.logSink = [](xmpp::LogLevel, const QString &) {};
        buildService(std::move(setup));
        QObject::connect(service.get(), &XmppService::state, service.get(), [this](const XmppEvent &e) {
            if (typeOf(e) == XmppEventType::connected)
                ++connected;
        });
        QObject::connect(service.get(), &XmppService::archiveSyncing, service.get(),
                         [this](bool on) { syncing = on; });
        service->initialize();
    }
    ~ChatProsodyDevice()
    {
        if (bloc && !bloc->isClosed())
            (void)runTask(bloc->close());
        bloc.reset();
        closeStore();
    }

    std::unique_ptr<Bloc> bloc;
    int connected = 0;
    bool syncing = false;
};

} // namespace ostrel::test
