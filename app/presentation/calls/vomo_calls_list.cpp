/*
 * Draws the call history as one painted list and the chosen call as a separate detail pane.
 * Entries come from the cubit's log signal into _setEntries, which stores them and then resizes
 * and repaints the row widget; that widget reads the list's entries and selection directly, so
 * there is no second copy to keep in step. A click stores the selected id first and reports it
 * through the callback afterwards. The detail pane does not watch the log: its entry and its
 * actions come in through setEntry, which throws the old body away and builds another. Colours are
 * fetched from the theme link at paint time.
 */
#include "presentation/calls/vomo_calls_list.h"

#include "data/network/call/call_cubit.h"
#include "presentation/calls/call_glyphs.h"
#include "presentation/calls/call_parts.h"
#include "presentation/calls/call_texts.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel {

namespace {

constexpr int kRowGap = 2;
constexpr int kSide = 8;
constexpr int kTop = 12;
constexpr int kBottom = 4;

} // namespace

// The painted rows: no widget per row.
class CallsListRows : public QWidget {
public:
    CallsListRows(VomoCallsList *list, QWidget *parent) : QWidget(parent), _list(list), _theme(new VomoThemeLink(this))
    {
        // Without tracking, move events come only while a button is held, and hover would not
        // work.
        setMouseTracking(true);
    }
    [[nodiscard]] QRect rowRect(int i) const
    {
        // Painting, hit testing and the list's public rowRect share this formula. Rows are 54
        // pixels apart, so row 2 starts at 12 + 2 * 54 = 120. The width follows the widget, so
        // rows stretch with the column.
        return {kSide, kTop + i * (VomoCallsList::kRowHeight + kRowGap), width() - 2 * kSide, VomoCallsList::kRowHeight};
    }
    [[nodiscard]] int rowAt(QPoint pos) const
    {
        // The gaps belong to no row: row 0 covers y 12 to 63, row 1 starts at 66, and a pointer at
        // 64 gives -1, which means neither hover nor click.
        for (int i = 0; i < _list->_entries.size(); ++i) {
            if (rowRect(i).contains(pos))
                return i;
        }
        return -1;
    }
    QSize sizeHint() const override
    {
        const int n = int(_list->_entries.size());
        // Must agree with rowRect, or the last row is cut off when scrolled to the end. Three
        // entries give 12 + 156 + 4 + 4 = 176; the max keeps an empty list from subtracting a gap.
        return {200, kTop + n * VomoCallsList::kRowHeight + std::max(0, n - 1) * kRowGap + kBottom};
    }

protected:
    void mouseMoveEvent(QMouseEvent *event) override
    {
        const int at = rowAt(event->position().toPoint());
        // Moves inside one row change nothing on screen, so only a change of row costs a repaint.
        if (at != _hover) {
            _hover = at;
            setCursor(at >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
            update();
        }
    }
    void leaveEvent(QEvent *) override
    {
        _hover = -1;
        update();
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        const int at = rowAt(event->position().toPoint());
        // Only the row under the pointer at release counts; the press is not recorded.
        if (event->button() != Qt::LeftButton || at < 0)
            return;
        // Taken as a copy, not a reference: the callback below may lead to new entries, and the id
        // must outlive the old ones.
        const QString id = _list->_entries[at].id;
        // Selected before the callback runs, so a callback that asks for selectedId already gets
        // the new one.
        _list->setSelectedId(id);
        if (_list->_onSelect)
            _list->_onSelect(id);
    }
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        const bool dark = _theme->dark();
        const AppLocalizations &l10n = AppLocalizations::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < _list->_entries.size(); ++i) {
            const CallLogEntry &e = _list->_entries[i];
            const QRectF row = rowRect(i);
            const bool selected = _list->_selected == e.id;
            const bool failed = callOutcomeFailed(e.outcome);
            const QColor tone = callOutcomeColor(c, e);
            // Selection wins over hover when both apply to a row.
            if (selected || i == _hover) {
                p.setPen(Qt::NoPen);
                p.setBrush(selected ? c.selectedBg : c.hoverBg);
                p.drawRoundedRect(row, 6, 6);
                // The dark theme adds an accent bar at the left edge, 3 wide and 40 high in a 52
                // pixel row.
                if (selected && dark) {
                    p.setBrush(c.accent);
                    p.drawRoundedRect(QRectF(row.left(), row.top() + 6, 3, row.height() - 12), 1.5, 1.5);
                }
            }
            // Centred vertically: 36 pixels around the middle of a 52 pixel row leave 8 above and
            // below.
            const QRectF tile(row.left() + 8, row.center().y() - 18, 36, 36);
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(tone, dark ? 0.18 : 0.12));
            p.drawRoundedRect(tile, 10, 10);
            CallGlyphs::paint(p, callOutcomeGlyph(e), QRectF(tile.center() - QPointF(9, 9), QSizeF(18, 18)), tone);

            const qreal textLeft = tile.right() + 10;
            const QFont timeFont = VomoType::sansStyle(11).font();
            const QString time = callLogTime(e);
            // The time is measured first because the name gets what is left. In a widget 300 wide
            // the row ends at 292, so right is 282 and textLeft is 62; a time 30 wide leaves the
            // name 282 - 30 - 8 - 62 = 182 before it is elided.
            const qreal timeW = QFontMetricsF(timeFont).horizontalAdvance(time);
            // Only missed calls reserve this room on the second line: 18 for the badge and 4 of
            // space before it.
            const qreal badge = e.outcome == CallOutcome::missed ? 22 : 0;
            const qreal right = row.right() - 10;
            const QFont nameFont = VomoType::sansStyle(15, selected || failed ? 700 : 500).font();
            const QRectF nameBox(textLeft, row.top() + 7, right - timeW - 8 - textLeft, 20);
            p.setFont(nameFont);
            p.setPen(c.text);
            p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(nameFont).elidedText(e.peer.name, Qt::ElideRight, nameBox.width()));
            p.setFont(timeFont);
            p.setPen(c.textMuted);
            p.drawText(QRectF(right - timeW, row.top() + 7, timeW + 1, 20), Qt::AlignRight | Qt::AlignVCenter, time);
            const QFont subFont = VomoType::sansStyle(13).font();
            const QRectF subBox(textLeft, row.top() + 27, right - badge - textLeft, 18);
            p.setFont(subFont);
            p.setPen(failed ? c.danger : c.textSecondary);
            p.drawText(subBox, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(subFont).elidedText(callOutcomeSubtitle(l10n, e), Qt::ElideRight, subBox.width()));
            if (badge > 0) {
                const QRectF dot(right - 18, row.top() + 28, 18, 16);
                p.setPen(Qt::NoPen);
                p.setBrush(c.danger);
                p.drawRoundedRect(dot, 8, 8);
                p.setPen(Qt::white);
                p.setFont(VomoType::sansStyle(10.5, 700).font());
                p.drawText(dot, Qt::AlignCenter, QStringLiteral("1"));
            }
        }
    }

private:
    // Not owned. The list names this class a friend, which is what lets it read the private
    // entries, selection and callback.
    VomoCallsList *_list;
    VomoThemeLink *_theme;
    // A row index, -1 for none. It is only compared with indices while painting, never used to
    // look up an entry.
    int _hover = -1;
};

VomoCallsList::VomoCallsList(CallCubit *cubit, QWidget *parent)
    : QWidget(parent), _cubit(cubit), _scroll(new QScrollArea(this)), _theme(new VomoThemeLink(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _scroll->setFrameShape(QFrame::NoFrame);
    // Makes the rows widget as wide as the viewport, so the width hint of 200 does not fix the row
    // width.
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    vomoScrollArea(_scroll);
    // Has to exist before the first _setEntries below, which uses it without a check.
    _rows = new CallsListRows(this, _scroll);
    _rows->setAutoFillBackground(false);
    _scroll->setWidget(_rows);
    _rows->setAutoFillBackground(false); // setWidget turns it on
    layout->addWidget(_scroll);
    if (_cubit) {
        // Connected before the current log is read; from then on each change replaces the whole
        // list.
        connect(_cubit, &CallCubit::logChanged, this, &VomoCallsList::_setEntries);
        _setEntries(_cubit->logValue());
    } else {
        // Without a cubit the list is simply empty and shows its placeholder text.
        _setEntries({});
    }
}

void VomoCallsList::_setEntries(const QList<CallLogEntry> &entries)
{
    _entries = entries;
    // Hiding the scroll area uncovers the list's own surface, where paintEvent writes the
    // placeholder.
    _scroll->setVisible(!_entries.isEmpty());
    // The size hint depends on the number of entries, so the layout must be told and the widget
    // resized before the scroll range fits the new rows.
    _rows->updateGeometry();
    _rows->adjustSize();
    _rows->update();
    // Repaints the list itself too, since the placeholder is drawn here and not by the rows.
    update();
}

void VomoCallsList::setSelectedId(const std::optional<QString> &id)
{
    // Does not call _onSelect, so it can be used from inside that callback without looping. The id
    // is not checked against the entries: one that matches none, or nullopt, just leaves every row
    // unselected.
    _selected = id;
    _rows->update();
}

QRect VomoCallsList::rowRect(int index) const
{
    if (index < 0 || index >= _entries.size())
        return {};
    // The cast holds because the constructor stores a CallsListRows in _rows and nothing else here
    // assigns it.
    const QRect r = static_cast<CallsListRows *>(_rows)->rowRect(index);
    // The mapping includes the scroll offset: with the list scrolled down by 100, row 0 comes out
    // at y 12 - 100 = -88, outside the visible part.
    return QRect(_rows->mapTo(this, r.topLeft()), r.size());
}

void VomoCallsList::paintEvent(QPaintEvent *)
{
    if (!_entries.isEmpty())
        return;
    QPainter p(this);
    p.setFont(VomoType::sansStyle(13).font());
    p.setPen(_theme->colors().textMuted);
    p.drawText(rect(), Qt::AlignCenter, CallTexts::text("recentCalls"));
}

// --- detail

namespace {

// The disc with the initial and the outcome badge at its lower right.
class DetailAvatar : public QWidget {
public:
    DetailAvatar(CallLogEntry entry, QWidget *parent) : QWidget(parent), _entry(std::move(entry)), _theme(new VomoThemeLink(this))
    {
        // Leaves 2 pixels around the 96 pixel disc, so its smoothed edge is not cut.
        setFixedSize(100, 100);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc(2, 2, 96, 96);
        p.setPen(Qt::NoPen);
        p.setBrush(QBrush(c.gradient()));
        p.drawEllipse(disc);
        p.setPen(Qt::white);
        p.setFont(VomoType::sansStyle(38, 700).font());
        p.drawText(disc, Qt::AlignCenter, _entry.peer.initial);
        // The disc ends at 98, so the badge spans 68 to 98 both ways and its lower right touches
        // the corner of the disc's box. The 7 pixel inset leaves a glyph of 16.
        const QRectF badge(disc.right() - 30, disc.bottom() - 30, 30, 30);
        const QColor tone = callOutcomeColor(c, _entry);
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.cardBg);
        p.drawEllipse(badge);
        CallGlyphs::paint(p, callOutcomeGlyph(_entry), badge.adjusted(7, 7, -7, -7), tone);
    }

private:
    CallLogEntry _entry;
    VomoThemeLink *_theme;
};

// One line of text, elided to the widget's current width on each paint, so it needs no work when
// the pane is resized.
class DetailText : public QWidget {
public:
    DetailText(QString text, qreal size, int weight, bool muted, QWidget *parent,
               Qt::Alignment align = Qt::AlignCenter)
        : QWidget(parent), _text(std::move(text)), _size(size), _weight(weight), _muted(muted), _align(align),
          _theme(new VomoThemeLink(this))
    {
        // Truncated to whole pixels: size 20 gives 32, size 13 gives 20. A caller may fix another
        // height afterwards, as the header title does.
        setFixedHeight(int(size * 1.6));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QFont f = VomoType::sansStyle(_size, _weight).font();
        p.setFont(f);
        p.setPen(_muted ? _theme->colors().textSecondary : _theme->colors().text);
        p.drawText(rect(), _align, QFontMetricsF(f).elidedText(_text, Qt::ElideRight, width()));
    }

private:
    QString _text;
    qreal _size;
    int _weight;
    bool _muted;
    Qt::Alignment _align;
    VomoThemeLink *_theme;
};

} // namespace

VomoCallDetail::VomoCallDetail(std::optional<CallLogEntry> entry, std::function<void()> onClose,
                               std::function<void()> onCallBack, std::function<void()> onMessage, QWidget *parent)
    : QWidget(parent), _onClose(std::move(onClose)), _theme(new VomoThemeLink(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The header is built once and survives entry changes; only the body under it is replaced.
    auto *header = new QWidget(this);
    header->setFixedHeight(52);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 0, 16, 0);
    headerRow->setSpacing(8);
    _close = new CallButton(CallButton::Variant::plain, QStringLiteral("close"), CallTexts::text("close"), header);
    _close->setRound(32, 14);
    _close->setAction([this] {
        if (_onClose)
            _onClose();
    });
    headerRow->addWidget(_close);
    auto *title = new DetailText(CallTexts::text("recentCalls"), 15, 700, false, header,
                                 Qt::AlignLeft | Qt::AlignVCenter);
    title->setFixedHeight(52);
    headerRow->addWidget(title, 1);
    layout->addWidget(header);
    // Comes last because _rebuild needs the layout and, through _syncClose, the close button.
    setEntry(std::move(entry), std::move(onCallBack), std::move(onMessage));
}

// Replaces the actions together with the entry: leaving a callback out removes its button. The
// close action stays as given to the constructor.
void VomoCallDetail::setEntry(std::optional<CallLogEntry> entry, std::function<void()> onCallBack,
                              std::function<void()> onMessage)
{
    _entry = std::move(entry);
    _onCallBack = std::move(onCallBack);
    _onMessage = std::move(onMessage);
    _rebuild();
}

void VomoCallDetail::_syncClose()
{
    // Wide windows show the list beside the detail; only narrower ones need a way back.
    const QWidget *top = window();
    // Measures the whole window, not this pane, which is narrower when the list stands beside it.
    // The button shows at 1023 and is hidden at 1024.
    _close->setVisible((top ? top->width() : width()) < 1024);
}

void VomoCallDetail::resizeEvent(QResizeEvent *)
{
    // The check runs again when this pane changes size, which is how a change of the window's
    // width is noticed.
    _syncClose();
}

void VomoCallDetail::_rebuild()
{
    // Deletes the scroll area at once with everything in it, including both action buttons, so the
    // pointers to them are cleared next. A button obtained from callBackButton or messageButton
    // must not be kept across setEntry.
    delete _body;
    _callBack = nullptr;
    _message = nullptr;
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    vomoScrollArea(scroll);
    _body = scroll;
    auto *content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    column->addStretch(1);
    if (!_entry) {
        column->addWidget(new DetailText(CallTexts::text("selectItem"), 13, 400, true, content));
    } else {
        const AppLocalizations &l10n = AppLocalizations::of(this);
        column->addWidget(new DetailAvatar(*_entry, content), 0, Qt::AlignHCenter);
        column->addSpacing(4);
        column->addWidget(new DetailText(_entry->peer.name, 20, 700, false, content));
        column->addWidget(new DetailText(callOutcomeSubtitle(l10n, *_entry) + QStringLiteral(" · ") + callLogTime(*_entry),
                                         13, 400, true, content));
        column->addSpacing(8);
        auto *buttons = new QHBoxLayout;
        buttons->setSpacing(10);
        buttons->addStretch(1);
        // The button exists only if a callback was given, so callBackButton returns null
        // otherwise, and also when there is no entry.
        if (_onCallBack) {
            _callBack = new CallButton(CallButton::Variant::accept, QStringLiteral("receiver"),
                                       CallTexts::text("callBack"), content);
            _callBack->setWide(CallTexts::text("callBack"), 40, 12, 13, 16);
            _callBack->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            _callBack->setFixedWidth(_callBack->sizeHint().width());
            // Goes through the member instead of capturing the function, so the click uses the
            // callback held at that moment.
            _callBack->setAction([this] {
                if (_onCallBack)
                    _onCallBack();
            });
            buttons->addWidget(_callBack);
        }
        if (_onMessage) {
            _message = new CallButton(CallButton::Variant::secondary, QStringLiteral("bubble"),
                                      CallTexts::text("message"), content);
            _message->setWide(CallTexts::text("message"), 40, 12, 13, 16);
            _message->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            _message->setFixedWidth(_message->sizeHint().width());
            _message->setAction([this] {
                if (_onMessage)
                    _onMessage();
            });
            buttons->addWidget(_message);
        }
        buttons->addStretch(1);
        column->addLayout(buttons);
    }
    column->addStretch(1);
    scroll->setWidget(content);
    content->setAutoFillBackground(false); // setWidget turns it on
    // The header is the layout's other item, so the new body lands below it, where the deleted one
    // was.
    layout()->addWidget(scroll);
    _syncClose();
}

void VomoCallDetail::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.fillRect(rect(), c.surface);
    // The 52 here must match the header's fixed height. The fills lie beneath the child widgets,
    // so the line at y 52 is seen through the body, whose own background filling is turned off.
    p.fillRect(QRect(0, 0, width(), 52), c.headerBg);
    p.fillRect(QRect(0, 52, width(), 1), c.border);
}

} // namespace ostrel
