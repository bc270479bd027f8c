// The window's Escape handlers, newest first. A handler answers whether it consumed the Escape. Handlers
// are identified by the token that registering returns, so a registrant removes exactly what it added.
#pragma once

#include <QList>

#include <functional>
#include <utility>

namespace ostrel {

using EscHandler = std::function<bool()>;
using EscToken = int;

class EscapeStack {
public:
    EscToken registerEscOverlay(EscHandler handler);
    // Removes the entry of the token; an unknown token changes nothing.
    void unregisterEscOverlay(EscToken token);
    // Runs the handlers from the newest to the oldest until one consumes the Escape.
    [[nodiscard]] bool dispatch() const;
    [[nodiscard]] int size() const { return int(_handlers.size()); }

private:
    QList<std::pair<EscToken, EscHandler>> _handlers; // oldest first
    EscToken _next = 1;
};

} // namespace ostrel
