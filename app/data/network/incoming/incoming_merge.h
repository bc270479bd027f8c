// The result of merging one incoming message event with the store.
#pragma once

#include "data/local/chat_message.h"

namespace ostrel {

struct PreparedIncoming {
    ChatMessage message;
    // How much the conversation's unread count grows: 0 or 1.
    int unreadDelta = 0;
};

} // namespace ostrel
