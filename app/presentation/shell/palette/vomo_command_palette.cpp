/*
 * Shows the command palette over its window: a search field, a painted result list in a scroll
 * area and a footer with key hints. A text change resets the selection, schedules a delayed search
 * of message bodies and calls _refresh(), which drops the cached model; model() rebuilds it on the
 * next use from the properties, the field's text and the body hits. Keys and pointer moves change
 * only the selection and keep the model. Painting, hit testing and scrolling share
 * layoutEntries(), whose row positions index flat(). Activating an item and closing are left to
 * the callbacks in the properties.
 */
#include "presentation/shell/palette/vomo_command_palette.h"

#include "data/feedback/uncaught_errors.h"
#include "data/local/address_functions.h"
#include "l10n/app_localizations.h"
#include "presentation/accessibility/painted_accessibility.h"
#include "presentation/roster/vomo_conv_row.h"
#include "presentation/shell/notifications/notification_overlay_host.h"
#include "presentation/shell/shadow_cache.h"
#include "presentation/shell/shell_icons.h"
#include "presentation/shell/shell_texts.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_scrollbar.h"
#include "presentation/widgets/vomo_search_field.h"
#include "presentation/widgets/vomo_texts.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <cmath>

namespace ostrel {

namespace {

constexpr int kHeadHeight = 26;
constexpr int kRowHeight = 44;
constexpr int kRowHeightTwoLines = 52;
constexpr int kFooterHeight = 36;
// The field is 34 high with 10 above and below it, 54 in all.
constexpr int kFieldBlock = 34 + 2 * 10;
// Leaves room for the "No matches" text when the list is empty.
constexpr int kMinList = 72;

// Avatar rows are painted with an initial instead of an icon, so the painter does not ask for
// theirs.
QString glyphIcon(CmdkGlyph glyph)
{
    switch (glyph) {
    case CmdkGlyph::avatar:
    case CmdkGlyph::hash: return QStringLiteral("hash");
    case CmdkGlyph::messageCircle: return QStringLiteral("messageCircle");
    case CmdkGlyph::settings: return QStringLiteral("settings");
    case CmdkGlyph::users: return QStringLiteral("users");
    case CmdkGlyph::mail: return QStringLiteral("mail");
    case CmdkGlyph::calendar: return QStringLiteral("calendar");
    case CmdkGlyph::bell: return QStringLiteral("bell");
    case CmdkGlyph::bot: return QStringLiteral("bot");
    case CmdkGlyph::search: return QStringLiteral("search");
    case CmdkGlyph::messageSquare: return QStringLiteral("messageSquare");
    case CmdkGlyph::link: return QStringLiteral("link");
    case CmdkGlyph::notebookPen: return QStringLiteral("notebookPen");
    case CmdkGlyph::squarePen: return QStringLiteral("squarePen");
    case CmdkGlyph::scanSearch: return QStringLiteral("scanSearch");
    case CmdkGlyph::close: return QStringLiteral("close");
    }
    return {};
}

// One laid-out strip of the list, either a group head or an item row, in the list widget's
// coordinates.
struct Entry {
    bool head = false;
    QString title;  // group head
    int position = -1; // row: position in flat
    QRect rect;
};

// Stacks heads and rows from y = 4 without gaps. A group whose first item has no body and whose
// second has one gives a head at 4, rows at 30 and 74, and the next head at 126. Only rows use up
// a position, so the numbers run on across groups just as in flat().
QList<Entry> layoutEntries(const CommandPaletteModel &model, int width)
{
    QList<Entry> out;
    int y = 4;
    int position = 0;
    for (const auto &group : model.groups) {
        out.append({true, group.title, -1, QRect(0, y, width, kHeadHeight)});
        y += kHeadHeight;
        for (const auto &item : group.items) {
            const int h = item.body.isEmpty() ? kRowHeight : kRowHeightTwoLines;
            out.append({false, {}, position++, QRect(0, y, width, h)});
            y += h;
        }
    }
    return out;
}

void drawKeycap(QPainter &p, const VomoColors &c, const QRectF &box, const QString &symbol)
{
    p.setPen(QPen(c.border, 1));
    p.setBrush(c.chipBg);
    // The half-pixel inset centres the one-pixel outline on whole pixels, which keeps it sharp
    // under antialiasing.
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    p.setFont(VomoType::sansStyle(11, 600).font());
    p.setPen(c.textMuted);
    p.drawText(box, Qt::AlignCenter, symbol);
}

// Text width plus 5 on either side, but at least 18: a symbol 6 wide gets a cap of 18, one 20 wide
// gets 30.
qreal keycapWidth(const QString &symbol)
{
    return std::max<qreal>(18, QFontMetricsF(VomoType::sansStyle(11, 600).font()).horizontalAdvance(symbol) + 10);
}

// A key symbol drawn over another control; it ignores the pointer.
class PaletteKeycap : public QWidget {
public:
    PaletteKeycap(QString symbol, QWidget *parent)
        : QWidget(parent), _symbol(std::move(symbol)), _theme(new VomoThemeLink(this))
    {
        // Without this the cap would swallow clicks meant for the search field under it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        resize(int(std::ceil(keycapWidth(_symbol))), 18);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        drawKeycap(p, _theme->colors(), QRectF(rect()), _symbol);
    }

private:
    QString _symbol;
    VomoThemeLink *_theme;
};

} // namespace

// The painted item list inside the scroll area.
// A class of its own (not a plain QWidget) so that its accessible interface is the painted list's.
class PaletteList : public QWidget {
    Q_OBJECT
public:
    explicit PaletteList(VomoCommandPalette *palette)
        : QWidget(palette), _palette(palette), _theme(new VomoThemeLink(this))
    {
        setObjectName(QStringLiteral("paletteList"));
        // Without tracking, move events arrive only while a button is held, and rows could not be
        // selected by hovering.
        setMouseTracking(true);
        setCursor(Qt::PointingHandCursor);
    }
    [[nodiscard]] QList<Entry> entries() const { return layoutEntries(_palette->model(), width()); }
    // QRect::bottom() is the last pixel inside the row, hence the 1; the 6 is space below the last
    // row. One group with a single row without a body ends at 73 and gives 80.
    [[nodiscard]] int contentHeight() const
    {
        const auto list = entries();
        return list.isEmpty() ? kMinList : std::max(kMinList, list.last().rect.bottom() + 1 + 6);
    }
    // Gives -1 over a group head or the blank space, which the mouse handlers take as no row.
    [[nodiscard]] int positionAt(QPoint p) const
    {
        for (const auto &e : entries())
            if (!e.head && e.rect.contains(p))
                return e.position;
        return -1;
    }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *e) override
    {
        const int at = positionAt(e->position().toPoint());
        if (at >= 0)
            _palette->hover(at);
    }
    void mousePressEvent(QMouseEvent *e) override
    {
        // Accepted even on a head or blank space, so the press ends here and does not travel on to
        // the palette.
        e->accept();
        const int at = positionAt(e->position().toPoint());
        if (at >= 0)
            _palette->run(at);
    }

private:
    VomoCommandPalette *_palette;
    VomoThemeLink *_theme;
};

void PaletteList::paintEvent(QPaintEvent *event)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const CommandPaletteModel &model = _palette->model();
    const QList<CmdkItem> &flat = _palette->flat();
    if (flat.isEmpty()) {
        p.setFont(VomoType::sansStyle(13).font());
        p.setPen(c.textSecondary);
        p.drawText(rect(), Qt::AlignCenter, pickText("No matches", "Ничего не найдено", "Нічого не знайдено"));
        return;
    }
    const int selected = _palette->selected();
    QFont headFont = VomoType::sansStyle(11, 700).font();
    headFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.66);
    const QRect dirty = event->rect();
    for (const Entry &e : layoutEntries(model, width())) {
        // A full layout is computed on every paint, but only strips touching the exposed area are
        // drawn.
        if (!e.rect.intersects(dirty))
            continue;
        if (e.head) {
            p.setFont(headFont);
            p.setPen(c.textMuted);
            p.drawText(QRectF(e.rect).adjusted(16, 0, -16, 0), Qt::AlignLeft | Qt::AlignVCenter, e.title.toUpper());
            continue;
        }
        // Holds because flat() and the layout come from the same cached model.
        const CmdkItem &item = flat[e.position];
        const QRectF r(e.rect);
        const bool isSelected = e.position == selected;
        if (isSelected) {
            QColor fill = c.accent;
            fill.setAlphaF(0.14);
            p.fillRect(r, fill);
            p.fillRect(QRectF(r.left(), r.top(), 2, r.height()), c.accent);
        }
        const QRectF mark(16, r.center().y() - 14, 28, 28);
        p.setPen(Qt::NoPen);
        if (item.glyph == CmdkGlyph::avatar) {
            QLinearGradient g(mark.topLeft(), mark.bottomLeft());
            g.setColorAt(0, c.gradientTop);
            g.setColorAt(1, c.gradientBottom);
            p.setBrush(g);
            p.drawRoundedRect(mark, 6, 6);
            p.setFont(VomoType::sansStyle(13, 700).font());
            p.setPen(Qt::white);
            p.drawText(mark, Qt::AlignCenter, cardInitial(item.title));
        } else {
            p.setBrush(c.raisedBg);
            p.drawRoundedRect(mark, 6, 6);
            ShellIcons::paint(p, glyphIcon(item.glyph), QRectF(mark.center() - QPointF(8, 8), QSizeF(16, 16)),
                              c.heading, 1.75);
        }
        // The right edge of the free space moves left as things are placed. In a list 560 wide it
        // starts at 548; a selected row's cap of width 18 takes it to 522 and an unread pill of 18
        // to 496. The text starts at 56, so 440 remain for it.
        qreal right = r.right() - 12;
        if (isSelected) {
            const qreal w = keycapWidth(QStringLiteral("↵"));
            drawKeycap(p, c, QRectF(right - w, r.center().y() - 9, w, 18), QStringLiteral("↵"));
            right -= w + 8;
        }
        // Search results show no counts, even for items that have unread messages.
        if (model.isDefault && item.unread > 0) {
            const QFont pillFont = VomoType::sansStyle(11, 700, std::nullopt, std::nullopt, true).font();
            const QString n = QString::number(item.unread);
            const qreal w = std::max<qreal>(18, QFontMetricsF(pillFont).horizontalAdvance(n) + 10);
            const QRectF pill(right - w, r.center().y() - 9, w, 18);
            p.setPen(Qt::NoPen);
            p.setBrush(item.attention ? c.danger : c.mutedFill);
            p.drawRoundedRect(pill, 9, 9);
            p.setFont(pillFont);
            p.setPen(item.attention ? QColor(Qt::white) : c.textSecondary);
            p.drawText(pill, Qt::AlignCenter, n);
            right -= w + 8;
        }
        const qreal x = mark.right() + 12;
        const qreal textWidth = std::max<qreal>(0, right - x);
        const bool twoLines = !item.body.isEmpty();
        // Two lines fill the row of 52 as 8 above, 18 for the title, 1 between, 17 for the body
        // and 8 below. A single line is centred.
        const qreal lineTop = twoLines ? r.top() + 8 : r.center().y() - 9;
        const QFont titleFont = VomoType::sansStyle(13, isSelected ? 600 : 400).font();
        const qreal titleW = std::min(textWidth, QFontMetricsF(titleFont).horizontalAdvance(item.title));
        p.setFont(titleFont);
        p.setPen(c.text);
        p.save();
        // A title that is too long is cut at the edge of the free space rather than ended with an
        // ellipsis; the save and restore keep the clip from reaching the other texts.
        p.setClipRect(QRectF(x, lineTop, titleW, 18));
        p.drawText(QRectF(x, lineTop, textWidth, 18), Qt::AlignLeft | Qt::AlignVCenter, item.title);
        p.restore();
        // The subtitle gets what the title leaves over after a gap of 8, and is left out when
        // nothing remains.
        if (!item.subtitle.isEmpty() && titleW + 8 < textWidth) {
            const QFont subFont = VomoType::sansStyle(12).font();
            p.setFont(subFont);
            p.setPen(c.textMuted);
            const qreal sx = x + titleW + 8;
            p.drawText(QRectF(sx, lineTop, textWidth - titleW - 8, 18), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(subFont).elidedText(item.subtitle, Qt::ElideRight, textWidth - titleW - 8));
        }
        if (twoLines) {
            const QFont bodyFont = VomoType::sansStyle(12).font();
            p.setFont(bodyFont);
            p.setPen(c.textSecondary);
            p.drawText(QRectF(x, lineTop + 19, textWidth, 17), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(bodyFont).elidedText(item.body, Qt::ElideRight, textWidth));
        }
    }
}

// --- VomoCommandPalette

QString VomoCommandPalette::savedMessagesTitle() { return pickText("Saved messages", "Избранное", "Збережене"); }

// Builds the children, connects the field and the timer, and lays everything out once. The
// connections come after the list and scroll area exist, because their handlers end in _refresh(),
// which uses both.
VomoCommandPalette::VomoCommandPalette(VomoCommandPaletteProps props, QWidget *parent)
    : QWidget(parent), _props(std::move(props)), _card(new QWidget(this)), _bodyTimer(new QTimer(this)),
      _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("VomoCommandPalette"));
    const QString hint = pickText("Jump to a chat, room, or command…", "Чат, комната или команда…",
                                  "Чат, кімната або команда…");
    setAccessibleName(hint);
    _card->setObjectName(QStringLiteral("paletteCard"));
    _field = new VomoSearchField(hint, VomoSearchField::Options{13, 34, 52, true}, _card);
    _field->lineEdit()->setAccessibleName(hint);
    _scroll = new QScrollArea(_card);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setWidgetResizable(true);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:none;}"));
    _list = new PaletteList(this);
    _list->setAccessibleName(pickText("Results", "Результаты", "Результати"));
    _scroll->setWidget(_list);
    vomoScrollArea(_scroll);
    _escCap = new PaletteKeycap(VomoTexts::keyHint(QKeySequence(Qt::Key_Escape)), _card);
    // Both fills are switched off after setWidget(), which turns the list's fill on; the card that
    // this widget's paintEvent() draws then shows through.
    _scroll->viewport()->setAutoFillBackground(false);
    _list->setAutoFillBackground(false);
    // Every text change restarts this single-shot timer, so the bodies are searched once the
    // typing has paused, not for each letter.
    _bodyTimer->setSingleShot(true);
    _bodyTimer->setInterval(kBodySearchDelay);
    connect(_field->lineEdit(), &QLineEdit::textChanged, this, &VomoCommandPalette::_onQuery);
    // A caret move alone changes no item: the selection goes back to the first without a rebuild.
    connect(_field->lineEdit(), &QLineEdit::cursorPositionChanged, this, [this] {
        _selected = 0;
        _refresh(false);
    });
    connect(_bodyTimer, &QTimer::timeout, this, [this] {
        const QString text = parseCmdkQuery(_field->lineEdit()->text()).text;
        // Taken before the search starts; a later text change raises _bodyGen and thereby makes
        // the answers of this run stale.
        const quint64 gen = _bodyGen;
        if (!_props.searchBodies || text.isEmpty())
            return;
        // The chats of the newest hits show at once; every other chat that holds the text follows.
        auto run = [](QPointer<VomoCommandPalette> self, QString text, quint64 gen) -> QCoro::Task<> {
            // The lambda captures nothing. Its parameters live in the coroutine frame, while
            // captures would go away with the closure when the timeout handler returns, before the
            // first answer arrives.
            for (const bool complete : {false, true}) {
                auto task = self->_props.searchBodies(text, complete);
                QSet<QString> hits = co_await std::move(task);
                // During the wait the palette may have been destroyed or the text changed, so both
                // are checked before a member is written.
                if (!self || self->_bodyGen != gen)
                    co_return;
                // The second round often may find nothing new; equal hits then need no rebuild.
                if (complete && hits == self->_bodyHits)
                    co_return;
                // The complete result replaces the first one, it is not added to it.
                self->_bodyHits = std::move(hits);
                self->_refresh();
            }
        };
        spawn(run(QPointer<VomoCommandPalette>(this), text, gen), QStringLiteral("[palette]"));
    });
    _refresh();
}

VomoCommandPalette::~VomoCommandPalette()
{
    _bodyTimer->stop();
    // The field still signals while the children go (it loses the focus); this object no longer listens.
    disconnect(_field->lineEdit(), nullptr, this, nullptr);
}

QLineEdit *VomoCommandPalette::queryField() const { return _field->lineEdit(); }

// The previews and rooms derived from the old conversations have to go before _refresh(), which
// already builds the new model while it measures the list.
void VomoCommandPalette::setProps(VomoCommandPaletteProps props)
{
    _props = std::move(props);
    _derived.reset();
    _refresh();
}

const CommandPaletteModel &VomoCommandPalette::model() const
{
    // Built once per state change and shared by the layout, the paint and the key and mouse handlers.
    if (!_model) {
        // The model and its flat list are filled together, so a position from the layout fits
        // _flat. Code that changes an input of _buildModel() must reset _model, or the old items
        // stay on screen.
        _model = _buildModel();
        _flat = _model->flat();
    }
    return *_model;
}

// Calls model() first because that is what fills _flat; reading the field directly could give the
// items of an earlier state.
const QList<CmdkItem> &VomoCommandPalette::flat() const
{
    (void)model();
    return _flat;
}

// Collects the inputs for buildCommandPalette() from the properties, the field and the body hits.
CommandPaletteModel VomoCommandPalette::_buildModel() const
{
    CommandPaletteInputs in;
    in.activeJid = _props.activeJid;
    in.bodyHits = _bodyHits;
    in.contacts = _props.contacts;
    in.isAdmin = _props.isAdmin;
    const auto own = _props.ownJid;
    // The user's own chat gets the saved-messages title instead of its display name, so a search
    // finds it under that title.
    in.title = [own](const ChatSession &s) {
        return own && s.remoteJid == *own ? savedMessagesTitle() : displayLabel(s.displayName, s.remoteJid);
    };
    in.labels = CmdkLabels::active();
    in.messagesView = _props.messagesView;
    in.ownJid = own;
    // The preview lines and the rooms depend only on the conversations and the language: made once per
    // snapshot, not per keystroke.
    const AppLocalizations &texts = AppLocalizations::of();
    // setProps() drops _derived for new conversations; the language test covers a switch made
    // while the palette is open.
    if (!_derived || _derived->language != texts.language()) {
        Derived d;
        d.language = texts.language();
        for (const auto &s : _props.conversations)
            d.previews.insert(s.remoteJid, cmdkPlain(rosterLastPreview(s, false, texts)));
        d.rooms = SessionCmdkRoomSource{_props.conversations, {}, {}, [&texts](const ChatSession &s) {
                                            return cmdkPlain(rosterLastPreview(s, true, texts));
                                        }}
                      .load();
        _derived = std::move(d);
    }
    // A reference is enough: the function that uses it is called only inside buildCommandPalette()
    // below, and _derived is not replaced before that returns.
    const QHash<QString, QString> &previews = _derived->previews;
    in.preview = [&previews](const ChatSession &s) { return previews.value(s.remoteJid); };
    // Passed on raw, since buildCommandPalette() parses the prefix itself.
    in.query = _field->lineEdit()->text();
    in.rooms = _derived->rooms;
    in.conversations = _props.conversations;
    in.showDemo = _props.showDemo;
    return buildCommandPalette(in);
}

// The list can shrink under the selection when new properties or body hits arrive, so the stored
// value is limited on reading: 7 in a list of five rows gives 4. An empty list gives 0, which is
// then not a valid row.
int VomoCommandPalette::selected() const
{
    const int count = int(flat().size());
    return count == 0 ? 0 : std::clamp(_selected, 0, count - 1);
}

// True means the key was used up. Escape counts as used even without an onClose callback; keys not
// named here return false and are left to the caller.
bool VomoCommandPalette::handleKey(const ShellKey &key)
{
    switch (key.key) {
    case Qt::Key_Escape:
        if (_props.onClose)
            _props.onClose();
        return true;
    case Qt::Key_Down: move(1); return true;
    case Qt::Key_Up: move(-1); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: run(_selected); return true;
    default: return false;
    }
}

void VomoCommandPalette::_onQuery()
{
    _selected = 0;
    // Runs before the refresh because it drops the body hits for an empty text, and the rebuilt
    // model must not use them.
    _scheduleBody();
    _refresh();
}

// Raising _bodyGen makes a search that is already waiting for its answer discard it. The timer
// starts only for a text left after the prefix is removed, so "@" alone searches no bodies.
void VomoCommandPalette::_scheduleBody()
{
    _bodyTimer->stop();
    const QString text = parseCmdkQuery(_field->lineEdit()->text()).text;
    ++_bodyGen;
    if (!text.isEmpty()) {
        _bodyTimer->start();
        return;
    }
    if (!_bodyHits.isEmpty()) {
        _bodyHits.clear();
        // The cached model was built with the hits just cleared.
        _model.reset();
    }
}

// Stops at both ends instead of wrapping: in a list of five, a step down from 4 stays at 4.
void VomoCommandPalette::move(int step)
{
    const int count = int(flat().size());
    // Set before _refresh(), which schedules the scrolling to the selected row only for keyboard
    // moves.
    _keyboardNav = true;
    _selected = count == 0 ? 0 : std::clamp(_selected + step, 0, count - 1);
    _refresh(false);
    announcePaintedRow(_list, _selected, true);
}

void VomoCommandPalette::hover(int position)
{
    // Small pointer moves inside the selected row cost nothing. After a keyboard move the same row
    // still has to pass, so that the flag below is cleared.
    if (position == _selected && !_keyboardNav)
        return;
    // Cancels a scroll still waiting in the event loop, which would move the list under the
    // pointer.
    _keyboardNav = false;
    _selected = position;
    _refresh(false);
    announcePaintedRow(_list, _selected, true);
}

// Hands the item to onActivate and does not close the palette itself. A position outside the list
// does nothing, which covers Enter when nothing matches.
void VomoCommandPalette::run(int position)
{
    // A copy, because the callback may lead to new properties and so to a rebuild of the cached
    // list while the item is still in use.
    const QList<CmdkItem> items = flat();
    if (position < 0 || position >= items.size())
        return;
    if (_props.onActivate)
        _props.onActivate(items[position]);
}

// In the list's own coordinates, not the palette's; a null rectangle means there is no such row.
QRect VomoCommandPalette::rowRect(int position) const
{
    for (const auto &e : layoutEntries(model(), _list->width()))
        if (!e.head && e.position == position)
            return e.rect;
    return {};
}

// With itemsChanged the model is dropped first, since _layoutCard() measures the new items to size
// the card. Selection changes pass false and keep the model.
void VomoCommandPalette::_refresh(bool itemsChanged)
{
    if (itemsChanged)
        _model.reset();
    const QRect before = _card->geometry();
    _layoutCard();
    _list->update();
    // Only the card and its shadow change; the scrim over the rest of the window stays as it is.
    int reach = 0;
    // The farthest a shadow extends past the card: a margin of 24 with an offset of 0 and 8 gives
    // 32.
    for (const auto &shadow : _theme->colors().popupShadows(_theme->dark()))
        reach = std::max(reach, int(std::ceil(VomoShadowCache::margin(shadow) + std::abs(shadow.offset.x())
                                              + std::abs(shadow.offset.y()))));
    const QRect after = _card->geometry();
    // When the card moves or changes size, the old and the new place are both repainted with their
    // shadows, or remains of the old shadow would stay on the scrim.
    update(before == after ? after : (before | after).adjusted(-reach, -reach, reach, reach));
    // Deferred to the event loop so that the scroll area can first take in the list's new height;
    // the scroll range is still the old one here.
    if (_keyboardNav)
        QTimer::singleShot(0, this, [self = QPointer<VomoCommandPalette>(this)] {
            if (self)
                self->_reveal();
        });
}

void VomoCommandPalette::_reveal()
{
    // Asked again because the pointer may have taken over the selection since the timer was set.
    if (!_keyboardNav)
        return;
    const QRect row = rowRect(selected());
    if (row.isNull())
        return;
    QScrollBar *bar = _scroll->verticalScrollBar();
    const int visibleBottom = bar->value() + _scroll->viewport()->height();
    if (row.bottom() + 1 > visibleBottom)
        bar->setValue(row.bottom() + 1 - _scroll->viewport()->height());
}

// Sizes the card to its content within the window's limits, then places the field, the list and
// the Escape cap inside it.
void VomoCommandPalette::_layoutCard()
{
    const int W = width(), H = height();
    // Keeps 16 free on either side, and stays at 0 rather than going negative in a very narrow
    // window.
    const int cardW = std::min(kMaxWidth, std::max(0, W - 32));
    const int top = int(H * 0.12);
    // The strictest limit wins. In a window 600 high the top is at 72, and the share of 432 is
    // less than the 512 left above a bottom margin of 16; kMaxHeight may lower it further.
    const int maxH = std::min({int(H * 0.72), kMaxHeight, std::max(0, H - top - 16)});
    auto *list = static_cast<PaletteList *>(_list);
    // The field block and the footer take 90, so a limit of 432 leaves at most 342 for the list;
    // content of 80 gives a card of 170. The inner max keeps the upper bound from falling below
    // the lower one, which std::clamp requires.
    const int listH = std::clamp(list->contentHeight(), kMinList, std::max(kMinList, maxH - kFieldBlock - kFooterHeight));
    const int cardH = std::min(maxH, kFieldBlock + listH + kFooterHeight);
    _card->setGeometry((W - cardW) / 2, top, cardW, cardH);
    // The field widget is taller than the visible field by the ring's outset above and below, so
    // it starts that much higher.
    _field->setGeometry(10, 10 - VomoSearchField::kRingOutset, cardW - 20, 34 + 2 * VomoSearchField::kRingOutset);
    _scroll->setGeometry(0, kFieldBlock, cardW, cardH - kFieldBlock - kFooterHeight);
    const QRect field = _field->geometry();
    _escCap->move(field.right() + 1 - VomoSearchField::kRingOutset - 6 - _escCap->width(),
                  field.center().y() - _escCap->height() / 2 + 1);
    _escCap->raise();
    // The scroll area resizes its widget to the viewport; without this minimum a long list would
    // be squeezed to that height and could not scroll.
    _list->setMinimumHeight(list->contentHeight());
}

void VomoCommandPalette::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _layoutCard();
}

void VomoCommandPalette::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Not once closed: a hidden field would take the window's keys.
    QTimer::singleShot(0, this, [self = QPointer<VomoCommandPalette>(this)] {
        if (self && self->isVisible())
            self->_field->lineEdit()->setFocus();
    });
}

// Accepting the press keeps it from the widgets under the overlay. A press on the scrim closes the
// palette, while one on the card that no child has taken does nothing.
void VomoCommandPalette::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!_card->geometry().contains(event->position().toPoint()) && _props.onClose)
        _props.onClose();
}

// Draws the scrim, the shadow, the card and the footer in this order. The card widget paints
// nothing of its own here; it supplies the geometry and holds the children on top.
void VomoCommandPalette::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    const bool dark = _theme->dark();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), QColor(0, 0, 0, dark ? 140 : 90));
    const QRectF card(_card->geometry());
    VomoShadowCache::paint(p, card, 14, c.popupShadows(dark), c.panelBg.alpha() == 255);
    p.setPen(QPen(c.panelBorder, 1));
    p.setBrush(c.panelBg);
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    // Footer.
    const QRectF foot(card.left(), card.bottom() - kFooterHeight, card.width(), kFooterHeight);
    // Inset by 1 at both ends so that the line does not run over the card's border.
    p.fillRect(QRectF(foot.left() + 1, foot.top(), foot.width() - 2, 1), c.border);
    const QFont text = VomoType::sansStyle(12).font();
    const qreal cy = foot.center().y();
    // A pen position shared by cap and label: both draw at x and move it right by their width plus
    // 5 or 12.
    qreal x = foot.left() + 14;
    auto cap = [&](const QString &symbol, qreal h) {
        const qreal w = keycapWidth(symbol);
        drawKeycap(p, c, QRectF(x, cy - h / 2, w, h), symbol);
        x += w + 5;
    };
    auto label = [&](const QString &t) {
        p.setFont(text);
        p.setPen(c.textSecondary);
        const qreal w = QFontMetricsF(text).horizontalAdvance(t);
        p.drawText(QRectF(x, cy - 9, w + 1, 18), Qt::AlignLeft | Qt::AlignVCenter, t);
        x += w + 12;
    };
    // Without a prefix the footer teaches the three prefixes; with one it names the restriction in
    // force.
    switch (parseCmdkQuery(_field->lineEdit()->text()).mode) {
    case CmdkMode::all:
        cap(QStringLiteral("@"), 16);
        label(pickText("contacts", "контакты", "контакти"));
        cap(QStringLiteral("#"), 16);
        label(pickText("rooms", "комнаты", "кімнати"));
        cap(QStringLiteral(">"), 16);
        label(pickText("commands", "команды", "команди"));
        break;
    case CmdkMode::contacts: label(pickText("Contacts only", "Только контакты", "Лише контакти")); break;
    case CmdkMode::rooms: label(pickText("Rooms only", "Только комнаты", "Лише кімнати")); break;
    case CmdkMode::commands: label(pickText("Commands only", "Только команды", "Лише команди")); break;
    }
    const QString nav = pickText("navigate", "навигация", "навігація");
    const QString open = pickText("open", "открыть", "відкрити");
    // Must add up the same widths and gaps that cap and label use below, without the gap after the
    // last label, or the block would not end 14 before the card's edge.
    const qreal rightBlock = keycapWidth(QStringLiteral("↑")) + 5 + keycapWidth(QStringLiteral("↓")) + 5
                             + QFontMetricsF(text).horizontalAdvance(nav) + 12 + keycapWidth(QStringLiteral("↵")) + 5
                             + QFontMetricsF(text).horizontalAdvance(open);
    // The key hints are left out when they would reach the hints on the left. With the footer's
    // right edge at 560 and a block of 200 they start at 346, so they appear as long as the left
    // part ends before that.
    if (foot.right() - 14 - rightBlock > x) {
        x = foot.right() - 14 - rightBlock;
        cap(QStringLiteral("↑"), 18);
        cap(QStringLiteral("↓"), 18);
        label(nav);
        cap(QStringLiteral("↵"), 18);
        label(open);
    }
}

} // namespace ostrel

#include "vomo_command_palette.moc"
