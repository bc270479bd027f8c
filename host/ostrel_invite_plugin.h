// Host end of "ostrel/invite": invite links opened with the program reach the library as "onLink", or wait
// for its "getInitialLink" while the channel does not exist yet.
#pragma once

#include "engine/method_channel.h"

#include <optional>

namespace ostrel::host {

inline const QString kInviteChannel = QStringLiteral("ostrel/invite");

class OstrelInvitePlugin {
public:
    OstrelInvitePlugin() = delete;

    static void registerWith(engine::BinaryMessenger *messenger);
    static void reset();

    static engine::MethodChannel *channel();
    // The link opened before the channel existed, until "getInitialLink" takes it.
    static std::optional<QString> pending;

    // True for "ostrel://join?token=T" with the scheme written exactly so and T 8 to 128 letters, digits,
    // "_" or "-", given once.
    [[nodiscard]] static bool isInviteLink(const QString &text);
    // Hands a link to the library: "onLink" when the channel exists, else kept in `pending` (the last one wins).
    static void deliver(const QString &link);
};

} // namespace ostrel::host
