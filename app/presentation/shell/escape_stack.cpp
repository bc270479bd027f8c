#include "presentation/shell/escape_stack.h"

namespace ostrel {

EscToken EscapeStack::registerEscOverlay(EscHandler handler)
{
    const EscToken token = _next++;
    _handlers.append({token, std::move(handler)});
    return token;
}

void EscapeStack::unregisterEscOverlay(EscToken token)
{
    for (qsizetype i = 0; i < _handlers.size(); ++i) {
        if (_handlers[i].first == token) {
            _handlers.removeAt(i);
            return;
        }
    }
}

bool EscapeStack::dispatch() const
{
    // A handler may unregister itself (or others) while it runs: walk a copy.
    const auto snapshot = _handlers;
    for (auto it = snapshot.crbegin(); it != snapshot.crend(); ++it)
        if (it->second && it->second())
            return true;
    return false;
}

} // namespace ostrel
