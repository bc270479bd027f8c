// Message carbons (XEP-0280): asked for at every session start, so that the account's other devices'
// messages reach this one too.
#pragma once

#include "xmpp/xmpp_log.h"

namespace ostrel {

class IqChannel;

// What enabling works on: the IQ channel, and where a failure is logged.
struct CarbonsLink {
    IqChannel *iq = nullptr;
    xmpp::LogSink log;
};

class MessageCarbons {
public:
    using Link = CarbonsLink;
    explicit MessageCarbons(Link link);
    MessageCarbons(const MessageCarbons &) = delete;
    MessageCarbons &operator=(const MessageCarbons &) = delete;
    virtual ~MessageCarbons();

    // Fire and forget: the server's answer changes nothing here.
    virtual void enable();

private:
    Link _link;
};

} // namespace ostrel
