/*
 * Fills the shell's hooks with versions backed by the account's services. The hooks not set here
 * stay empty, so a caller must set or test them before use. The database pointer is captured as it
 * is, so a non-null database must outlive the hooks.
 */
#include "presentation/shell/shell_standard_hooks.h"

#include "data/feedback/feedback_log.h"
#include "data/feedback/machine_specs.h"
#include "data/feedback/uncaught_errors.h"
#include "data/local/chat_database.h"
#include "data/network/host/ostrel_push.h"
#include "presentation/app_state/package_version.h"

namespace ostrel {

ShellHooks standardShellHooks(XmppService *xmpp, ChatDatabase *db, const QString &defaultDomain)
{
    ShellHooks hooks;
    hooks.defaultDomain = defaultDomain;
    hooks.makeAdmin = XmppShellAdmin::maker(xmpp);
    hooks.loadAlertLevel = [db]() -> QCoro::Task<std::optional<QString>> {
        // Without a database no level is reported, and storing one below does nothing.
        if (!db)
            co_return std::nullopt;
        auto task = db->monitorAlertLevel();
        std::optional<QString> level = co_await std::move(task);
        co_return level;
    };
    hooks.storeAlertLevel = [db](QString level) -> QCoro::Task<> {
        if (!db)
            co_return;
        auto task = db->setMonitorAlertLevel(std::move(level));
        co_await std::move(task);
    };
    // Notices always take the system route; showInApp gets the same function, so a notice sent
    // there directly is still shown.
    hooks.wantsInApp = [] { return false; };
    hooks.showSystem = [](const ShellNotice &n) {
        spawn(OstrelPush::showLocal(n.title, n.body, n.key, n.key), QStringLiteral("[shell]"));
    };
    hooks.showInApp = hooks.showSystem;
    hooks.prepareFeedback = []() -> QCoro::Task<FeedbackPreparation> {
        const auto [version, build] = runningPackageVersion();
        FeedbackPreparation prep;
        prep.draft = feedbackDraft(feedbackArchLabel(), build, machineSpecs(), version);
        // An empty path means no report was written; logPath then stays unset and the draft is
        // returned alone.
        const QString path = FeedbackLog::instance().writeReport(prep.draft);
        if (!path.isEmpty())
            prep.logPath = path;
        co_return prep;
    };
    return hooks;
}

} // namespace ostrel
