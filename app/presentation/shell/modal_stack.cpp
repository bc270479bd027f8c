/*
 * Keeps one process-wide list of modals and works out from it which are open over a given window.
 * push and open add entries; openOver filters them by window and visibility and also picks up
 * dialog routes it finds among the window's children. canPop, depth and popTop all rest on its
 * result.
 */
#include "presentation/shell/modal_stack.h"

namespace ostrel {

namespace {
struct Registered {
    QPointer<QWidget> modal;
    std::function<void()> dismiss;
};

QList<Registered> &registry()
{
    static QList<Registered> list;
    return list;
}

// A dialog route stops counting as soon as it is closed, even while its widget is still visible.
bool isOpen(const QWidget *modal)
{
    if (!modal || !modal->isVisible())
        return false;
    if (auto *route = qobject_cast<const VomoDialogRoute *>(modal))
        return !route->isClosed();
    return true;
}
} // namespace

void VomoModalStack::push(QWidget *modal, std::function<void()> dismiss)
{
    if (modal)
        registry().append({modal, std::move(dismiss)});
}

VomoDialogRoute *VomoModalStack::open(QWidget *position, const VomoDialogBuilder &builder)
{
    VomoDialogRoute *route = openVomoDialog(position, builder);
    // The stored callback can outlive the route, so it holds a guarded pointer and does nothing
    // once the route is gone.
    QPointer<VomoDialogRoute> guard(route);
    push(route, [guard] {
        if (guard)
            guard->dismiss();
    });
    return route;
}

QList<VomoModalStack::Entry> VomoModalStack::openOver(const QWidget *widget)
{
    QList<Entry> out;
    if (!widget)
        return out;
    const QWidget *window = widget->window();
    auto &list = registry();
    // Dropping destroyed modals first makes the dereference below valid. Hidden ones stay listed
    // and count again if they are shown.
    list.removeIf([](const Registered &r) { return !r.modal; });
    for (const auto &r : list)
        if (r.modal->window() == window && isOpen(r.modal))
            out.append({r.modal, r.dismiss});
    // Dialog routes opened directly still count, in creation order, below the registered ones.
    const auto routes = window->findChildren<VomoDialogRoute *>();
    for (VomoDialogRoute *route : routes) {
        bool known = false;
        for (const auto &entry : out)
            known = known || entry.modal == route;
        if (!known && isOpen(route)) {
            QPointer<VomoDialogRoute> guard(route);
            out.prepend({route, [guard] {
                             if (guard)
                                 guard->dismiss();
                         }});
        }
    }
    return out;
}

bool VomoModalStack::canPop(const QWidget *widget) { return !openOver(widget).isEmpty(); }

int VomoModalStack::depth(const QWidget *widget) { return int(openOver(widget).size()); }

bool VomoModalStack::popTop(const QWidget *widget)
{
    // This list is a copy, so top stays valid even if the dismiss callback changes the registry.
    const auto open = openOver(widget);
    if (open.isEmpty())
        return false;
    const auto &top = open.last();
    if (top.dismiss)
        top.dismiss();
    return true;
}

} // namespace ostrel
