// One device of an account against the shared Prosody, for the chat state manager's tests: a store of its own,
// a memory secure store and a silent log. The test makes the manager (`Bloc`) on the device's store and service;
// the device closes it before the service goes.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/xmpp_service.h"
#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "support/temp_dir.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace ostrel::test {

template <class Bloc>
struct ChatProsodyDevice {
    // `port`: where the service connects (a relay in front of the server, or the server itself).
    ChatProsodyDevice(const QString &user, quint16 port)
    {
        db = runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(XmppService::newStanzaId())))
                 .value_or(nullptr);
        XmppServiceOptions options;
        options.port = port;
        options.caCertificateFiles = {ProsodyServer::shared().caFile()};
        options.logSink = [](xmpp::LogLevel, const QString &) {};
        service = std::make_unique<XmppService>(db.get(), std::make_shared<MemorySecureStore>(),
                                                QStringLiteral("localhost"), dir.path(), user + QStringLiteral("@localhost"),
                                                user + QStringLiteral("pass"), options);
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
        if (service && !service->isStopped())
            (void)runTask(service->disconnect(), std::chrono::seconds(5));
        service.reset();
        if (db)
            (void)runTask(db->close(), std::chrono::seconds(5));
    }
    ChatProsodyDevice(const ChatProsodyDevice &) = delete;
    ChatProsodyDevice &operator=(const ChatProsodyDevice &) = delete;

    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> service;
    std::unique_ptr<Bloc> bloc;
    int connected = 0;
    bool syncing = false;
};

} // namespace ostrel::test
