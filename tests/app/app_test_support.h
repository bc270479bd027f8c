// An application state on a temporary data root with an in-memory or real secure store.
#pragma once

#include "data/network/credentials/memory_secure_store.h"
#include "presentation/app_state/ostrel_app.h"

#include "tests/support/temp_dir.h"

#include <memory>

namespace ostrel::test {

inline OstrelAppDeps quickDeps(std::shared_ptr<SecureStore> store = std::make_shared<MemorySecureStore>())
{
    OstrelAppDeps deps;
    deps.secureStore = std::move(store);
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
