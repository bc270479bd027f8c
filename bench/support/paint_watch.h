// Counts the paints of one widget that happen while a condition holds: a screen counts as shown once a paint
// ran with its content in place.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace ostrel::bench {

class PaintWatch : public QObject {
public:
    PaintWatch() = default;
    // Watches `widget` from now on; the count starts again.
    void watch(QWidget *widget, std::function<bool()> ready)
    {
        if (_widget)
            _widget->removeEventFilter(this);
        _widget = widget;
        _ready = std::move(ready);
        _paints = 0;
        if (widget)
            widget->installEventFilter(this);
    }
    [[nodiscard]] bool painted() const { return _paints > 0; }
    [[nodiscard]] QWidget *widget() const { return _widget; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == _widget && event->type() == QEvent::Paint && (!_ready || _ready()))
            ++_paints;
        return false;
    }

private:
    QPointer<QWidget> _widget;
    std::function<bool()> _ready;
    int _paints = 0;
};

} // namespace ostrel::bench
