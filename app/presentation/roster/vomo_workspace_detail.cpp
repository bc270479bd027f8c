/*
 * Builds the detail pane for one workspace item: a fixed header with avatar, title, subtitle and
 * action buttons, above a scrolling body whose form depends on whether there is no item, a contact
 * or another item. New inputs are stored and go through one rebuild, which refreshes the header,
 * replaces the whole body and ends in the restyle step that the theme link and resizes also call.
 * That step picks fonts and colours by object name, so the names given at creation must match the
 * ones it tests. The pane also watches its top-level window, because the close button depends on
 * that window's width.
 */
#include "presentation/roster/vomo_workspace_detail.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/roster/vomo_roster_glyphs.h"
#include "presentation/roster/vomo_roster_icon_button.h"
#include "presentation/roster/vomo_workspace_row.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// A 32 px icon button with a hover fill and its label as tooltip and accessible name.
VomoRosterIconButton *detailIconButton(const QString &glyph, const QString &label, QWidget *parent)
{
    auto *button = new VomoRosterIconButton(glyph, parent, 32, 18, 8);
    button->setToolTip(label);
    button->setAccessibleName(label);
    return button;
}

// A rounded-square avatar holding a letter or the robot glyph.
class LetterAvatar : public QWidget {
public:
    LetterAvatar(int side, QWidget *parent) : QWidget(parent), _side(side), _theme(new VomoThemeLink(this))
    {
        setFixedSize(side, side);
    }
    // The text is kept even when the robot is drawn instead, so text() still returns the letter
    // while robot() is true.
    void set(const QString &text, bool robot)
    {
        _text = text;
        _robot = robot;
        update();
    }
    [[nodiscard]] const QString &text() const { return _text; }
    [[nodiscard]] bool robot() const { return _robot; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Insetting by half a pixel puts the centre of the 1 px border on pixel centres, which
        // keeps it crisp under antialiasing. A side of 88 gives an 87 × 87 box starting at 0.5.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        paintVomoBox(p, box, VomoBoxDecoration(c.cardBg, c.border, 1, _side * 0.28));
        if (_robot) {
            // Glyph and offsets scale with the side: for 36 px the glyph is 19.8 px wide and
            // starts at (36 - 19.8) / 2 = 8.1.
            const qreal g = _side * 0.55;
            VomoRosterGlyphs::paint(p, QStringLiteral("robot"), QRectF((_side - g) / 2, (_side - g) / 2, g, g),
                                    c.textSecondary, 1.75);
            return;
        }
        p.setFont(VomoType::sansStyle(_side * 0.42, 600).font());
        p.setPen(c.heading);
        p.drawText(rect(), Qt::AlignCenter, _text);
    }

private:
    int _side;
    QString _text;
    bool _robot = false;
    VomoThemeLink *_theme;
};

// The object name is what the restyle() methods match on. Plain text format keeps markup in
// contact or mail strings from being interpreted, so it shows literally.
QLabel *label(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(objectName);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// QLabel draws its text with the palette's WindowText role. palette() hands out a constant
// reference, so a copy is changed and set back.
void styleLabel(QLabel *l, const QColor &color, qreal size, int weight)
{
    l->setFont(VomoType::sansStyle(size, weight).font());
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
}

} // namespace

QString agentMailTagLabel(AgentMailAction action)
{
    const auto &t = AppLocalizations::of();
    switch (action) {
    case AgentMailAction::info: return vomoPick(t, "About this inbox", "Об этом ящике", "Про цю скриньку");
    case AgentMailAction::replied: return vomoPick(t, "Agent replied", "Агент ответил", "Агент відповів");
    case AgentMailAction::draft: return vomoPick(t, "Draft", "Черновик", "Чернетка");
    case AgentMailAction::forward: return vomoPick(t, "Forwarded to you", "Переслано вам", "Переслано вам");
    case AgentMailAction::sent: return vomoPick(t, "Agent sent", "Агент отправил", "Агент надіслав");
    }
    // Reached only by a value outside the listed actions, which then gives an empty label.
    return {};
}

// The size is measured once, here. sizeHint() reads the text through _action, so the action has to
// be initialised before this body runs.
VomoAgentMailTag::VomoAgentMailTag(AgentMailAction action, QWidget *parent)
    : QWidget(parent), _action(action), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("agentMailTag"));
    setFixedSize(sizeHint());
}

QString VomoAgentMailTag::text() const
{
    return agentMailTagLabel(_action).toUpper();
}

QSize VomoAgentMailTag::sizeHint() const
{
    // The font and letter spacing must stay equal to those in paintEvent(), or the measured width
    // no longer fits the drawn text. The 18 px added to the advance leave about 9 px at each end:
    // an advance of 61.7 is cut to 61 and gives a width of 79.
    QFont f = VomoType::sansStyle(10, 700).font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    return QSize(int(QFontMetricsF(f).horizontalAdvance(text())) + 18, 20);
}

void VomoAgentMailTag::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Only forwarded mail gets the danger colours; the other actions share the accent ones.
    const bool red = _action == AgentMailAction::forward;
    QColor fill = red ? c.danger : c.accent;
    fill.setAlphaF(red ? 0.12 : 0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // A radius of half the height makes the ends full semicircles: 10 px for the fixed height of
    // 20.
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    QFont f = VomoType::sansStyle(10, 700).font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    p.setFont(f);
    p.setPen(red ? c.danger : c.accentDeep);
    p.drawText(rect(), Qt::AlignCenter, text());
}

// The role and status rows exist only when the contact has them, while name, address and the
// Message button are always added. Nothing is updated later: a changed contact needs a new widget.
VomoContactDetail::VomoContactDetail(const ContactItem &contact, std::function<void()> onMessage, QWidget *parent)
    : QWidget(parent), _theme(new VomoThemeLink(this, [this] { restyle(); }))
{
    setObjectName(QStringLiteral("contactDetail"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(24, 24, 24, 24);
    row->setSpacing(20);
    auto *avatar = new LetterAvatar(88, this);
    avatar->setObjectName(QStringLiteral("contactAvatar"));
    avatar->set(workspaceNameInitial(contact.name), false);
    row->addWidget(avatar, 0, Qt::AlignTop);
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(label(contact.name, QStringLiteral("contactName"), this));
    column->addWidget(label(contact.address, QStringLiteral("contactAddress"), this));
    if (!contact.role.isEmpty())
        column->addWidget(label(QStringLiteral("Role: ") + contact.role, QStringLiteral("contactRole"), this));
    // Tests presence, not content, so a status that is present but empty still adds its label.
    if (contact.statusText) {
        auto *status = label(*contact.statusText, QStringLiteral("contactStatus"), this);
        status->setWordWrap(true);
        column->addWidget(status);
    }
    column->addSpacing(12);
    auto *button = new VomoGlossyButton(vomoPick(AppLocalizations::of(this), "Message", "Сообщение", "Повідомлення"),
                                        this);
    button->setObjectName(QStringLiteral("contactMessage"));
    // The callback is captured by copy, so the button does not depend on the caller's object
    // staying alive. The check matters because calling an empty std::function throws.
    connect(button, &QAbstractButton::clicked, this, [onMessage] {
        if (onMessage)
            onMessage();
    });
    column->addWidget(button, 0, Qt::AlignLeft);
    column->addStretch(1);
    row->addLayout(column, 1);
    // Has to come after the labels are added, since restyle() finds them among the children.
    restyle();
}

// Address and role have no branch of their own and take the last one, as would a label added under
// a new name. The avatar is not a QLabel and reads its colours when it paints.
void VomoContactDetail::restyle()
{
    const VomoColors &c = _theme->colors();
    for (QLabel *l : findChildren<QLabel *>()) {
        const QString name = l->objectName();
        if (name == QLatin1String("contactName"))
            styleLabel(l, c.heading, 20, 700);
        else if (name == QLatin1String("contactStatus"))
            styleLabel(l, c.textMuted, 13, 400);
        else
            styleLabel(l, c.textSecondary, 13, 400);
    }
}

void VomoContactDetail::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Reads the colours again on each show, so the labels match the theme that is current when the
    // widget appears.
    restyle();
}

// Creates the parts that live as long as the pane; only the body is replaced later. The closing
// rebuild() uses the header widgets and the scroll area, so all of them must exist before it, and
// it shows the state for default inputs.
VomoWorkspaceDetail::VomoWorkspaceDetail(QWidget *parent)
    : VomoDetailSlot(parent), _theme(new VomoThemeLink(this, [this] { restyle(); }))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _header = new QWidget(this);
    _header->setObjectName(QStringLiteral("workspaceHeader"));
    auto *row = new QHBoxLayout(_header);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(10);
    const auto &t = AppLocalizations::of(this);
    auto *close = detailIconButton(QStringLiteral("close"), vomoPick(t, "Close", "Закрыть", "Закрити"), _header);
    close->setObjectName(QStringLiteral("workspaceClose"));
    // The header buttons look up their callback in _inputs at click time, so new inputs take
    // effect without reconnecting. An unset callback makes the click do nothing.
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (_inputs.onClose)
            _inputs.onClose();
    });
    _close = close;
    row->addWidget(_close);
    auto *avatar = new LetterAvatar(36, _header);
    avatar->setObjectName(QStringLiteral("workspaceAvatar"));
    _avatar = avatar;
    row->addWidget(_avatar);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    _title = label(QString(), QStringLiteral("workspaceTitle"), _header);
    _title->setTextInteractionFlags(Qt::NoTextInteraction);
    _title->setMinimumWidth(0);
    // With the Ignored policy the text's own width does not count in the layout, so a long title
    // cannot widen the header. It gets the space that is left, and restyle() shortens it to that.
    _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _subtitle = label(QString(), QStringLiteral("workspaceSubtitle"), _header);
    _subtitle->setTextInteractionFlags(Qt::NoTextInteraction);
    _subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(_title);
    texts->addWidget(_subtitle);
    row->addLayout(texts, 1);
    auto *message = detailIconButton(QStringLiteral("speech"), vomoPick(t, "Message", "Сообщение", "Повідомлення"),
                                         _header);
    message->setObjectName(QStringLiteral("workspaceMessage"));
    connect(message, &QAbstractButton::clicked, this, [this] {
        if (_inputs.onMessage)
            _inputs.onMessage();
    });
    _message = message;
    row->addWidget(_message);
    auto *reply = detailIconButton(QStringLiteral("reply"), vomoPick(t, "Reply", "Ответить", "Відповісти"), _header);
    reply->setObjectName(QStringLiteral("workspaceReply"));
    connect(reply, &QAbstractButton::clicked, this, [this] {
        if (_inputs.onReply)
            _inputs.onReply();
    });
    _reply = reply;
    row->addWidget(_reply);
    column->addWidget(_header);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    // Lets the body follow the viewport's width, which the word-wrapped labels need in order to
    // wrap instead of scrolling sideways.
    _scroll->setWidgetResizable(true);
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    vomoScrollArea(_scroll);
    column->addWidget(_scroll, 1);

    rebuild();
}

// Every call rebuilds the body, even for equal inputs, so pointers to body widgets must not be
// kept across it.
void VomoWorkspaceDetail::setWorkspaceInputs(const WorkspaceDetailInputs &inputs)
{
    _inputs = inputs;
    rebuild();
}

void VomoWorkspaceDetail::rebuild()
{
    const WorkspaceItem *item = _inputs.item.get();
    // A null item casts to null too, so a missing item needs no check here. The body is chosen by
    // the item's real type, whereas the header buttons go by _inputs.kind.
    const auto *contact = dynamic_cast<const ContactItem *>(item);
    const bool robot = item && _inputs.kind == WorkspaceKind::agentmail;
    // The unchecked cast relies on the constructor always storing a LetterAvatar in _avatar.
    static_cast<LetterAvatar *>(_avatar)->set(workspaceHeaderInitial(item), robot);
    _title->setText(item ? workspaceItemTitle(*item) : workspaceKindTitle(_inputs.kind));
    const QString sub = item ? workspaceItemSubtitle(*item) : QString();
    _subtitle->setText(sub);
    _subtitle->setVisible(!sub.isEmpty());
    // Message for a contact with the action given; else Reply for mail with the action given.
    const bool showMessage = item && _inputs.kind == WorkspaceKind::contacts && bool(_inputs.onMessage);
    const bool showReply = item && !showMessage &&
                           (_inputs.kind == WorkspaceKind::mail || _inputs.kind == WorkspaceKind::agentmail) &&
                           bool(_inputs.onReply);
    _message->setVisible(showMessage);
    _reply->setVisible(showReply);
    updateClose();

    if (_body)
        _body->deleteLater();
    // Created without a parent; the scroll area takes ownership in setWidget() below.
    _body = new QWidget;
    _body->setObjectName(QStringLiteral("workspaceBody"));
    _body->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(_body);
    const VomoColors &c = _theme->colors();
    if (!item) {
        const auto &t = AppLocalizations::of(this);
        auto *empty = label(_inputs.kind == WorkspaceKind::contacts
                                ? vomoPick(t, "Select a contact", "Выберите контакт", "Оберіть контакт")
                                : vomoPick(t, "Select an item to open", "Выберите элемент", "Оберіть елемент, щоб відкрити"),
                            QStringLiteral("workspaceEmpty"), _body);
        empty->setAlignment(Qt::AlignCenter);
        styleLabel(empty, c.textMuted, 13, 400);
        outer->addWidget(empty, 1);
    } else if (contact) {
        // An unset callback is replaced by one that does nothing. The contact view keeps its
        // Message button in that case, while the header's one is hidden.
        const auto onMessage = _inputs.onMessage;
        // The contact view brings its own 24 px margins, so none are added here.
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(new VomoContactDetail(*contact, onMessage ? onMessage : [] {}, _body));
    } else {
        outer->setContentsMargins(24, 20, 24, 24);
        auto *columnBox = new QWidget(_body);
        // In a viewport 1000 px wide the side margins leave 952 px, of which the column may use at
        // most 720.
        columnBox->setMaximumWidth(720);
        auto *col = new QVBoxLayout(columnBox);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(6);
        const auto *mail = dynamic_cast<const MailItem *>(item);
        // The tag depends on the item being mail with an action set, not on _inputs.kind.
        if (mail && mail->action)
            col->addWidget(new VomoAgentMailTag(*mail->action, columnBox), 0, Qt::AlignLeft);
        auto *bigTitle = label(workspaceItemTitle(*item), QStringLiteral("workspaceBodyTitle"), columnBox);
        bigTitle->setWordWrap(true);
        styleLabel(bigTitle, c.heading, 22, 700);
        col->addWidget(bigTitle);
        // These labels all share one object name, so restyle() treats them alike.
        for (const QString &meta : workspaceItemMetas(*item)) {
            auto *line = label(meta, QStringLiteral("workspaceMeta"), columnBox);
            line->setWordWrap(true);
            styleLabel(line, c.textSecondary, 13, 400);
            col->addWidget(line);
        }
        const QString text = workspaceItemText(*item);
        if (!text.isEmpty()) {
            col->addSpacing(10);
            auto *body = label(text, QStringLiteral("workspaceText"), columnBox);
            body->setWordWrap(true);
            styleLabel(body, c.text, 14, 400);
            col->addWidget(body);
        }
        // The column takes the width up to 720 px; the rest stays empty at its right.
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(columnBox, 1);
        line->addStretch(0);
        outer->addLayout(line);
        outer->addStretch(1);
    }
    // The layout is filled before this call because QScrollArea does not show a widget whose
    // layout is added afterwards. The call also turns the widget's background filling on, which is
    // why it is switched off again next.
    _scroll->setWidget(_body);
    // The pane paints its own background under the body.
    _body->setAutoFillBackground(false);
    restyle();
}

void VomoWorkspaceDetail::restyle()
{
    const VomoColors &c = _theme->colors();
    styleLabel(_title, c.heading, 15, 700);
    styleLabel(_subtitle, c.textSecondary, 12, 400);
    if (_body) {
        // The search also reaches the labels inside a VomoContactDetail, but their names match no
        // branch, so they keep the style that widget gave them.
        for (QLabel *l : _body->findChildren<QLabel *>()) {
            const QString name = l->objectName();
            if (name == QLatin1String("workspaceEmpty"))
                styleLabel(l, c.textMuted, 13, 400);
            else if (name == QLatin1String("workspaceBodyTitle"))
                styleLabel(l, c.heading, 22, 700);
            else if (name == QLatin1String("workspaceMeta"))
                styleLabel(l, c.textSecondary, 13, 400);
            else if (name == QLatin1String("workspaceText"))
                styleLabel(l, c.text, 14, 400);
        }
    }
    // Long titles end in an ellipsis.
    const int w = qMax(0, _title->width());
    // Shortens from the item's full title, not from the label's current text; otherwise a title
    // cut in a narrow pane would stay cut after widening. The font was set above, so the metrics
    // fit what is drawn. Without an item the kind's title stays as it is.
    if (w > 0 && _inputs.item)
        _title->setText(QFontMetrics(_title->font()).elidedText(workspaceItemTitle(*_inputs.item), Qt::ElideRight, w));
    update();
}

// Gives the full title, whereas the label may hold a shortened one.
QString VomoWorkspaceDetail::title() const
{
    return _inputs.item ? workspaceItemTitle(*_inputs.item) : workspaceKindTitle(_inputs.kind);
}

QString VomoWorkspaceDetail::subtitle() const
{
    return _subtitle->text();
}

QString VomoWorkspaceDetail::avatarText() const
{
    return static_cast<LetterAvatar *>(_avatar)->text();
}

bool VomoWorkspaceDetail::avatarIsRobot() const
{
    return static_cast<LetterAvatar *>(_avatar)->robot();
}

// Collects the texts of tags, labels and buttons at any depth in the body. Tags come in upper case
// as drawn, and a contact's avatar letter is left out because LetterAvatar is none of these types.
QStringList VomoWorkspaceDetail::bodyTexts() const
{
    QStringList out;
    if (!_body)
        return out;
    for (const QObject *child : _body->findChildren<QObject *>()) {
        if (const auto *tag = qobject_cast<const VomoAgentMailTag *>(child))
            out << tag->text();
        else if (const auto *l = qobject_cast<const QLabel *>(child))
            out << l->text();
        else if (const auto *b = qobject_cast<const QAbstractButton *>(child))
            out << b->text();
    }
    return out;
}

// The top-level window can change when the pane is reparented, so the filter moves from the old
// window to the new one. If the pane is itself the window, no filter is needed: its own
// resizeEvent() calls this. At exactly kCloseBelowWidth the button is hidden.
void VomoWorkspaceDetail::updateClose()
{
    QWidget *win = window();
    if (win != _watchedWindow) {
        if (_watchedWindow)
            _watchedWindow->removeEventFilter(this);
        _watchedWindow = win != this ? win : nullptr;
        if (_watchedWindow)
            _watchedWindow->installEventFilter(this);
    }
    _close->setVisible(win->width() < kCloseBelowWidth);
}

bool VomoWorkspaceDetail::eventFilter(QObject *watched, QEvent *event)
{
    // Qt updates a widget's size before sending the resize event, so the width read here is
    // already the new one. The event is only observed, and the base class decides whether it goes
    // on.
    if (watched == _watchedWindow && event->type() == QEvent::Resize)
        updateClose();
    return VomoDetailSlot::eventFilter(watched, event);
}

void VomoWorkspaceDetail::resizeEvent(QResizeEvent *event)
{
    VomoDetailSlot::resizeEvent(event);
    updateClose();
    // The title's width may have changed, so it is shortened again.
    restyle();
}

void VomoWorkspaceDetail::showEvent(QShowEvent *event)
{
    VomoDetailSlot::showEvent(event);
    // The pane may have been placed in another window since construction, so the window is looked
    // up again.
    updateClose();
}

void VomoWorkspaceDetail::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.fillRect(rect(), c.surface);
    // QRect::bottom() is the last row inside the rectangle: a 56 px header at the top gives 55.
    // The line therefore lies within the header's area and shows through because the header paints
    // no background.
    p.fillRect(QRect(0, _header->geometry().bottom(), width(), 1), c.border);
}

// Each call of the returned function creates a new pane, which belongs to the given parent.
std::function<VomoDetailSlot *(QWidget *parent)> vomoWorkspaceDetailFactory()
{
    return [](QWidget *parent) -> VomoDetailSlot * { return new VomoWorkspaceDetail(parent); };
}

} // namespace ostrel
