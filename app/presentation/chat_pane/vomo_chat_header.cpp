/*
 * Builds the bar above a conversation: avatar, title block, action buttons and a drop-down menu.
 * State changes of the model and new inputs both lead to _refresh, which works out what kind of
 * chat is open, stores the strings and flags that the painting functions read later, and sets
 * which buttons show. It also prepares the menu's actions, which the menu hands to a factory each
 * time it opens. The menu and the click-catching layer under it are children of the window rather
 * than of the header, so they are created, stacked and removed by hand. The close button depends
 * on the window's width, followed through an event filter.
 */
#include "presentation/chat_pane/vomo_chat_header.h"
#include "presentation/chat_pane/vomo_safety_number_panel.h"

#include "data/local/roster_order.h"
#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/chat_pane/chat_icon_button.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/chat_pane/vomo_group_members.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

constexpr int kAvatarSize = 36;
constexpr int kIconSize = 18;

// A widget painted by a function (avatar, title block, menu entries).
class PaintedBox : public QWidget {
public:
    using Painter = std::function<void(QPainter &, const QRect &)>;
    PaintedBox(Painter painter, QWidget *parent) : QWidget(parent), _painter(std::move(painter))
    {
        new VomoThemeLink(this);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        _painter(p, rect());
    }

private:
    Painter _painter;
};

// A function-local static holds the one factory shared by all menus and is constructed on first
// use. It starts empty, which makes _insertOverlay fall back to defaultMenu.
VomoMoreChatMenu::MenuFactory &menuFactory()
{
    static VomoMoreChatMenu::MenuFactory factory;
    return factory;
}

// The default chat action menu: one entry per action, a destructive delete confirmed by a second click.
QWidget *defaultMenu(const VomoChatMenuInputs &inputs, const std::function<void()> &close, QWidget *parent)
{
    auto *panel = new PaintedBox(
        [parent](QPainter &p, const QRect &r) {
            // The captured parent is also the panel's parent widget, so it outlives the panel and
            // this painter can read its colours at each paint.
            const auto &c = *VomoContext::vomo(parent);
            paintVomoBox(p, QRectF(r).adjusted(6, 4, -6, -8),
                         VomoBoxDecoration(c.cardBg, c.border, 1, 8, c.menuShadows));
        },
        parent);
    auto *col = new QVBoxLayout(panel);
    col->setContentsMargins(10, 8, 10, 12);
    col->setSpacing(2);
    auto addEntry = [&](const QString &label, std::function<void()> action, bool danger) {
        auto *b = new QPushButton(label, panel);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:6px 8px;border:none;background:transparent;%1}"
                                        "QPushButton:hover{background:rgba(127,127,127,40);border-radius:6px;}")
                             .arg(danger ? QStringLiteral("color:#d0443a;") : QString()));
        col->addWidget(b);
        return std::pair{b, std::move(action)};
    };
    auto wire = [close](std::pair<QPushButton *, std::function<void()>> entry) {
        // Closes the menu before running the action, so the action starts with the overlay already
        // put away. That is possible from inside the button's own click because _removeOverlay
        // defers the deletion.
        QObject::connect(entry.first, &QPushButton::clicked, entry.first, [close, action = entry.second] {
            close();
            if (action)
                action();
        });
    };
    if (inputs.callShown)
        wire(addEntry(ChatPaneTexts::callMenu(), inputs.onCall, false));
    if (inputs.verifyShown)
        wire(addEntry(ChatPaneTexts::verifyKey(), inputs.onVerify, false));
    auto del = addEntry(ChatPaneTexts::deleteChat(), inputs.onDelete, true);
    QObject::connect(del.first, &QPushButton::clicked, del.first, [b = del.first, close, action = del.second] {
        // The first click arms the entry and changes its label; a second click while it is armed
        // closes the menu and deletes. The state lives in a dynamic property of the button, so a
        // newly built menu starts unarmed.
        if (!b->property("armed").toBool()) {
            b->setProperty("armed", true);
            b->setText(ChatPaneTexts::deleteChatConfirm());
            // Disarms after 3 seconds. With the button as the timer's context, the callback is
            // dropped if the menu is destroyed sooner.
            QTimer::singleShot(3000, b, [b] {
                b->setProperty("armed", false);
                b->setText(ChatPaneTexts::deleteChat());
            });
            return;
        }
        close();
        if (action)
            action();
    });
    panel->setFixedWidth(VomoMoreChatMenu::kMenuWidth);
    panel->adjustSize();
    return panel;
}

// The transparent full-window layer under the menu: a click anywhere outside the menu closes it.
class MenuBarrier : public QWidget {
public:
    MenuBarrier(std::function<void()> onTap, QWidget *parent) : QWidget(parent), _onTap(std::move(onTap))
    {
        setAttribute(Qt::WA_NoSystemBackground);
        // Watches the window this layer covers, since a child widget outside any layout does not
        // follow its parent's size by itself.
        parent->installEventFilter(this);
    }

protected:
    void mousePressEvent(QMouseEvent *) override
    {
        if (_onTap)
            _onTap();
    }
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // Returning false lets the window go on to handle its own events, the resize included.
        return false;
    }

private:
    std::function<void()> _onTap;
};

} // namespace

void VomoMoreChatMenu::setMenuFactory(MenuFactory factory) { menuFactory() = std::move(factory); }

VomoMoreChatMenu::VomoMoreChatMenu(QWidget *parent)
    : QWidget(parent), _button(new ChatIconButton(QStringLiteral("dots"), ChatPaneTexts::more(),
                                                  VomoLayout::touchTapSize(), kIconSize, std::nullopt, this))
{
    setFixedSize(_button->size());
    connect(_button, &QAbstractButton::clicked, this, &VomoMoreChatMenu::toggle);
}

VomoMoreChatMenu::~VomoMoreChatMenu()
{
    // The overlay widgets belong to the window, so destroying this widget would not take them
    // along. Deleting null is harmless when the menu is closed.
    delete _menu;
    delete _barrier;
}

void VomoMoreChatMenu::toggle()
{
    if (_open) {
        close();
        return;
    }
    _open = true;
    _button->setActive(true);
    // The overlay is inserted on the next turn of the event loop. The menu may have been closed or
    // hidden by then, so both conditions are tested again.
    QTimer::singleShot(0, this, [this] {
        if (_open && isVisible())
            _insertOverlay();
    });
}

void VomoMoreChatMenu::close()
{
    // Calling this on a closed menu does nothing, so _refresh may call it on a change of chat
    // without checking first.
    if (!_open && !_menu)
        return;
    _removeOverlay();
    _open = false;
    _button->setActive(false);
}

void VomoMoreChatMenu::_insertOverlay()
{
    // Clears any earlier overlay first, so that two menus or barriers never stand at once.
    _removeOverlay();
    QWidget *top = window();
    _barrier = new MenuBarrier([this] { close(); }, top);
    _barrier->setGeometry(top->rect());
    _barrier->show();
    // The barrier is raised before the menu is built and the menu is raised last; the other way
    // round the barrier would swallow clicks meant for the entries.
    _barrier->raise();
    const auto factory = menuFactory() ? menuFactory() : MenuFactory(defaultMenu);
    _menu = factory(_inputs, [this] { close(); }, top);
    _menu->adjustSize();
    // Takes this widget's bottom right corner in window coordinates and lines the menu's right
    // edge up with it: a corner at x = 900 and a menu 200 wide put the left edge at 700.
    const QPoint br = mapTo(top, QPoint(width(), height()));
    _menu->move(br.x() - _menu->width(), br.y() + kMenuGap);
    _menu->show();
    _menu->raise();
}

void VomoMoreChatMenu::_removeOverlay()
{
    // This can run inside a click handler of the menu or the barrier, so deletion waits for the
    // event loop while hiding takes effect at once.
    if (_menu)
        _menu->deleteLater(), _menu->hide();
    if (_barrier)
        _barrier->deleteLater(), _barrier->hide();
    _menu = nullptr;
    _barrier = nullptr;
}

VomoChatHeader::VomoChatHeader(ChatPaneModel *model, VomoChatHeaderInputs inputs, QWidget *parent)
    : QWidget(parent), _model(model), _inputs(std::move(inputs)), _theme(new VomoThemeLink(this))
{
    const qreal tap = VomoLayout::touchTapSize();
    _close = new ChatIconButton(QStringLiteral("cross"), ChatPaneTexts::closeChat(), 32, kIconSize, std::nullopt, this);
    _avatar = new PaintedBox(
        [this](QPainter &p, const QRect &r) {
            const auto &c = _theme->colors();
            p.setPen(Qt::NoPen);
            p.setBrush(_isSelf ? c.accent : c.raisedBg);
            p.drawEllipse(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5));
            // Insetting the 36 px avatar by 9 on each side leaves an 18 px square for the glyph.
            const QRectF glyph = QRectF(r).adjusted(9, 9, -9, -9);
            if (_isSelf) {
                ChatGlyphs::paint(p, QStringLiteral("bookmark"), glyph, c.onAccent, 2);
            } else if (_isRoom) {
                ChatGlyphs::paint(p, QStringLiteral("hash"), glyph, c.accent, 2);
            } else {
                QFont f = VomoType::sansStyle(15, 700).font();
                p.setFont(f);
                p.setPen(c.text);
                p.drawText(r, Qt::AlignCenter, _initial);
            }
        },
        this);
    _avatar->setFixedSize(kAvatarSize, kAvatarSize);
    _titleBlock = new PaintedBox(
        [this](QPainter &p, const QRect &r) {
            const auto &c = _theme->colors();
            const VomoTextStyle titleStyle = VomoType::sansStyle(15, 700);
            const VomoTextStyle subStyle = VomoType::sansStyle(12);
            const qreal titleH = titleStyle.lineHeightPx();
            // Without a subtitle its height counts as 0, which centres the title alone in the
            // block.
            const qreal subH = _subtitle.isEmpty() ? 0 : subStyle.lineHeightPx() + 1;
            const qreal top = (r.height() - titleH - subH) / 2;
            p.setFont(titleStyle.font());
            p.setPen(c.text);
            const QFontMetricsF fm(p.font());
            constexpr qreal kMark = 14;
            // Reserves 14 + 6 = 20 px for the verified mark before eliding, so a long title cannot
            // run under it: in a block 200 wide the title gets 180.
            const qreal markRoom = _inputs.verified ? kMark + 6 : 0;
            const QString shown = fm.elidedText(_shownTitle, Qt::ElideRight, r.width() - markRoom);
            p.drawText(QRectF(0, top, r.width() - markRoom, titleH), Qt::AlignLeft | Qt::AlignVCenter, shown);
            if (_inputs.verified) {
                // Sets the mark 6 px after the text as drawn, at most flush with the right edge.
                // In a block 200 wide, text 100 wide puts it at 106, and text filling all 180 puts
                // it at 186, which is the limit.
                const qreal x = std::min<qreal>(fm.horizontalAdvance(shown) + 6, r.width() - kMark);
                ChatGlyphs::paint(p, QStringLiteral("shield-check"),
                                  QRectF(x, top + (titleH - kMark) / 2, kMark, kMark), c.accent, 1.8);
            }
            if (!_subtitle.isEmpty()) {
                p.setFont(subStyle.font());
                p.setPen(c.textSecondary);
                const QFontMetricsF sm(p.font());
                p.drawText(QRectF(0, top + titleH + 1, r.width(), subStyle.lineHeightPx()),
                           Qt::AlignLeft | Qt::AlignVCenter, sm.elidedText(_subtitle, Qt::ElideRight, r.width()));
            }
        },
        this);
    _titleBlock->setMinimumHeight(36);
    _titleBlock->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _nudge = new ChatIconButton(QStringLiteral("bell"), ChatPaneTexts::nudge(), tap, kIconSize, std::nullopt, this);
    _nudge->setColorRole([this] { return _theme->colors().heading; });
    _members = new ChatIconButton(QStringLiteral("users"), ChatPaneTexts::members(), tap, kIconSize, std::nullopt, this);
    _search = new ChatIconButton(QStringLiteral("magnifier"), ChatPaneTexts::search(), tap, kIconSize, std::nullopt, this);
    // The colour is given as a function, so it follows the search state, the pointer and the theme
    // at the time it is asked for. _refresh repaints the button because searchOpen may have
    // changed.
    _search->setColorRole([this] {
        const auto &c = _theme->colors();
        return _inputs.searchOpen ? c.accent : (_search->underMouse() ? c.text : c.textSecondary);
    });
    _call = new ChatIconButton(QStringLiteral("phone"), ChatPaneTexts::call(), tap, kIconSize, std::nullopt, this);
    _call->setColorRole([this] { return _theme->colors().heading; });
    _more = new VomoMoreChatMenu(this);

    auto *row = new QHBoxLayout(this);
    const QMarginsF in = VomoLayout::chatHeaderInsets(VomoViewMetrics{});
    row->setContentsMargins(qRound(in.left()), 8, qRound(in.right()), 8);
    row->setSpacing(0);
    row->addWidget(_close);
    row->addSpacing(4);
    row->addWidget(_avatar);
    row->addSpacing(12);
    // The stretch of 1 hands the title block the width the other items leave over, which pushes
    // the buttons to the right edge.
    row->addWidget(_titleBlock, 1);
    for (QWidget *b : std::initializer_list<QWidget *>{_nudge, _members, _search, _call, _more})
        row->addWidget(b);
    setMinimumHeight(kMinHeight);

    // Each handler looks its callback up in _inputs at the moment of the click, so setInputs can
    // replace or clear callbacks without reconnecting anything.
    connect(_close, &QAbstractButton::clicked, this, [this] { if (_inputs.onClose) _inputs.onClose(); });
    connect(_nudge, &QAbstractButton::clicked, this, [this] { if (_inputs.onNudge) _inputs.onNudge(); });
    connect(_members, &QAbstractButton::clicked, this, [this] { if (_inputs.onMembers) _inputs.onMembers(); });
    connect(_search, &QAbstractButton::clicked, this, [this] { if (_inputs.onSearch) _inputs.onSearch(); });
    connect(_call, &QAbstractButton::clicked, this, [this] { if (_inputs.onCall) _inputs.onCall(); });
    if (_model)
        connect(_model, &ChatPaneModel::stateChanged, this, &VomoChatHeader::_refresh);
    _refresh();
}

void VomoChatHeader::setInputs(VomoChatHeaderInputs inputs)
{
    _inputs = std::move(inputs);
    _refresh();
}

QSize VomoChatHeader::sizeHint() const { return QSize(480, kMinHeight); }

QStringList VomoChatHeader::visibleButtons() const
{
    QStringList out;
    for (ChatIconButton *b : {_close, _nudge, _members, _search, _call, _more->button()}) {
        // isHidden reads a widget's own flag, not whether it is on screen, so the answer also
        // holds while the window is hidden. The dots button sits inside _more, and hiding _more
        // does not set the button's flag, hence the second test.
        if (!b->isHidden() && !(b == _more->button() && _more->isHidden()))
            out << b->glyph();
    }
    return out;
}

ChatIconButton *VomoChatHeader::button(const QString &glyph) const
{
    // Finds hidden buttons too, unlike visibleButtons; an unknown glyph gives null.
    for (ChatIconButton *b : {_close, _nudge, _members, _search, _call, _more->button()}) {
        if (b->glyph() == glyph)
            return b;
    }
    return nullptr;
}

void VomoChatHeader::_refresh()
{
    // Stands in when there is no model, so the rest of the method can read a state without null
    // checks. It is static because s refers to it.
    static const ChatState empty;
    const ChatState &s = _model ? *_model->state() : empty;
    const QString jid = s.activeChatJid.value_or(QString());
    // The chat with one's own address is decided first and excludes the room case, so at most one
    // of the two flags is set. With no open chat both are false.
    _isSelf = !jid.isEmpty() && s.ownJid && *s.ownJid == jid;
    _isRoom = !jid.isEmpty() && !_isSelf && isGroupChatJid(jid);
    const SessionRef entry = jid.isEmpty() ? SessionRef{} : paneSessionFor(s, jid);
    _shownTitle = _isRoom ? QStringLiteral("# ") + _inputs.title : _inputs.title;
    _initial = paneInitialOf(_inputs.title);
    if (_isSelf) {
        _subtitle.clear();
    } else if (_isRoom) {
        qsizetype count = 0;
        // Null entries and messages of other chats count as 0: three entries of which one is null
        // and one belongs to another chat give 1.
        for (const auto &m : s.activeMessages)
            count += m && m->chatJid == jid ? 1 : 0;
        const QString countText = QString::number(count) + ChatPaneTexts::msgsSuffix();
        _subtitle = groupChatSubtitle(countText, entry ? entry->groupSubject : std::nullopt);
    } else {
        // In a one-to-one chat the line shows the contact's status text; with no session or no
        // status it is empty and the title is centred alone.
        _subtitle = entry && entry->statusText ? entry->statusText->trimmed() : QString();
    }
    // The tooltip repeats the status text in one-to-one chats, where the painted line may be
    // elided. Rooms and the own chat get none.
    const QString tip = !_isSelf && !_isRoom ? _subtitle : QString();
    _titleBlock->setToolTip(_inputs.verified && !_isSelf && !_isRoom
                                ? (tip.isEmpty() ? SafetyTexts::verified() : SafetyTexts::verified() + QLatin1Char('\n') + tip)
                                : tip);
    // Read as the painted title, then the line under it and the verified mark.
    _titleBlock->setAccessibleName(_inputs.title);
    QStringList about;
    if (!_subtitle.isEmpty())
        about << _subtitle;
    if (_inputs.verified && !_isSelf && !_isRoom)
        about << SafetyTexts::verified();
    _titleBlock->setAccessibleDescription(about.join(QStringLiteral(", ")));
    _titleBlock->update();

    // A button whose action is optional shows only when its callback is set, so the inputs decide
    // which actions the header offers.
    _nudge->setVisible(static_cast<bool>(_inputs.onNudge));
    _members->setVisible(_isRoom);
    _call->setVisible(static_cast<bool>(_inputs.onCall));
    _more->setVisible(!_isSelf);
    _search->update();

    // An open menu was built from the inputs of the chat it was opened in, so switching chats
    // closes it. A refresh within the same chat leaves it up.
    if (jid != _menuJid) {
        _more->close();
        _menuJid = jid;
    }
    VomoChatMenuInputs menu;
    // The delete names the chat the menu was opened for, never whichever chat is open when it is clicked.
    if (!jid.isEmpty()) {
        // Holds the model weakly and the address by value: the click may come after the model is
        // gone, and then it does nothing.
        menu.onDelete = [model = QPointer<ChatPaneModel>(_model), jid] {
            if (model)
                model->dispatch(DeleteConversation{jid});
        };
    }
    menu.verifyShown = !_isRoom && static_cast<bool>(_inputs.onVerify);
    menu.onVerify = _inputs.onVerify;
    menu.callShown = !_isRoom && static_cast<bool>(_inputs.onCall);
    menu.onCall = _inputs.onCall;
    _more->setInputs(std::move(menu));
    _updateCloseVisibility();
    update();
    _titleBlock->update();
    _avatar->update();
}

void VomoChatHeader::_updateCloseVisibility()
{
    // Compares the width of the whole window, not of the header, so a header that is narrow inside
    // a wide window does not bring up the close button.
    const int w = window() ? window()->width() : width();
    _close->setVisible(w < kCloseBelowWidth);
}

void VomoChatHeader::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The header can be moved to another window between shows, so the filter is taken off the old
    // window and put on the current one. Without this, resizes of the new window would not update
    // the close button.
    if (_watchedWindow != window()) {
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = window();
        _watchedWindow->installEventFilter(this);
    }
    _updateCloseVisibility();
}

bool VomoChatHeader::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _watchedWindow && event->type() == QEvent::Resize)
        _updateCloseVisibility();
    // The resize is observed and not consumed; the base class decides the result.
    return QWidget::eventFilter(watched, event);
}

void VomoChatHeader::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintVomoBox(p, QRectF(rect()), VomoBoxDecoration(c.headerBg, c.border, 1, 6));
}

} // namespace ostrel
