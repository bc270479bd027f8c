// The hand-off from the composer to the message list on send: the composer's text clearing is held until the
// new row's entry starts (or a 500 ms fallback), and the composer height at send time is kept so that the
// entering row can hold the space the composer gives up.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

class QWidget;

namespace ostrel {

class SendHandoff : public QObject {
    Q_OBJECT
public:
    static constexpr int kFallbackMs = 500;

    explicit SendHandoff(QObject *parent = nullptr);

    qreal composerHeight = 0;
    std::optional<qreal> pendingHeight;

    void begin(std::function<void()> action);
    void armFallback();
    void releaseHold();
    void end();

    [[nodiscard]] bool holding() const { return static_cast<bool>(_hold); }
    [[nodiscard]] bool fallbackArmed() const { return _fallback.isActive(); }
    // The height an entering row must keep: pendingHeight - composerHeight when above 0.5 px, else 0.
    [[nodiscard]] qreal floorHeight() const;

private:
    std::function<void()> _hold;
    QTimer _fallback;
};

// Publishes a hand-off to every widget below `scope`.
namespace SendHandoffScope {
void install(QWidget *scope, SendHandoff *handoff);
// The hand-off of the nearest enclosing scope, or none.
[[nodiscard]] SendHandoff *maybeOf(const QWidget *widget);
} // namespace SendHandoffScope

} // namespace ostrel
