// Network path changes from the platform's network information: whether a usable path exists and over
// which kind of interface.
#pragma once

#include <QNetworkInformation>
#include <QObject>
#include <QString>

#include <optional>

namespace ostrel {

class NetworkPathWatcher : public QObject {
    Q_OBJECT
public:
    // Loads the platform backend unless told not to; without one the watcher only reports what update() gets.
    explicit NetworkPathWatcher(bool usePlatform = true, QObject *parent = nullptr);

    [[nodiscard]] bool isListening() const { return _listening; }

    // Takes a new reading. The first reading only sets the baseline; later ones report a change of the
    // path's state or interface.
    void update(QNetworkInformation::Reachability reachability, QNetworkInformation::TransportMedium medium);

    [[nodiscard]] static QString interfaceName(QNetworkInformation::TransportMedium medium);

Q_SIGNALS:
    void pathChanged(bool satisfied, const QString &interfaceName);

private:
    struct Reading {
        bool satisfied = false;
        QString interfaceName;
        friend bool operator==(const Reading &, const Reading &) = default;
    };
    std::optional<Reading> _last;
    bool _listening = false;
};

} // namespace ostrel
