// The host's side of the four channels it serves to the library.
#pragma once

#include "engine/method_channel.h"

#include <QObject>

namespace ostrel::host {

// A channel is found by its name, so the library must use exactly these strings.
inline const QString kPushChannel = QStringLiteral("ostrel/push");
inline const QString kWindowChannel = QStringLiteral("ostrel/window");
inline const QString kInviteChannel = QStringLiteral("ostrel/invite");
inline const QString kClipboardChannel = QStringLiteral("ostrel/clipboard");

// Opens the four channels on one messenger and answers each call with "not implemented" until
// another handler is set.
class OstrelHostChannels : public QObject {
    Q_OBJECT
public:
    OstrelHostChannels(engine::BinaryMessenger *hostMessenger, QObject *parent = nullptr);

    engine::MethodChannel *push() const { return _push; }
    engine::MethodChannel *window() const { return _window; }
    engine::MethodChannel *invite() const { return _invite; }
    engine::MethodChannel *clipboard() const { return _clipboard; }

private:
    // Children of this object, deleted with it; pointers from the accessors must not be used after
    // that.
    engine::MethodChannel *_push;
    engine::MethodChannel *_window;
    engine::MethodChannel *_invite;
    engine::MethodChannel *_clipboard;
};

} // namespace ostrel::host
