/*
 * Keeps a list of full-window child widgets and fits them to their window. of() finds the host
 * among the window's direct children or creates it, insert() and remove() change the list, and an
 * event filter on the window repeats the layout when the window is resized or gains a child.
 */
#include "presentation/shell/overlay_host.h"

#include <QEvent>

namespace ostrel {

namespace {
constexpr auto kHostName = "vomoOverlayHost";
}

VomoOverlayHost *VomoOverlayHost::of(QWidget *widget)
{
    if (!widget)
        return nullptr;
    QWidget *window = widget->window();
    if (auto *host = window->findChild<VomoOverlayHost *>(QLatin1String(kHostName), Qt::FindDirectChildrenOnly))
        return host;
    return new VomoOverlayHost(window);
}

VomoOverlayHost::VomoOverlayHost(QWidget *window) : QObject(window), _window(window)
{
    // of() searches by this name, so later calls find this host.
    setObjectName(QLatin1String(kHostName));
    window->installEventFilter(this);
}

void VomoOverlayHost::insert(QWidget *entry)
{
    if (!entry || !_window)
        return;
    entry->setParent(_window);
    _entries.append(entry);
    // Setting the parent can already cause a relayout through the event filter, but before the
    // entry is in the list; it also hides the widget, hence show().
    _relayout();
    entry->show();
}

void VomoOverlayHost::remove(QWidget *entry)
{
    for (qsizetype i = 0; i < _entries.size(); ++i) {
        if (_entries[i] == entry) {
            _entries.removeAt(i);
            entry->hide();
            entry->deleteLater();
            return;
        }
    }
}

QList<QWidget *> VomoOverlayHost::entries() const
{
    QList<QWidget *> out;
    for (const auto &entry : _entries)
        if (entry)
            out.append(entry);
    return out;
}

void VomoOverlayHost::_relayout()
{
    if (!_window)
        return;
    // Raising in list order leaves the newest entry on top.
    for (const auto &entry : std::as_const(_entries)) {
        if (!entry)
            continue;
        entry->setGeometry(_window->rect());
        entry->raise();
    }
}

bool VomoOverlayHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded))
        _relayout();
    return false;
}

} // namespace ostrel
