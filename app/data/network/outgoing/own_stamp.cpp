#include "data/network/outgoing/own_stamp.h"

#include "data/local/chat_database.h"

#include <algorithm>

namespace ostrel {

OwnStamp::OwnStamp(std::function<qint64()> serverNowMs) : _serverNowMs(std::move(serverNowMs)) {}

qint64 OwnStamp::next()
{
    *_last = std::max(_serverNowMs(), *_last + 1);
    return *_last;
}

QCoro::Task<> OwnStamp::seed(ChatDatabase *database)
{
    // The stamp and the waiter outlive this object when it goes while the store reads.
    const std::shared_ptr<qint64> last = _last;
    const std::shared_ptr<ServiceWaiter<bool>> seeded = _seeded;
    std::optional<qint64> latest;
    if (database) {
        try {
            latest = co_await database->globalLatestTimestamp();
        } catch (...) {
            // A store that cannot answer leaves the stamps to the clock.
        }
    }
    if (latest)
        *last = std::max(*last, *latest);
    seeded->complete(true);
}

} // namespace ostrel
