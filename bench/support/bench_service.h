// The messaging service of a benchmark's account: on the benchmark's store, with a memory secure store and a
// silent log unless the options give one.
#pragma once

#include "data/network/credentials/memory_secure_store.h"
#include "data/network/xmpp_service.h"

#include <QString>

#include <memory>
#include <utility>

namespace ostrel::bench {

inline std::unique_ptr<XmppService> makeService(ChatDatabase *db, const QString &host, const QString &dataDir,
                                                const QString &jid, const QString &password,
                                                XmppServiceOptions options = {})
{
    if (!options.logSink)
        options.logSink = [](xmpp::LogLevel, const QString &) {};
    return std::make_unique<XmppService>(db, std::make_shared<MemorySecureStore>(), host, dataDir, jid, password,
                                         std::move(options));
}

} // namespace ostrel::bench
