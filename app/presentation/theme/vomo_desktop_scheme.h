// Whether the desktop prefers dark colours. Qt 6.5 and later report it through the style hints; before
// that it is read from the desktop settings portal ("org.freedesktop.appearance" "color-scheme").
#pragma once

#include <QObject>

#include <optional>

class QDBusVariant;

namespace ostrel {

class VomoDesktopScheme : public QObject {
    Q_OBJECT
public:
    // One per process, created on first use.
    [[nodiscard]] static VomoDesktopScheme *instance();

    // True for dark, false for light, none while unknown (no portal, or no answer yet).
    [[nodiscard]] std::optional<bool> prefersDark() const { return _dark; }
    // For hosts and tests that know better.
    void setPrefersDark(std::optional<bool> dark);

signals:
    void changed();

private:
    explicit VomoDesktopScheme(QObject *parent);
    void _readPortal();
    Q_SLOT void _onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

    std::optional<bool> _dark;
};

} // namespace ostrel
