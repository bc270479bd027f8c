// The messaging service of a benchmark's account: on the benchmark's store, with a memory secure store and a
// silent log unless the options give one.
#pragma once

#include "support/service_home.h"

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
    test::ServiceSetup setup(jid, password, host);
    setup.options = std::move(options);
    return test::makeService(db, dataDir, std::move(setup));
}

} // namespace ostrel::bench
