// The height of a native title bar drawn over the top of the window's content, process-wide; 0 at start.
// The shell lays its top edge out below it. Where the window manager draws the title bar it stays 0.
#pragma once

#include <QObject>

namespace ostrel {

class ObservableHeight : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    [[nodiscard]] double value() const { return _value; }
    // Notifies only on a change.
    void setValue(double value);

Q_SIGNALS:
    void changed(double value);

private:
    double _value = 0;
};

[[nodiscard]] ObservableHeight &macNativeTitleBarHeight();

} // namespace ostrel
