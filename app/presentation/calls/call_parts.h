// The parts of the call window: the orb, the quality bars, the safety-key chips, the round call buttons
// and the two button rows.
#pragma once

#include "presentation/accessibility/painted_accessibility.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace ostrel {

class VomoThemeLink;

// The peer's initial on a disc; pulsing rings while ringing, a small decorative meter while live.
class CallOrb : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRingPeriodMs = 2100;
    static constexpr int kBarsPeriodMs = 900;

    CallOrb(QString initial, bool ringing, bool live, qreal diameter, qreal fontSize, bool animationsDisabled,
            QWidget *parent = nullptr);
    void setState(const QString &initial, bool ringing, bool live, bool animationsDisabled);
    // Draws one fixed phase (0..1) instead of the running animation.
    void freezeAt(std::optional<qreal> phase);

    [[nodiscard]] bool animating() const { return _ticker.isActive(); }
    // Scale and opacity of a ring at phase t, and the height of meter bar i at cycle value v.
    [[nodiscard]] static std::pair<qreal, qreal> ringAt(qreal t);
    [[nodiscard]] static qreal barHeight(int i, qreal v);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _sync();
    [[nodiscard]] qreal _phase(int periodMs) const;

    QString _initial;
    bool _ringing;
    bool _live;
    qreal _diameter;
    qreal _fontSize;
    bool _noAnimations;
    std::optional<qreal> _frozen;
    QTimer _ticker;
    QElapsedTimer _clock;
    VomoThemeLink *_theme;
};

// Four bottom-aligned bars; danger colour when the quality is 1.
class CallQuality : public QWidget {
    Q_OBJECT
public:
    explicit CallQuality(int quality, QWidget *parent = nullptr);
    void setQuality(int quality);
    [[nodiscard]] int quality() const { return _quality; }
    QSize sizeHint() const override { return {18, 14}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _quality;
    VomoThemeLink *_theme;
};

// A round (icon) or wide (icon and label) call button; a push button for the keyboard and screen readers.
class CallButton : public QWidget, public VomoAccessibleControl {
    Q_OBJECT
public:
    enum class Variant { plain, end, decline, accept, secondary };

    CallButton(Variant variant, QString glyph, QString tooltip, QWidget *parent = nullptr);
    void setRound(qreal diameter, qreal iconSize);
    void setWide(QString label, qreal height, qreal radius, qreal labelSize, qreal iconSize);
    void setHighlighted(bool highlighted);
    void setGlyph(const QString &glyph, const QString &tooltip);
    void setAction(std::function<void()> action) { _action = std::move(action); }
    void setButtonEnabled(bool enabled);
    [[nodiscard]] bool buttonEnabled() const { return _enabled; }
    [[nodiscard]] bool highlighted() const { return _highlighted; }
    [[nodiscard]] const QString &glyph() const { return _glyph; }
    [[nodiscard]] Variant variant() const { return _variant; }
    // A button that stands for an on/off state (mute, speaker): its highlight is its checked state.
    void setCheckable(bool checkable) { _checkable = checkable; }
    // Runs the action as a click would.
    void trigger();
    QSize sizeHint() const override;

    [[nodiscard]] QAccessible::Role accessibleRole() const override { return QAccessible::Button; }
    [[nodiscard]] QAccessible::State accessibleState() const override;
    [[nodiscard]] QStringList accessibleActionNames() const override;
    void doAccessibleAction(const QString &action) override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _animateHover(bool on);

    Variant _variant;
    QString _glyph;
    QString _label;
    bool _round = true;
    qreal _size = 46;
    qreal _radius = 23;
    qreal _iconSize = 20;
    qreal _labelSize = 12.5;
    bool _highlighted = false;
    bool _enabled = true;
    bool _checkable = false;
    qreal _hover = 0;
    QVariantAnimation *_hoverAnim;
    std::function<void()> _action;
    VomoThemeLink *_theme;
};

// Four smiley chips and the caption "END-TO-END ENCRYPTED", with a check when verified.
class CallSafetyKey : public QWidget {
    Q_OBJECT
public:
    CallSafetyKey(QStringList names, std::function<void()> onCompare, bool verified, bool fullScreen,
                  QWidget *parent = nullptr);
    [[nodiscard]] const QStringList &names() const { return _names; }
    [[nodiscard]] bool verified() const { return _verified; }
    // The line under the chips, as painted (before capitals).
    [[nodiscard]] QString caption() const;
    [[nodiscard]] QRectF chipRect(int index) const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    [[nodiscard]] int _chipAt(QPointF pos) const;
    [[nodiscard]] qreal _chip() const { return _fullScreen ? 40 : 34; }

    QStringList _names;
    std::function<void()> _onCompare;
    bool _verified;
    bool _fullScreen;
    int _hovered = -1;
    VomoThemeLink *_theme;
};

// Speaker, mute, video (always disabled) and end, 12 apart.
class CallControlRow : public QWidget {
    Q_OBJECT
public:
    CallControlRow(bool speakerOn, bool muted, std::function<void()> onSpeaker, std::function<void()> onMute,
                   std::function<void()> onEnd, bool fullScreen, QWidget *parent = nullptr);
    [[nodiscard]] CallButton *speakerButton() const { return _speaker; }
    [[nodiscard]] CallButton *muteButton() const { return _mute; }
    [[nodiscard]] CallButton *videoButton() const { return _video; }
    [[nodiscard]] CallButton *endButton() const { return _end; }

private:
    CallButton *_speaker;
    CallButton *_mute;
    CallButton *_video;
    CallButton *_end;
};

// Decline and answer side by side, 12 apart.
class CallAnswerRow : public QWidget {
    Q_OBJECT
public:
    CallAnswerRow(std::function<void()> onDecline, std::function<void()> onAnswer, bool fullScreen,
                  QWidget *parent = nullptr);
    [[nodiscard]] CallButton *declineButton() const { return _decline; }
    [[nodiscard]] CallButton *answerButton() const { return _answer; }

private:
    CallButton *_decline;
    CallButton *_answer;
};

} // namespace ostrel
