// Jolts its content sideways and plays the nudge sound whenever the nudge counter it is given rises.
#pragma once

#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace ostrel {

// The horizontal offset at controller value t in 0..1: ease-in-out, then 0, -4, 4, -3, 3, 0 in five equal steps.
[[nodiscard]] qreal nudgeShakeOffset(qreal t);

class VomoNudgeShake : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 450;

    // An epoch the component is created with never shakes.
    VomoNudgeShake(qint64 epoch, QWidget *content, QWidget *parent = nullptr);

    void setEpoch(qint64 epoch);
    [[nodiscard]] qint64 epoch() const { return _epoch; }
    [[nodiscard]] qint64 lastShaken() const { return _lastShaken; }
    [[nodiscard]] qreal offset() const { return _offset; }
    [[nodiscard]] bool shaking() const;
    [[nodiscard]] QWidget *content() const { return _content; }

Q_SIGNALS:
    void shook(qint64 epoch);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _maybeShake(qint64 e);
    void _place();

    QWidget *_content;
    qint64 _epoch;
    qint64 _lastShaken;
    std::optional<qint64> _pending;
    qreal _offset = 0;
    QVariantAnimation *_controller;
};

} // namespace ostrel
