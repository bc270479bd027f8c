// Keeps the window back after a reply typed into a notification: for 3 s the main window is not brought
// forward, reopen requests are refused, and if the program took the focus it gives it up again.
// Which application the user was in cannot be learnt or re-activated here (no such interface under Wayland,
// and focus-stealing prevention forbids it under X11), so the focus goes wherever the window manager sends it
// when this program's windows step back.
#pragma once

#include "host/host_time.h"

#include <QString>

namespace ostrel::host {

class OstrelFocusTracker {
public:
    OstrelFocusTracker() = delete;

    static void install();
    static void reset();

    // Called as a notification is posted; there is no front application to remember here.
    static void snapshotFrontApp(const QString &requestId);
    // Called when a typed reply to a notification is about to be sent.
    static void armReplyFocusRestore(const QString &requestId);
    static void scheduleYield();
    // While the suppression window is open and this program holds the focus: its windows step back.
    static void yieldFocusAfterBackgroundReply();

    static HostDeadline suppressActivationUntil;
    static constexpr std::chrono::milliseconds kSuppressFor{3000};
};

} // namespace ostrel::host
