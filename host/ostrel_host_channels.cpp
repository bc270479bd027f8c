#include "host/ostrel_host_channels.h"

namespace ostrel::host {

OstrelHostChannels::OstrelHostChannels(engine::BinaryMessenger *hostMessenger, QObject *parent)
    : QObject(parent),
      _push(new engine::MethodChannel(kPushChannel, hostMessenger, this)),
      _window(new engine::MethodChannel(kWindowChannel, hostMessenger, this)),
      _invite(new engine::MethodChannel(kInviteChannel, hostMessenger, this)),
      _clipboard(new engine::MethodChannel(kClipboardChannel, hostMessenger, this))
{
    // No host service answers yet; every call is "not implemented" rather than held forever.
    for (engine::MethodChannel *channel : {_push, _window, _invite, _clipboard})
        channel->setMethodCallHandler([](const engine::MethodCall &, const engine::MethodReply &reply) {
            reply.notImplemented();
        });
}

} // namespace ostrel::host
