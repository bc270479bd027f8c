// The scripted server offering stream management, and a signed-in client keeping its state in a private folder.
#pragma once

#include "client_harness.h"
#include "fake_xmpp_server.h"
#include "support/temp_dir.h"

#include <memory>

namespace ostrel::test {

struct FakeSmSession {
    // Starts the server and signs the client in; false when either fails.
    [[nodiscard]] bool start()
    {
        fake.offerSm = true;
        if (!fake.listen())
            return false;
        client = std::make_unique<RecordedClient>(fakeServerSettings(fake.port(), data.path()));
        return client->connectAndWait(std::chrono::seconds(5));
    }

    TempDir data;
    FakeXmppServer fake;
    std::unique_ptr<RecordedClient> client;
};

} // namespace ostrel::test
