/*
 * Holds one framework pointer and one feed address for the process and starts update checks
 * through them. Start-up passes the address to the framework, sets the check interval and launches
 * a background check, logging failures; a check on demand repeats the address step and lets
 * exceptions out. Both values must be in place first.
 */
#include "services/app_updater.h"

#include "data/feedback/uncaught_errors.h"
#include "services/update_framework.h"

#include <QDebug>
#include <QPointer>

#include <stdexcept>

namespace ostrel {

namespace {

// A QPointer does not own the framework and turns null once it is destroyed, which
// requireFramework() and backgroundCheck() test for.
QPointer<UpdateFramework> &frameworkSlot()
{
    static QPointer<UpdateFramework> framework;
    return framework;
}

QUrl &feedSlot()
{
#ifdef OSTREL_UPDATE_FEED_URL
    static QUrl feed(QStringLiteral(OSTREL_UPDATE_FEED_URL));
#else
    static QUrl feed;
#endif
    return feed;
}

UpdateFramework &requireFramework()
{
    UpdateFramework *fw = frameworkSlot().data();
    if (!fw)
        throw std::runtime_error("update framework not available");
    return *fw;
}

QCoro::Task<> backgroundCheck(QPointer<UpdateFramework> framework)
{
    try {
        if (framework)
            co_await framework->checkForUpdates(false);
    } catch (...) {
        qWarning().noquote() << "[updater] check failed:" << describeException(std::current_exception());
    }
}

} // namespace

void AppUpdater::setFramework(UpdateFramework *framework)
{
    frameworkSlot() = framework;
}

UpdateFramework *AppUpdater::framework()
{
    return frameworkSlot().data();
}

void AppUpdater::setFeedAddress(const QUrl &url)
{
    feedSlot() = url;
}

QUrl AppUpdater::feedAddress()
{
    return feedSlot();
}

QCoro::Task<> AppUpdater::_setFeed()
{
    if (feedSlot().isEmpty())
        throw std::runtime_error("no appcast feed address configured");
    requireFramework().setFeedUrl(feedSlot());
    co_return;
}

QCoro::Task<> AppUpdater::init()
{
    try {
        co_await _setFeed();
        requireFramework().setScheduledCheckInterval(kScheduledCheckInterval);
        spawn(backgroundCheck(frameworkSlot()), QStringLiteral("[updater]"));
    } catch (...) {
        qWarning().noquote() << "[updater] init failed:" << describeException(std::current_exception());
    }
}

QCoro::Task<> AppUpdater::checkNow()
{
    // Passed on again because setFeedAddress() may have changed the address since init().
    co_await _setFeed();
    co_await requireFramework().checkForUpdates(true);
}

} // namespace ostrel
