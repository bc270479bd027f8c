#include "presentation/theme/vomo_font_list.h"

#include <QCoro/QCoroFuture>
#include <QFontDatabase>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <optional>

namespace ostrel::VomoFontList {

namespace {

// Used from the UI thread; only the flag is set by the worker.
struct Listing {
    std::optional<QFuture<void>> running;
    std::atomic<bool> done = false;
};

Listing &listing()
{
    static Listing l;
    return l;
}

} // namespace

void start()
{
    Listing &l = listing();
    if (l.running)
        return;
    // The font database's functions are thread-safe.
    l.running = QtConcurrent::run([] {
        (void)QFontDatabase::families();
        listing().done = true;
    });
}

bool listed()
{
    return listing().done;
}

QCoro::Task<> whenListed()
{
    start();
    if (listed())
        co_return;
    QFuture<void> running = *listing().running;
    co_await running;
}

} // namespace ostrel::VomoFontList
