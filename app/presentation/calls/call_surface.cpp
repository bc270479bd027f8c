/*
 * Lays a running call over the parent widget as a card whose form follows the width: full screen,
 * modal over a blurred veil, or floating and draggable. The cubit's signal reaches _onState, which
 * stores a copy of the state, drives the tones and screen-reader texts and calls _rebuild. That
 * updates the present card or builds a new one, and _place then sets geometry and mask. Clicks go
 * out to the session or the cubit, and their effect comes back as a new state. Focus and backdrop
 * are set only while the surface is visible, so showing comes before rebuilding.
 */
#include "presentation/calls/call_surface.h"

#include "presentation/accessibility/painted_accessibility.h"

#include "data/network/call/call_session.h"
#include "presentation/calls/call_parts.h"
#include "presentation/calls/call_texts.h"
#include "presentation/calls/call_tones.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

constexpr qreal kCardRadius = 16;

// Avatar (windowed forms), the peer's name and the status line.
class CallHead : public QWidget {
public:
    CallHead(bool fullScreen, QWidget *parent) : QWidget(parent), _fullScreen(fullScreen), _theme(new VomoThemeLink(this))
    {
        // The fixed heights hold both text lines with a little to spare: 22 + 18 of 44 in a
        // window, 32 + 22 of 64 in full screen.
        setFixedHeight(fullScreen ? 64 : 44);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Presses on the head fall through to the card and on to CallSurface, so the floating card
        // can be dragged by its head.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set(const CallState &state)
    {
        _initial = state.peer.initial;
        _name = state.peer.name;
        _status = callStatusText(state);
        // While the connection is being restored the head drops its live look, although the status
        // is still active.
        _live = state.status == CallStatus::active && !state.reconnecting;
        // Needs _live, so missing audio is not marked as a problem while ringing or reconnecting.
        _problem = _live && state.noAudio;
        update();
    }
    [[nodiscard]] const QString &status() const { return _status; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFont nameFont = VomoType::sansStyle(_fullScreen ? 22 : 15, 700).font();
        const QFont statusFont = VomoType::sansStyle(_fullScreen ? 14 : 12.5, _live ? 600 : 400, std::nullopt,
                                                     std::nullopt, _live).font();
        qreal left = 0;
        if (!_fullScreen) {
            const QRectF avatar(0, (height() - 40) / 2.0, 40, 40);
            p.setPen(Qt::NoPen);
            p.setBrush(QBrush(c.gradient()));
            p.drawEllipse(avatar);
            p.setPen(Qt::white);
            p.setFont(VomoType::sansStyle(16, 700).font());
            p.drawText(avatar, Qt::AlignCenter, _initial);
            // The avatar's 40 plus a gap of 12; the full-screen head has no avatar and centres its
            // text over the whole width.
            left = 52;
        }
        const Qt::Alignment align = _fullScreen ? Qt::AlignHCenter : Qt::AlignLeft;
        const qreal w = width() - left;
        const qreal nameH = _fullScreen ? 32 : 22;
        const qreal statusH = _fullScreen ? 22 : 18;
        // Centres the two lines as one block: (44 - 22 - 18) / 2 = 2 in a window, (64 - 32 - 22) /
        // 2 = 5 in full screen.
        const qreal top = (height() - nameH - statusH) / 2;
        p.setFont(nameFont);
        p.setPen(c.text);
        p.drawText(QRectF(left, top, w, nameH), align | Qt::AlignVCenter,
                   QFontMetricsF(nameFont).elidedText(_name, Qt::ElideRight, w));
        p.setFont(statusFont);
        // The problem is asked first because _live is true then as well and would give the accent
        // colour.
        p.setPen(_problem ? c.danger : _live ? c.accent : c.textSecondary);
        p.drawText(QRectF(left, top + nameH, w, statusH), align | Qt::AlignVCenter,
                   QFontMetricsF(statusFont).elidedText(_status, Qt::ElideRight, w));
    }

private:
    bool _fullScreen;
    VomoThemeLink *_theme;
    QString _initial;
    QString _name;
    QString _status;
    bool _live = false;
    // A connected call without sound: told in the danger colour, not as a healthy call.
    bool _problem = false;
};

} // namespace

// The blurred backdrop is a still picture of the window, so the theme link's callback takes it
// anew.
CallSurface::CallSurface(CallCubit *cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _tones(&CallTones::shared()), _theme(new VomoThemeLink(this, [this] {
          _refreshBackdrop();
      }))
{
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(false);
    // The surface covers its parent completely; the event filter keeps it that way when the parent
    // is resized.
    if (parent) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
    if (_cubit) {
        // Reads the present state as well as connecting, so a surface made during a call shows it
        // without waiting for the next signal.
        _state = _cubit->state();
        connect(_cubit, &CallCubit::stateChanged, this, &CallSurface::_onState);
    }
    // Comes before _rebuild, since _focusCard and _refreshBackdrop do nothing while the surface is
    // hidden.
    setVisible(_state.active);
    if (_state.active)
        _rebuild();
}

CallSurface::~CallSurface()
{
    // The dialog's destroyed signal runs _place. Cutting the connection first keeps that from
    // running on a surface that is already being torn down.
    if (_dialog) {
        disconnect(_dialog, nullptr, this, nullptr);
        delete _dialog;
    }
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
}

void CallSurface::setSession(CallSession *session)
{
    // The button callbacks look up _session when clicked, so a session set later takes effect
    // without a new card.
    _session = session;
}

void CallSurface::setAnimationsDisabled(bool disabled)
{
    _noAnimations = disabled;
    // The structure key does not contain this flag. Without clearing it, _rebuild would keep the
    // card and its orb with the old setting.
    _builtKey.clear();
    if (_state.active)
        _rebuild();
}

CallSurface::Form CallSurface::formFor(int width)
{
    // Each limit belongs to the wider form: a width of exactly kFullScreenBelow is already modal,
    // and one of exactly kFloatingFrom is floating.
    if (width < kFullScreenBelow)
        return Form::fullScreen;
    return width < kFloatingFrom ? Form::modal : Form::floating;
}

// A height worked out from the state alone, used to centre and clamp the card; the real height
// comes from the layout. An active floating call with a safety key gives 216 + 66 + 62 = 344. An
// unverified incoming ring in the modal form gives 220 + 62 + 72 + 26 = 380.
qreal CallSurface::estimatedCardHeight(const CallState &state, Form form)
{
    const bool ringingIncoming = state.direction == CallDirection::incoming && state.status == CallStatus::ringing;
    qreal h = state.minimized ? 96 : (form == Form::floating ? 216 : 220);
    if (!state.minimized && !state.safetyKey.isEmpty() && !ringingIncoming)
        h += 66;
    if (state.status != CallStatus::ended)
        h += 62;
    if (ringingIncoming)
        h += 72;
    if (ringingIncoming && !state.minimized && !state.safetyVerified)
        h += 26;
    return h;
}

QString CallSurface::statusText() const
{
    return callStatusText(_state);
}

bool CallSurface::eventFilter(QObject *watched, QEvent *event)
{
    // The new geometry leads to resizeEvent, which picks the form again. The event itself is
    // passed on, so the parent still handles its resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

void CallSurface::_onState(const CallState &state)
{
    // A copy, because the tones and the announcement below compare the old state with the new one
    // after _state is overwritten.
    const CallState previous = _state;
    _state = state;
    // Other changes, such as mute or quality, do not touch the tones, so a ringtone is not asked
    // for again in the middle of a ring.
    if (previous.active != state.active || previous.status != state.status)
        _syncTones(previous, state);
    // A reader hears the call's state change (not the timer's ticks) and finds the peer and the state on the
    // card.
    if (state.active || previous.active) {
        // A healthy call is announced with a fixed word instead of the status text, which carries
        // the running time.
        const bool connected = state.status == CallStatus::active && !state.reconnecting && !state.noAudio;
        const QString status = connected ? CallTexts::text("connected") : callStatusText(state);
        // The closing state may come without a peer; the previous name still tells whose call
        // ended.
        const QString peer = state.peer.name.isEmpty() ? previous.peer.name : state.peer.name;
        if (previous.active != state.active || previous.status != state.status
            || previous.reconnecting != state.reconnecting || previous.noAudio != state.noAudio)
            announceToScreenReader(parentWidget() ? parentWidget() : this, peer + QStringLiteral(", ") + status);
        setAccessibleName(peer);
        setAccessibleDescription(callStatusText(state));
    }
    // The card itself stays until the next call. The cleared key makes that call's first _rebuild
    // replace it instead of updating it.
    if (!state.active) {
        // Every call starts centred.
        _dragPos.reset();
        _dragStartCard.reset();
        _dragStartPointer.reset();
        if (_dialog)
            _dialog->deleteLater();
        hide();
        _builtKey.clear();
        return;
    }
    // Shown before _rebuild so that the new card can take the focus and the modal form can picture
    // the window beneath.
    if (!isVisible()) {
        show();
        raise();
    }
    _rebuild();
}

void CallSurface::_syncTones(const CallState &, const CallState &state)
{
    // The status names are picked by the enum's number, so their order must follow CallStatus, and
    // a new status needs a name here too.
    callLog(QStringLiteral("[call] syncTones active=%1 status=%2 dir=%3")
                .arg(state.active ? QStringLiteral("true") : QStringLiteral("false"),
                     QString::fromLatin1(std::array{"ringing", "connecting", "active", "ended"}[int(state.status)]),
                     state.direction == CallDirection::incoming ? QStringLiteral("incoming")
                                                                : QStringLiteral("outgoing")));
    if (!_tones)
        return;
    // Incoming calls ring and outgoing ones play the ringback; connecting, active, ended and
    // inactive states all silence both.
    if (state.active && state.status == CallStatus::ringing) {
        if (state.direction == CallDirection::incoming)
            _tones->ringtone();
        else
            _tones->ringback();
    } else {
        _tones->stop();
    }
}

// Names everything that is fixed when the card is built. Two states with equal keys can share one
// card: a change of mute turns the seventh field from 0 to 1 and forces a new card, while quality,
// peer name and status text are left out because _rebuild updates them in place. A new field that
// changes which widgets exist, or what they are built with, must be added here.
QString CallSurface::_structureKey() const
{
    const CallState &s = _state;
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
        .arg(int(form()))
        .arg(s.minimized && form() != Form::fullScreen)
        .arg(int(s.status))
        .arg(int(s.direction))
        .arg(s.safetyKey.join(QLatin1Char(',')))
        .arg(s.safetyVerified)
        .arg(s.muted)
        .arg(s.speaker)
        .arg(s.peer.jid + s.peer.initial + QString::number(s.canMinimize()));
}

void CallSurface::_rebuild()
{
    if (!_state.active)
        return;
    const Form f = form();
    if (f == Form::fullScreen && _state.minimized) {
        // The full-screen form has no minimised card.
        QTimer::singleShot(0, this, [cubit = _cubit] {
            if (cubit)
                cubit->expand();
        });
    }
    const QString key = _structureKey();
    // Most updates should end here: the widgets live on, and with them focus, hover and the orb's
    // running animation.
    if (key == _builtKey && _card) {
        if (auto *head = static_cast<CallHead *>(_head))
            head->set(_state);
        if (_quality)
            _quality->setQuality(_state.quality);
        _place();
        return;
    }
    _builtKey = key;
    // The button that had the keyboard focus, by its place, so that the new card gives it back.
    QWidget *focused = QApplication::focusWidget();
    // Focus has to be noted before the card is deleted. It is kept as an object name, because the
    // button itself goes with the card.
    const bool focusInCard = _card && focused && _card->isAncestorOf(focused);
    const QList<CallButton *> before = _buttons();
    // Gives -1 when something other than a call button has the focus; the name then stays empty
    // and _focusCard uses its defaults.
    const qsizetype focusedButton = focusInCard ? before.indexOf(qobject_cast<CallButton *>(focused)) : -1;
    const QString focusedName = focusedButton >= 0 ? before[focusedButton]->objectName() : QString();
    // Takes all its child widgets along, so the pointers to them are cleared. Not every form
    // creates each part again, and _buttons() and _focusCard read a null as "not on this card".
    delete _card;
    _orb = nullptr;
    _quality = nullptr;
    _safetyKey = nullptr;
    _e2eNote = nullptr;
    _controlRow = nullptr;
    _answerRow = nullptr;
    _minimize = nullptr;

    const bool full = f == Form::fullScreen;
    const bool minimized = _state.minimized && !full;
    const bool ended = _state.status == CallStatus::ended;
    const bool ringingIncoming =
        _state.direction == CallDirection::incoming && _state.status == CallStatus::ringing;

    _card = new QWidget(this);
    auto *column = new QVBoxLayout(_card);
    column->setContentsMargins(full ? QMargins(24, 32, 24, 32) : QMargins(16, 16, 16, 16));
    column->setSpacing(full ? 20 : 12);

    auto *headRow = new QHBoxLayout;
    headRow->setSpacing(10);
    auto *head = new CallHead(full, _card);
    head->set(_state);
    _head = head;
    headRow->addWidget(head, 1);
    // An ended call has no quality to show, and the full-screen form leaves the bars out
    // altogether.
    if (!full && !ended) {
        _quality = new CallQuality(_state.quality, _card);
        headRow->addWidget(_quality, 0, Qt::AlignVCenter);
    }
    if (!full && _state.canMinimize()) {
        _minimize = new CallButton(CallButton::Variant::plain, minimized ? "expand" : "minimize",
                                   CallTexts::text(minimized ? "expand" : "minimize"), _card);
        _minimize->setRound(28, 16);
        _minimize->setObjectName(QStringLiteral("callMinimize"));
        _minimize->setAction([this] {
            if (_cubit)
                _cubit->toggleMinimize();
        });
        headRow->addWidget(_minimize, 0, Qt::AlignVCenter);
    }
    column->addLayout(headRow);

    // A minimised card consists of the head row alone; the rows and the orb below are not created.
    if (!minimized) {
        // Connecting keeps the pulsing rings, so the orb does not go still between the answer and
        // the live call. An ended call is neither ringing nor live.
        const bool ringing = _state.status == CallStatus::ringing || _state.status == CallStatus::connecting;
        _orb = new CallOrb(_state.peer.initial, ringing, _state.status == CallStatus::active, full ? 124 : 92,
                           full ? 48 : 36, _noAnimations, _card);
        if (ended) {
            auto *fade = new QGraphicsOpacityEffect(_orb);
            fade->setOpacity(0.7);
            _orb->setGraphicsEffect(fade);
        }
        column->addWidget(_orb, 0, Qt::AlignHCenter);
        // During an incoming ring the chips stay hidden even if a key is present; they appear once
        // the status moves on.
        if (!_state.safetyKey.isEmpty() && !ringingIncoming) {
            _safetyKey = new CallSafetyKey(_state.safetyKey, [this] { _openSafetyDialog(); }, _state.safetyVerified,
                                           full, _card);
            column->addWidget(_safetyKey, 0, Qt::AlignHCenter);
        }
        if (ringingIncoming && !_state.safetyVerified) {
            // The ring itself comes in the clear: nothing vouches for who is calling until the key does.
            _e2eNote = new QLabel(CallTexts::text("e2eUnconfirmed"), _card);
            _e2eNote->setObjectName(QStringLiteral("callE2eNote"));
            _e2eNote->setAlignment(Qt::AlignHCenter);
            _e2eNote->setFont(VomoType::sansStyle(11, 500).font());
            QPalette palette = _e2eNote->palette();
            palette.setColor(QPalette::WindowText, _theme->colors().textMuted);
            _e2eNote->setPalette(palette);
            column->addWidget(_e2eNote, 0, Qt::AlignHCenter);
        }
        // Takes up the spare height, which pushes the button row to the bottom of the screen.
        if (full)
            column->addStretch(1);
        // An incoming ring can be answered or declined. Outgoing rings, connecting and active
        // calls get the controls, and an ended call gets no buttons here.
        if (ringingIncoming) {
            _answerRow = new CallAnswerRow([this] { _decline(); }, [this] { _answer(); }, full, _card);
            column->addWidget(_answerRow);
        } else if (!ended) {
            _controlRow = new CallControlRow(
                _state.speaker, _state.muted,
                [this] {
                    if (_cubit)
                        _cubit->toggleSpeaker();
                },
                [this] {
                    if (_cubit)
                        _cubit->toggleMute();
                },
                [this] { _end(); }, full, _card);
            column->addWidget(_controlRow);
        }
    }
    // A child added to a visible parent stays hidden until shown, and a hidden button could not
    // take the focus in _focusCard.
    _card->show();
    _place();
    _focusCard(focusedName, focusInCard);
}

void CallSurface::_focusCard(const QString &focusedName, bool focusInCard)
{
    // A ringing call starts on Answer; a call in progress on Mute; after a change the focus stays where it was.
    if (!isVisible())
        return;
    CallButton *target = nullptr;
    for (CallButton *b : _buttons())
        if (!focusedName.isEmpty() && b->objectName() == focusedName)
            target = b;
    if (!target && _answerRow)
        target = _answerRow->answerButton();
    // A floating call leaves the focus in the shell, where the user may be typing, unless the old
    // card already had it. The answer button above takes it in every form.
    if (!target && _controlRow && (focusInCard || form() != Form::floating))
        target = _controlRow->muteButton();
    if (target)
        target->setFocus(Qt::OtherFocusReason);
}

void CallSurface::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QWidget *focused = QApplication::focusWidget();
    // Catches a card that was built while the surface was hidden, when _focusCard returned early.
    // Focus already inside the card is left alone.
    if (_card && !(focused && _card->isAncestorOf(focused)))
        _focusCard({}, false);
}

QList<CallButton *> CallSurface::_buttons() const
{
    QList<CallButton *> out;
    if (_minimize)
        out << _minimize;
    if (_answerRow)
        out << _answerRow->declineButton() << _answerRow->answerButton();
    if (_controlRow)
        out << _controlRow->speakerButton() << _controlRow->muteButton() << _controlRow->videoButton()
            << _controlRow->endButton();
    return out;
}

// Keeps Tab inside the card in the modal and full-screen forms, where the window beneath is
// covered. With a floating card Tab follows the window's normal order.
bool CallSurface::focusNextPrevChild(bool next)
{
    if (!_card || form() == Form::floating)
        return QWidget::focusNextPrevChild(next);
    QList<QWidget *> stops;
    for (QWidget *w : _card->findChildren<QWidget *>())
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            stops << w;
    if (stops.isEmpty())
        return QWidget::focusNextPrevChild(next);
    const qsizetype at = stops.indexOf(QApplication::focusWidget());
    const qsizetype n = stops.size();
    // Wraps at both ends; adding n keeps the left side from going negative. With three stops,
    // forward from 2 gives (2 + 1 + 3) % 3 = 0 and back from 0 gives (0 - 1 + 3) % 3 = 2. With the
    // focus elsewhere it enters at the first or the last stop.
    const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : -1) + n) % n;
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

QRect CallSurface::cardGeometry() const
{
    return _card ? _card->geometry() : QRect();
}

void CallSurface::_place()
{
    if (!_card)
        return;
    const Form f = form();
    QRectF box;
    if (f == Form::fullScreen) {
        box = rect();
        clearMask();
    } else {
        const qreal w = f == Form::modal ? 400 : 340;
        const qreal estimate = estimatedCardHeight(_state, f);
        const qreal h = std::max<qreal>(_card->layout()->sizeHint().height(), 0);
        // Centres by the estimate but sizes by the layout, so small differences in the real height
        // do not shift the top edge. In an area of 1200 by 800 a floating card estimated at 344
        // starts at (430, 228).
        QPointF pos((width() - w) / 2, (height() - estimate) / 2);
        if (f == Form::floating && _dragPos)
            pos = *_dragPos;
        // Only the local position is clamped, so a card pushed in by a small window returns to its
        // dragged place when the window grows. The inner max keeps the upper bound from falling
        // below 0, which std::clamp does not allow.
        if (f == Form::floating) {
            pos.setX(std::clamp(pos.x(), 0.0, std::max(0.0, width() - w)));
            pos.setY(std::clamp(pos.y(), 0.0, std::max(0.0, height() - estimate)));
        }
        box = QRectF(pos, QSizeF(w, h));
    }
    _card->setGeometry(box.toAlignedRect());
    if (f == Form::floating) {
        // Outside the card the shell stays usable.
        const QMarginsF shadow = vomoShadowExtent(_theme->colors().popupShadows(_theme->dark()));
        // The mask limits both painting and mouse input. It includes the shadow's extent, which
        // would otherwise be cut off at the card's edge.
        setMask(QRegion(box.marginsAdded(shadow).toAlignedRect()));
    } else {
        clearMask();
    }
    // Blurring is costly, so state changes at an unchanged size reuse the picture. An empty one
    // never matches the size and is tried again.
    if (f == Form::modal && _backdrop.size() != size())
        _refreshBackdrop();
    // The surface paints the card's box and shadow itself, so moving the card means repainting the
    // surface.
    update();
}

void CallSurface::_refreshBackdrop()
{
    // Dropped before the checks, so leaving the modal form also frees the old picture.
    _backdrop = QImage();
    QWidget *host = parentWidget();
    if (!host || !isVisible() || form() != Form::modal || size().isEmpty())
        return;
    // The window under the veil: the host and its other children, blurred a little.
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        // Draws the host's background only. Its children follow one by one, so that this surface
        // can be left out and the call does not appear in its own backdrop.
        host->render(&p, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        for (QObject *child : host->children()) {
            auto *w = qobject_cast<QWidget *>(child);
            if (w && w != this && w->isVisible() && !w->isWindow())
                w->render(&p, w->pos(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
        }
    }
    vomoBlurImage(image, vomoBlurSigma(2));
    _backdrop = image;
}

void CallSurface::resizeEvent(QResizeEvent *)
{
    if (!_state.active)
        return;
    // The width may have crossed a limit. The form is part of the key, so this builds a new card
    // then and otherwise only places the present one.
    _rebuild();
    if (form() == Form::modal)
        _refreshBackdrop();
}

void CallSurface::paintEvent(QPaintEvent *)
{
    if (!_state.active || !_card)
        return;
    const VomoColors &c = _theme->colors();
    const bool dark = _theme->dark();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Form f = form();
    const QRectF card = QRectF(_card->geometry());
    if (f == Form::fullScreen) {
        p.fillRect(rect(), c.sheetBg);
        return;
    }
    if (f == Form::modal) {
        if (!_backdrop.isNull())
            p.drawImage(QPoint(0, 0), _backdrop);
        // The veil is drawn even without a backdrop; its alpha is about 55 % of black in the dark
        // theme and 40 % in the light one.
        p.fillRect(rect(), QColor(0, 0, 0, dark ? 140 : 102));
    }
    paintVomoBox(p, card, VomoBoxDecoration(c.sheetBg, c.panelBorder, 1, kCardRadius, c.popupShadows(dark)));
}

void CallSurface::mousePressEvent(QMouseEvent *event)
{
    event->accept(); // nothing under a shown call takes the press (floating: only the card is hit)
    if (form() != Form::floating || event->button() != Qt::LeftButton || !_card
        || !_card->geometry().contains(event->position().toPoint()))
        return;
    // Both starting points are kept, in surface coordinates, and their presence is what marks a
    // drag as running.
    _dragStartCard = QPointF(_card->geometry().topLeft());
    _dragStartPointer = event->position();
}

void CallSurface::mouseMoveEvent(QMouseEvent *event)
{
    if (!_dragStartCard || !_dragStartPointer || form() != Form::floating)
        return;
    // Measured from the start of the drag, not from the last move, so clamping adds up no error. A
    // card from (430, 228), pressed at (500, 240) and moved to (560, 200), goes to (490, 188).
    _dragPos = *_dragStartCard + (event->position() - *_dragStartPointer);
    // Must equal the floating width in _place, or the drag would stop at a different edge than the
    // card does.
    const qreal w = 340;
    const qreal estimate = estimatedCardHeight(_state, Form::floating);
    _dragPos->setX(std::clamp(_dragPos->x(), 0.0, std::max(0.0, width() - w)));
    _dragPos->setY(std::clamp(_dragPos->y(), 0.0, std::max(0.0, height() - estimate)));
    _place();
}

void CallSurface::mouseReleaseEvent(QMouseEvent *)
{
    _dragStartCard.reset();
    _dragStartPointer.reset();
}

void CallSurface::_openSafetyDialog()
{
    // One dialog at a time, and none until a panel factory has been set.
    if (_dialog || !_safetyPanel)
        return;
    // A black barrier at 35 %, the panel at most 420 wide with 24 of inset.
    class Barrier : public QWidget {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent *) override
        {
            QPainter(this).fillRect(rect(), QColor(0, 0, 0, 89));
        }
        // Stops the press here; passed on, it would reach the surface and could start a drag of
        // the floating card.
        void mousePressEvent(QMouseEvent *event) override { event->accept(); }
    };
    auto *barrier = new Barrier(this);
    barrier->setGeometry(rect());
    // The panel may call its close function after the barrier is gone; the guard is null then and
    // the call does nothing.
    QPointer<QWidget> guard(barrier);
    QWidget *panel = _safetyPanel(_state.peer.jid, [guard] {
        // Called from inside the panel: hide now, delete once its event is done.
        if (guard) {
            guard->hide();
            guard->deleteLater();
        }
    });
    // _dialog is not set yet, so a later click can try again.
    if (!panel) {
        delete barrier;
        return;
    }
    // The barrier now owns the panel and deletes it with itself. Changing the parent hides a
    // widget, hence the show() below.
    panel->setParent(barrier);
    // At a surface width of 1000 the panel gets 420; at 400 it gets 400 - 48 = 352.
    const int w = std::min(420, width() - 48);
    const int h = std::min(panel->sizeHint().height(), height() - 48);
    panel->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
    // The floating form's mask would cut the barrier down to the card. _place sets it again once
    // the barrier is destroyed.
    clearMask();
    barrier->show();
    panel->show();
    _dialog = barrier;
    connect(barrier, &QObject::destroyed, this, [this] { _place(); });
}

void CallSurface::_answer()
{
    // The session goes first when there is one; the cubit is asked directly only without it.
    // _decline and _end follow the same order.
    if (_session)
        (void)_session->answerFromUi();
    else if (_cubit)
        _cubit->answer();
}

void CallSurface::_decline()
{
    if (_session)
        _session->decline();
    else if (_cubit)
        _cubit->decline();
}

void CallSurface::_end()
{
    if (_session)
        _session->end();
    else if (_cubit)
        _cubit->end();
}

} // namespace ostrel
