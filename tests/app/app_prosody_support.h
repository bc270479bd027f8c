// The product's account objects against the Prosody fixture: real encryption and linking, pasted codes
// instead of a camera.
#pragma once

#include "app_test_support.h"
#include "e2e/e2e_rig.h"

namespace ostrel::test {

inline OstrelAppDeps prosodyAppDeps(std::shared_ptr<SecureStore> secure)
{
    auto deps = quickDeps(std::move(secure));
    deps.xmppOptions.port = quint16(e2eServer().httpsPort());
    deps.xmppOptions.caCertificateFiles = {e2eServer().caFile()};
    deps.defaultHost = QStringLiteral("localhost");
    deps.scannerUsesCamera = false;
    const OstrelAppDeps standard = OstrelAppDeps::standard();
    deps.createChatBloc = standard.createChatBloc;
    deps.attachEncryption = standard.attachEncryption;
    deps.deviceLink = standard.deviceLink;
    return deps;
}

} // namespace ostrel::test
