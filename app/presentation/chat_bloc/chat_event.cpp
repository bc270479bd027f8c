/*
 * Compares two received events by value, field by field, through tuples of references to the
 * events' fields.
 */
#include "presentation/chat_bloc/chat_event.h"

#include <tuple>

namespace ostrel {

namespace {
// The tuple copies nothing and is valid only while the event lives. A field left out of this list
// takes no part in the comparison in this file.
auto fields(const XmppEvent &e)
{
    return std::tie(e.type, e.jid, e.body, e.messageId, e.originId, e.localId, e.replyToId, e.mediaUrl, e.mediaMime,
                    e.mediaWidth, e.mediaHeight, e.mediaKey, e.mediaNonce, e.mediaSha256, e.mediaName, e.mediaSize,
                    e.archiveId, e.available, e.show, e.statusText, e.xstatusId, e.xstatusBirthday, e.xstatusDesc,
                    e.presenceAt, e.presenceClear, e.outgoing, e.isCorrection, e.serverStamp, e.fromArchive,
                    e.receiptRequested, e.forwardFromName, e.forwardFromChat, e.forwardBody, e.inviteCount,
                    e.reactionEmojis, e.deletedAt, e.revision);
}
} // namespace

bool operator==(const XmppEventReceived &a, const XmppEventReceived &b)
{
    return fields(a.event) == fields(b.event);
}

} // namespace ostrel
