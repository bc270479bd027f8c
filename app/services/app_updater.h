// The program's thin layer over the update framework: set up once at start, and asked for a check on demand
// (the version badge).
#pragma once

#include <QCoro/QCoroTask>
#include <QUrl>

#include <chrono>

namespace ostrel {

class UpdateFramework;

class AppUpdater {
public:
    static constexpr std::chrono::seconds kScheduledCheckInterval{28800};

    // The framework this layer talks to; none means the framework is missing.
    static void setFramework(UpdateFramework *framework);
    [[nodiscard]] static UpdateFramework *framework();

    // The appcast feed address, a product setting (build option OSTREL_UPDATE_FEED_URL unless set here).
    static void setFeedAddress(const QUrl &url);
    [[nodiscard]] static QUrl feedAddress();

    // Feed, schedule and a background check; never fails (failures are logged under "[updater]").
    static QCoro::Task<> init();
    // Sets the feed again and runs a user-initiated check; a failure to start it reaches the caller.
    static QCoro::Task<> checkNow();
    static QCoro::Task<> _setFeed();

    AppUpdater() = delete;
};

} // namespace ostrel
