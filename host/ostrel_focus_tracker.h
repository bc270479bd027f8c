// Keeps the window back after a reply typed into a notification, for the one activation the reply causes:
// within 3 s, the first show of the main window is refused, or, if the program takes the focus it did not
// hold when the reply was sent, it gives it up again; either ends the guard. A show the user asks for (a
// notification's click) ends it first.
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
    // While the suppression window is open and this program took the focus after the reply: its windows step
    // back, and the guard ends.
    static void yieldFocusAfterBackgroundReply();
    // An activation the user asked for: the guard ends.
    static void release();
    // Whether a show of the main window is the one the reply causes; answering true ends the guard.
    [[nodiscard]] static bool refuseShow();

    static HostDeadline suppressActivationUntil;
    // Whether the program held the focus as the reply was sent.
    static bool activeAtReply;
    static constexpr std::chrono::milliseconds kSuppressFor{3000};
};

} // namespace ostrel::host
