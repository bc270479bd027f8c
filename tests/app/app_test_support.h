// An application state on a temporary data root with an in-memory or real secure store.
#pragma once

#include "data/network/credentials/memory_secure_store.h"
#include "presentation/app_state/ostrel_app.h"
#include "presentation/chat_bloc/chat_bloc.h"

#include "tests/support/temp_dir.h"

#include <memory>

namespace ostrel::test {

inline OstrelAppDeps quickDeps(std::shared_ptr<SecureStore> store = std::make_shared<MemorySecureStore>())
{
    OstrelAppDeps deps;
    deps.secureStore = std::move(store);
    return deps;
}

// A real chat state manager and no camera, signing in to a port where no server answers.
inline OstrelAppDeps deadServerDeps()
{
    auto deps = quickDeps();
    deps.xmppOptions.port = 1;
    deps.xmppOptions.tls = false;
    deps.defaultHost = "127.0.0.1";
    deps.scannerUsesCamera = false;
    deps.createChatBloc = [](ChatDatabase &db, XmppService &xmpp, ChatBlocHost host) -> std::unique_ptr<QObject> {
        return std::make_unique<ChatBloc>(db, xmpp, std::move(host));
    };
    return deps;
}

inline OstrelAppConfig configIn(const TempDir &dir, const QString &profile = {})
{
    OstrelAppConfig config;
    config.dataDir = dir.path();
    config.instanceProfile = profile;
    return config;
}

} // namespace ostrel::test
