// A messaging service on a store of its own in a temporary directory, made as the tests and benchmarks make one.
#pragma once

#include "data/local/chat_database.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/xmpp_service.h"
#include "support/coro_helpers.h"
#include "support/temp_dir.h"

#include <QString>

#include <chrono>
#include <memory>
#include <utility>

namespace ostrel::test {

// What a service is made with besides its store and data directory.
struct ServiceSetup {
    ServiceSetup() = default;
    ServiceSetup(QString jid, QString password, QString host = QStringLiteral("localhost"),
                 std::shared_ptr<SecureStore> secure = {})
        : jid(std::move(jid)), password(std::move(password)), host(std::move(host)), secure(std::move(secure))
    {
    }

    QString jid = QStringLiteral("alice@localhost");
    QString password = QStringLiteral("alicepass");
    QString host = QStringLiteral("localhost");
    // A fresh memory store when none is given.
    std::shared_ptr<SecureStore> secure;
    XmppServiceOptions options;
};

inline std::unique_ptr<XmppService> makeService(ChatDatabase *db, const QString &dataDir, ServiceSetup setup)
{
    std::shared_ptr<SecureStore> secure =
        setup.secure ? std::move(setup.secure) : std::make_shared<MemorySecureStore>();
    return std::make_unique<XmppService>(db, std::move(secure), setup.host, dataDir, setup.jid, setup.password,
                                         std::move(setup.options));
}

// Owns the directory, the store in it and the service on both. The service goes before the store closes; a rig
// whose options reach into its own members closes the store in its destructor.
struct ServiceHome {
    ServiceHome() = default;
    ServiceHome(const ServiceHome &) = delete;
    ServiceHome &operator=(const ServiceHome &) = delete;
    ~ServiceHome() { closeStore(); }

    // `name`: ChatDatabase::dbNameForJid of the account, or of a fresh id for a store of its own.
    ChatDatabase *openStore(const QString &name)
    {
        db = runTask(ChatDatabase::open(dir.path(), name)).value_or(nullptr);
        return db.get();
    }
    XmppService &buildService(ServiceSetup setup)
    {
        service = makeService(db.get(), dir.path(), std::move(setup));
        return *service;
    }
    // Disconnects the service unless it stopped (or `disconnect` is false), then drops it.
    void dropService(bool disconnect = true)
    {
        if (disconnect && service && !service->isStopped())
            (void)runTask(service->disconnect(), std::chrono::seconds(5));
        service.reset();
    }
    void closeStore(bool disconnect = true)
    {
        dropService(disconnect);
        if (db)
            (void)runTask(db->close(), std::chrono::seconds(5));
        db.reset();
    }

    TempDir dir;
    std::unique_ptr<ChatDatabase> db;
    std::unique_ptr<XmppService> service;
};

} // namespace ostrel::test
