// A process-wide integer that listeners follow; raising adds 1 and notifies whatever the value.
#pragma once

#include <QObject>

namespace ostrel {

class ObservableCounter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] qint64 value() const { return _value; }
    void raise()
    {
        ++_value;
        Q_EMIT changed(_value);
    }

Q_SIGNALS:
    void changed(qint64 value);

private:
    qint64 _value = 0;
};

} // namespace ostrel
