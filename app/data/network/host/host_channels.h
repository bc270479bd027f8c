// The library's ends of the two host channels this subsystem speaks on: "ostrel/push" (push, notifications,
// wake and outbox flush) and "ostrel/invite" (invite links).
#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"

#include <QObject>

namespace ostrel {

inline constexpr auto kPushChannelName = "ostrel/push";
inline constexpr auto kInviteChannelName = "ostrel/invite";

class HostChannels : public QObject {
    Q_OBJECT
public:
    // `appSide`: the library's endpoint of the channel bus.
    explicit HostChannels(engine::BinaryMessenger *appSide, QObject *parent = nullptr);

    [[nodiscard]] engine::MethodChannel &push() { return _push; }
    [[nodiscard]] engine::MethodChannel &invite() { return _invite; }

private:
    engine::MethodChannel _push;
    engine::MethodChannel _invite;
};

} // namespace ostrel
