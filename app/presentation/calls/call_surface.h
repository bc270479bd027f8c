// The call window. It covers its parent (the shell) and draws nothing while no call is shown; during a call
// it is full screen below 768 px, a centred modal card over a dimmed, blurred window up to 1024 px, and a
// draggable floating card from 1024 px. It also starts and stops the ring tones.
#pragma once

#include "data/network/call/call_cubit.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace ostrel {

class CallAnswerRow;
class CallButton;
class CallControlRow;
class CallOrb;
class CallQuality;
class CallSafetyKey;
class CallSession;
class CallTones;
class VomoThemeLink;

class CallSurface : public QWidget {
    Q_OBJECT
public:
    enum class Form { fullScreen, modal, floating };
    static constexpr int kFullScreenBelow = 768;
    static constexpr int kFloatingFrom = 1024;

    // The surface follows the parent's size and stays on top of its siblings.
    explicit CallSurface(CallCubit *cubit, QWidget *parent = nullptr);
    ~CallSurface() override;

    // User actions go to the session when one is set, else to the controller's simulated operations.
    void setSession(CallSession *session);
    // The tones to drive (the shared ones by default; none turns them off).
    void setTones(CallTones *tones) { _tones = tones; }
    void setAnimationsDisabled(bool disabled);
    // The panel shown in a dialog when a safety-key chip is clicked: takes the peer's address and the
    // action that closes the dialog.
    using SafetyPanelFactory = std::function<QWidget *(const QString &peer, std::function<void()> close)>;
    void setSafetyPanelFactory(SafetyPanelFactory factory) { _safetyPanel = std::move(factory); }

    [[nodiscard]] static Form formFor(int width);
    [[nodiscard]] Form form() const { return formFor(width()); }
    // The card's estimated height for centring and clamping.
    [[nodiscard]] static qreal estimatedCardHeight(const CallState &state, Form form);
    [[nodiscard]] QRect cardGeometry() const;
    [[nodiscard]] std::optional<QPointF> dragPosition() const { return _dragPos; }

    [[nodiscard]] CallOrb *orb() const { return _orb; }
    [[nodiscard]] CallQuality *quality() const { return _quality; }
    [[nodiscard]] CallSafetyKey *safetyKey() const { return _safetyKey; }
    // The line of a ringing incoming call that says it is not end-to-end encrypted; none otherwise.
    [[nodiscard]] QLabel *e2eNote() const { return _e2eNote; }
    [[nodiscard]] CallControlRow *controlRow() const { return _controlRow; }
    [[nodiscard]] CallAnswerRow *answerRow() const { return _answerRow; }
    [[nodiscard]] CallButton *minimizeButton() const { return _minimize; }
    [[nodiscard]] QString statusText() const;
    [[nodiscard]] QWidget *safetyDialog() const { return _dialog; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Over the chat (modal and full-screen forms) Tab stays among the card's buttons.
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _onState(const CallState &state);
    void _syncTones(const CallState &previous, const CallState &state);
    void _rebuild();
    void _place();
    [[nodiscard]] QList<CallButton *> _buttons() const;
    void _focusCard(const QString &focusedName, bool focusInCard);
    void _refreshBackdrop();
    void _openSafetyDialog();
    void _answer();
    void _decline();
    void _end();
    [[nodiscard]] QString _structureKey() const;

    QPointer<CallCubit> _cubit;
    QPointer<CallSession> _session;
    CallTones *_tones;
    SafetyPanelFactory _safetyPanel;
    bool _noAnimations = false;
    CallState _state;
    QString _builtKey;
    VomoThemeLink *_theme;

    QWidget *_card = nullptr;
    QWidget *_head = nullptr;
    CallOrb *_orb = nullptr;
    CallQuality *_quality = nullptr;
    CallSafetyKey *_safetyKey = nullptr;
    QLabel *_e2eNote = nullptr;
    CallControlRow *_controlRow = nullptr;
    CallAnswerRow *_answerRow = nullptr;
    CallButton *_minimize = nullptr;
    QPointer<QWidget> _dialog;
    QImage _backdrop;

    std::optional<QPointF> _dragPos;
    std::optional<QPointF> _dragStartCard;
    std::optional<QPointF> _dragStartPointer;
};

} // namespace ostrel
