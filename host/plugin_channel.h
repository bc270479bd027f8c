// The one channel a host plugin serves for the process: registering again replaces it.
#pragma once

#include "engine/method_channel.h"

#include <QPointer>

namespace ostrel::host {

inline void replacePluginChannel(QPointer<engine::MethodChannel> &slot, const QString &name,
                                 engine::BinaryMessenger *messenger, engine::MethodChannel::CallHandler handler)
{
    delete slot.data();
    // Owned by the messenger, so it cannot outlive the bus it talks on.
    slot = new engine::MethodChannel(name, messenger, messenger);
    slot->setMethodCallHandler(std::move(handler));
}

} // namespace ostrel::host
