/*
 * Binds both channels to one messenger, so each end shares the library's bus endpoint.
 */
#include "data/network/host/host_channels.h"

namespace ostrel {

HostChannels::HostChannels(engine::BinaryMessenger *appSide, QObject *parent)
    : QObject(parent)
    , _push(QString::fromLatin1(kPushChannelName), appSide)
    , _invite(QString::fromLatin1(kInviteChannelName), appSide)
{
}

} // namespace ostrel
