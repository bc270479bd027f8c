// The incoming merge's steps for events another stage made itself (decrypted contents): the store's decision
// for new messages and the actions on stored ones. They run as the merge runs them for plain stanzas.
#pragma once

#include "data/network/incoming/incoming_merge.h"
#include "data/network/xmpp_event.h"

#include <QCoro/QCoroTask>
#include <QList>

#include <optional>

namespace ostrel {

class IncomingAppliers {
public:
    virtual ~IncomingAppliers() = default;

    // Several message events with one store read; in order, none where nothing is kept. Writes nothing.
    virtual QCoro::Task<QList<std::optional<PreparedIncoming>>> prepareIncomingBatch(QList<MessageEvent> events) = 0;
    virtual QCoro::Task<> applyEdit(EditedEvent event) = 0;
    virtual QCoro::Task<> applyReactions(ReactionsEvent event) = 0;
    // True when a stored message changed.
    virtual QCoro::Task<bool> applyDelivered(DeliveredEvent event) = 0;
    virtual QCoro::Task<bool> applyDisplayed(DisplayedEvent event) = 0;
};

} // namespace ostrel
