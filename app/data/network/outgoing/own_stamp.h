// The time of the newest message made or stored here: each new own one is later, so messages sent together
// keep their order and an answer comes after what it answers.
#pragma once

#include "data/network/connection/service_waiter.h"

#include <QCoro/QCoroTask>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace ostrel {

class ChatDatabase;

class OwnStamp {
public:
    // `serverNowMs` is the server's clock as measured: both sides of the chat order by it.
    explicit OwnStamp(std::function<qint64()> serverNowMs);

    void note(qint64 ms) { *_last = ms > *_last ? ms : *_last; }
    [[nodiscard]] qint64 next();
    // Done once the newest stored message's time is known: an own message made before that is stamped
    // again after it, so that a restart never dates a new message before what is stored.
    [[nodiscard]] const std::shared_ptr<ServiceWaiter<bool>> &seeded() const { return _seeded; }
    // Reads that time from `database`; none: done at once.
    QCoro::Task<> seed(ChatDatabase *database);

private:
    std::function<qint64()> _serverNowMs;
    std::shared_ptr<qint64> _last = std::make_shared<qint64>(0);
    std::shared_ptr<ServiceWaiter<bool>> _seeded = std::make_shared<ServiceWaiter<bool>>();
};

} // namespace ostrel
