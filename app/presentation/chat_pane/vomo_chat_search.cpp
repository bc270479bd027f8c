/*
 * Draws the search field over a chat, sends the query to the chat model and lists the hits. A
 * keystroke passes through _onQuery to the debounce timer and on to _run, whose coroutine stores
 * the answer in _hits and _hitsQuery. Together with _searching and _hidden these form the state
 * from which resultsShown, _resultsHeight and _rebuildResults derive visibility, height and rows,
 * so a change to them has to be followed by _rebuildResults. That method replaces the rows and
 * resizes the panel, after which resizeEvent places the children. _pick hides the list but keeps
 * the hits for a return to the field.
 */
#include "presentation/chat_pane/vomo_chat_search.h"

#include "data/feedback/uncaught_errors.h"
#include "data/local/address_functions.h"
#include "l10n/app_localizations.h"
#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/chat_pane/chat_icon_button.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QDateTime>
#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <algorithm>

namespace ostrel {

namespace {

constexpr int kSnippetContext = 42;
constexpr int kFieldRow = 40;
// HitTile paints at fixed offsets within this height: the sender line covers 6 to 22, the two
// snippet lines start at 24 and 40. _resultsHeight multiplies by it, so the tile has to keep
// exactly this height.
constexpr int kHitHeight = 62;

} // namespace

// The body wins when both texts hold the query. It is also the fallback when neither does;
// chatSearchSnippet then finds nothing and the tile shows the plain body.
QString chatSearchHaystack(const ChatMessage &message, const QString &query)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty() || message.body.toLower().contains(q))
        return message.body;
    if (message.forwardBody && message.forwardBody->toLower().contains(q))
        return *message.forwardBody;
    return message.body;
}

std::optional<ChatSearchSnippet> chatSearchSnippet(const QString &text, const QString &query)
{
    const QString q = query.trimmed();
    if (q.isEmpty())
        return std::nullopt;
    // The index comes from a lowered copy but is applied to the original text. Lowering can change
    // the length of a few characters, so a range that runs past the original's end counts as no
    // match.
    const qsizetype i = text.toLower().indexOf(q.toLower());
    if (i < 0 || i + q.size() > text.size())
        return std::nullopt;
    // With 100 characters, a match at 50 and a query of 4, start is 50 - 42 = 8 and end is 54 + 42
    // = 96. Both sides are cut, so both get an ellipsis.
    const qsizetype start = std::clamp<qsizetype>(i - kSnippetContext, 0, text.size());
    const qsizetype end = std::clamp<qsizetype>(i + q.size() + kSnippetContext, 0, text.size());
    const QString prefix = start >= 1 ? QStringLiteral("…") : QString();
    const QString suffix = end < text.size() ? QStringLiteral("…") : QString();
    QString middle = text.mid(start, end - start);
    // A one-for-one replacement, so the match offsets computed below stay valid.
    middle.replace(QLatin1Char('\n'), QLatin1Char(' '));
    ChatSearchSnippet s;
    s.text = prefix + middle + suffix;
    // Offsets count within the finished snippet, ellipsis included: in the example above 50 - 8 +
    // 1 = 43, and the match ends at 47.
    s.matchStart = int(i - start + prefix.size());
    s.matchEnd = int(s.matchStart + q.size());
    return s;
}

QString chatSearchYouLabel(const QString &label)
{
    QString t = label.trimmed();
    if (t.endsWith(QLatin1Char(':')))
        t.chop(1);
    return t;
}

QString chatSearchClock(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm")); }

// Compares calendar days, not spans of 24 hours: a message from 23:58 read at 00:02 is already
// "Yesterday". The timestamp is converted to local time, so now has to be local as well. A date in
// the future gives a negative n and falls through to the written date.
QString chatDayLabel(qint64 ms, const QDateTime &now)
{
    const QDate d = QDateTime::fromMSecsSinceEpoch(ms).date();
    const QDate today = now.date();
    const qint64 n = d.daysTo(today);
    if (n == 0)
        return paneText("Today", "Сегодня", "Сьогодні");
    if (n == 1)
        return paneText("Yesterday", "Вчера", "Вчора");
    const QLocale locale(AppLocalizations::of().localeName());
    return locale.toString(d, d.year() == today.year() ? QStringLiteral("d MMMM") : QStringLiteral("d MMMM yyyy"));
}

namespace {

// One hit: sender, day and time, then the snippet with the match highlighted.
class HitTile : public QWidget {
public:
    // The parameters message and sender share their names with members and are moved from in the
    // initializer list, so the body has to read this->message.
    HitTile(ChatMessage message, QString query, QString sender, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent), message(std::move(message)), sender(std::move(sender)), _query(std::move(query)),
          _onTap(std::move(onTap)), _theme(new VomoThemeLink(this))
    {
        setFixedHeight(kHitHeight);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        // Day and time are worked out once, here; the label changes when a rebuild of the list
        // creates a new tile.
        when = chatDayLabel(this->message.timestamp, QDateTime::currentDateTime()) + QLatin1Char(' ') +
               chatSearchClock(this->message.timestamp);
        snippet = chatSearchSnippet(chatSearchHaystack(this->message, _query), _query);
    }

    ChatMessage message;
    QString sender;
    QString when;
    std::optional<ChatSearchSnippet> snippet;

    // Without a snippet the whole body is used, with line breaks flattened to blanks as
    // chatSearchSnippet does.
    [[nodiscard]] QString snippetText() const
    {
        if (snippet)
            return snippet->text;
        QString body = message.body;
        body.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return body;
    }

protected:
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // A tap counts when the left button is released inside the tile, so dragging off it before
        // letting go cancels the pick.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        if (underMouse())
            p.fillRect(rect(), c.hoverBg);
        const qreal x = 12, w = width() - 24;
        const VomoTextStyle senderStyle = VomoType::sansStyle(12, 600);
        const VomoTextStyle whenStyle = VomoType::sansStyle(12);
        p.setFont(senderStyle.font());
        const QFontMetricsF sm(p.font());
        // The sender gets at most 60 % of the width, which leaves room for day and time right
        // behind it.
        const QString s = sm.elidedText(sender, Qt::ElideRight, w * 0.6);
        p.setPen(c.text);
        p.drawText(QRectF(x, 6, w, 16), Qt::AlignLeft | Qt::AlignVCenter, s);
        const qreal sw = sm.horizontalAdvance(s);
        p.setFont(whenStyle.font());
        p.setPen(c.textMuted);
        p.drawText(QRectF(x + sw + 8, 6, w - sw - 8, 16), Qt::AlignLeft | Qt::AlignVCenter, when);

        // Snippet: at most two lines with an ellipsis.
        const VomoTextStyle bodyStyle = VomoType::sansStyle(12);
        QTextLayout layout(snippetText(), bodyStyle.font());
        QList<QTextLayout::FormatRange> formats;
        if (snippet) {
            const int len = int(snippet->text.size());
            // Clamped so that the three ranges below join without gaps and none has a negative
            // length, even if the offsets did not fit the text.
            const int ms = std::clamp(snippet->matchStart, 0, len), me = std::clamp(snippet->matchEnd, ms, len);
            QTextCharFormat before;
            before.setForeground(c.text);
            QTextCharFormat match;
            match.setFontWeight(600);
            match.setForeground(c.text);
            QColor bg = c.accent;
            bg.setAlphaF(0.35);
            match.setBackground(bg);
            // Text before the match, the match itself, text after it. A match at the very start or
            // end merely makes one of the ranges empty.
            formats << QTextLayout::FormatRange{0, ms, before} << QTextLayout::FormatRange{ms, me - ms, match}
                    << QTextLayout::FormatRange{me, len - me, before};
        } else {
            QTextCharFormat plain;
            plain.setForeground(c.textSecondary);
            formats << QTextLayout::FormatRange{0, int(snippetText().size()), plain};
        }
        layout.setFormats(formats);
        layout.beginLayout();
        qreal y = 24;
        // createLine takes the next stretch of text that fits the width. Stopping after two lines
        // leaves the rest out of the layout, so it is not drawn.
        for (int line = 0; line < 2; ++line) {
            QTextLine l = layout.createLine();
            if (!l.isValid())
                break;
            l.setLineWidth(w);
            l.setPosition(QPointF(x, y));
            y += 16;
        }
        layout.endLayout();
        p.setPen(c.text);
        layout.draw(&p, QPointF(0, 0));
    }

private:
    QString _query;
    std::function<void()> _onTap;
    VomoThemeLink *_theme;
};

// The area below the field: spinner, "No messages" or the hits.
class ResultsBody : public QWidget {
public:
    explicit ResultsBody(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) {}
    // Set by _rebuildResults before it asks for a repaint. In Hits mode nothing is painted here,
    // since the tiles are child widgets that paint themselves.
    enum class Mode { Hits, Spinner, Empty } mode = Mode::Hits;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (mode == Mode::Spinner) {
            const QRectF r(width() / 2.0 - 8, 14, 16, 16);
            p.setPen(QPen(c.mutedFill, 2));
            p.drawEllipse(r);
            p.setPen(QPen(c.accent, 2, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock: this one
            // starts at twelve o'clock and sweeps 110 degrees clockwise.
            p.drawArc(r, 90 * 16, -110 * 16);
        } else if (mode == Mode::Empty) {
            p.setFont(VomoType::sansStyle(12).font());
            p.setPen(c.textSecondary);
            p.drawText(QRectF(12, 0, width() - 24, height()), Qt::AlignLeft | Qt::AlignVCenter,
                       ChatPaneTexts::noMessages());
        }
    }

private:
    VomoThemeLink *_theme;
};

} // namespace

VomoChatSearchPanel::VomoChatSearchPanel(ChatPaneModel *model, QString jid, QString peerTitle, bool isRoom,
                                         std::function<void()> onClose,
                                         std::function<void(const ChatMessage &)> onPick, QWidget *parent)
    : QWidget(parent), _model(model), _jid(std::move(jid)), _peerTitle(std::move(peerTitle)), _isRoom(isRoom),
      _onClose(std::move(onClose)), _onPick(std::move(onPick)), _theme(new VomoThemeLink(this, [this] {
          // Reads _field, which is created in the constructor body, so the callback must not run
          // before that.
          _field->setStyleSheet(QStringLiteral("QLineEdit{border:none;background:transparent;color:%1;}")
                                    .arg(_theme->colors().text.name()));
      }))
{
    _field = new QLineEdit(this);
    _field->setPlaceholderText(ChatPaneTexts::searchHint());
    _field->setFont(VomoType::sansStyle(13).font());
    _field->setFrame(false);
    _field->setStyleSheet(
        QStringLiteral("QLineEdit{border:none;background:transparent;color:%1;}").arg(_theme->colors().text.name()));
    {
        QPalette pal = _field->palette();
        pal.setColor(QPalette::PlaceholderText, _theme->colors().textMuted);
        _field->setPalette(pal);
    }
    _field->installEventFilter(this);
    auto *close = new ChatIconButton(QStringLiteral("cross"), ChatPaneTexts::closeChat(), 32, 16, std::nullopt, this);
    close->setToolTip(paneText("Close search", "Закрыть поиск", "Закрити пошук"));
    close->setColorRole([this] { return _theme->colors().textSecondary; });
    _closeButton = close;
    connect(close, &QAbstractButton::clicked, this, [this] { if (_onClose) _onClose(); });

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    // Created without a parent because setWidget below hands it to the scroll area. _rows is
    // declared as a plain QWidget, and _rebuildResults casts it back to ResultsBody, so no other
    // type may be stored here.
    _rows = new ResultsBody(nullptr);
    _rows->setAutoFillBackground(false);
    new QVBoxLayout(_rows);
    _rows->layout()->setContentsMargins(0, 0, 0, 0);
    _rows->layout()->setSpacing(0);
    _scroll->setWidget(_rows);
    _scroll->viewport()->setAutoFillBackground(false);
    _scroll->hide();

    _debounce.setSingleShot(true);
    _debounce.setInterval(kDebounceMs);
    // Reads the field when the timer fires, so a burst of keystrokes leads to one search for the
    // final text.
    connect(&_debounce, &QTimer::timeout, this, [this] { _run(_field->text()); });
    connect(_field, &QLineEdit::textChanged, this, &VomoChatSearchPanel::_onQuery);
    // Selecting text in the field brings back a list that a pick had hidden, without a new search.
    connect(_field, &QLineEdit::selectionChanged, this, [this] {
        if (_hidden) {
            _hidden = false;
            _rebuildResults();
        }
    });
    // Enter picks the top hit; with no hits loaded it does nothing.
    connect(_field, &QLineEdit::returnPressed, this, [this] {
        if (!_hits.isEmpty())
            _pick(_hits.first());
    });
    setAttribute(Qt::WA_StyledBackground, false);
    // Runs once control is back in the event loop, so the creator can finish placing the panel
    // first. With this as context the call is dropped if the panel is gone by then.
    QTimer::singleShot(0, this, [this] { _field->setFocus(Qt::OtherFocusReason); });
}

void VomoChatSearchPanel::focusField()
{
    _field->setFocus(Qt::ShortcutFocusReason);
    _field->selectAll();
    // selectAll may already have brought the list back through selectionChanged; _hidden is then
    // false and the rows are not built a second time.
    if (!_hits.isEmpty() && _hidden) {
        _hidden = false;
        _rebuildResults();
    }
}

bool VomoChatSearchPanel::resultsShown() const
{
    const QString t = _field->text().trimmed();
    // Shown while a search is under way or when the stored answer belongs to the present text. An
    // empty _hits still counts as an answer, which is how "No messages" appears.
    return !t.isEmpty() && !_hidden && (_searching || _hitsQuery == t);
}

void VomoChatSearchPanel::_onQuery()
{
    _debounce.stop();
    _hidden = false;
    if (!_field->text().trimmed().isEmpty()) {
        // Set before the timer starts, so the spinner covers the pause as well as the search
        // itself.
        _searching = true;
        _debounce.start();
    } else {
        // An empty field drops the old answer at once, so it cannot reappear when typing resumes.
        _hits.clear();
        _hitsQuery.clear();
        _searching = false;
    }
    _rebuildResults();
}

void VomoChatSearchPanel::_run(QString query)
{
    query = query.trimmed();
    if (query.isEmpty() || !_model)
        return;
    // Everything arrives as a parameter because parameters are copied into the coroutine's frame,
    // while captures would end with the lambda object. The QPointer tells after the wait whether
    // the panel still exists.
    auto run = [](QPointer<VomoChatSearchPanel> self, ChatPaneModel *model, QString jid, QString q) -> QCoro::Task<> {
        QList<ChatMessage> result;
        try {
            auto task = model->searchChatMessages(jid, q);
            result = co_await std::move(task);
        } catch (const std::exception &e) {
            qWarning().noquote() << "[search] failed:" << e.what();
            co_return;
        }
        // The user may have closed the panel or typed on during the wait. Without this check a
        // slow answer to "ab" could replace the hits for "abc".
        if (!self || self->_jid != jid || self->_field->text().trimmed() != q)
            co_return; // stale
        self->_hits = result;
        self->_hitsQuery = q;
        self->_searching = false;
        self->_rebuildResults();
    };
    auto task = run(QPointer<VomoChatSearchPanel>(this), _model, _jid, query);
    spawn(std::move(task), QStringLiteral("[search]"));
}

void VomoChatSearchPanel::_pick(const ChatMessage &picked)
{
    // The tap comes from a row that the rebuild below removes: keep the message.
    const ChatMessage message = picked;
    // Only the list is hidden: text, hits and _hitsQuery stay, so a click into the field can show
    // them again.
    _hidden = true;
    _field->clearFocus();
    _rebuildResults();
    if (_onPick)
        _onPick(message);
}

// The leading 1 in each sum is the divider under the field. Three hits give 1 + 186 = 187; five
// would need 310 and are capped at 280, so the list scrolls from the fifth hit on.
int VomoChatSearchPanel::_resultsHeight() const
{
    if (!resultsShown())
        return 0;
    const QString t = _field->text().trimmed();
    // Tests the same conditions in the same order as _rebuildResults, so the height fits what is
    // shown. If the text returns to the answered query, the hits stay visible while the search
    // repeats.
    if (_searching && _hitsQuery != t)
        return 1 + 44;
    if (_hits.isEmpty())
        return 1 + 36;
    return 1 + std::min<int>(kResultsMax, int(_hits.size()) * kHitHeight);
}

void VomoChatSearchPanel::_rebuildResults()
{
    auto *body = static_cast<ResultsBody *>(_rows);
    auto *layout = static_cast<QVBoxLayout *>(_rows->layout());
    while (QLayoutItem *item = layout->takeAt(0)) {
        // A row may be handling the tap that led here; it goes once that is done.
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const QString t = _field->text().trimmed();
    if (resultsShown()) {
        if (_searching && _hitsQuery != t) {
            body->mode = ResultsBody::Mode::Spinner;
        } else if (_hits.isEmpty()) {
            body->mode = ResultsBody::Mode::Empty;
        } else {
            body->mode = ResultsBody::Mode::Hits;
            const QString you = chatSearchYouLabel(ChatPaneTexts::youLabel());
            for (const ChatMessage &m : _hits) {
                // In a room each message can come from someone else, so the name is derived from
                // its sender address; in a direct chat the peer's title serves for all incoming
                // messages.
                QString sender = m.isOutgoing ? you : (_isRoom ? displayLabel(std::nullopt, m.fromJid) : _peerTitle);
                // The tap handler holds its own copy of the message, so it does not depend on
                // _hits staying unchanged.
                layout->addWidget(new HitTile(m, t, sender, [this, m] { _pick(m); }, _rows));
            }
            // Takes up spare height, so a few tiles stay at the top.
            layout->addStretch(1);
        }
        _scroll->show();
    } else {
        _scroll->hide();
    }
    _rows->update();
    updateGeometry();
    // The panel sets its own height here; the resize event that follows gives the scroll area its
    // new geometry.
    resize(width(), heightForWidth(width()));
}

QStringList VomoChatSearchPanel::hitTexts(int index) const
{
    auto *tile = dynamic_cast<HitTile *>(hitRow(index));
    if (!tile)
        return {};
    return {tile->sender, tile->when, tile->snippetText()};
}

// The layout holds the tiles in hit order and then the stretch, so an index past the last hit
// yields null, as does any index in the spinner and empty states.
QWidget *VomoChatSearchPanel::hitRow(int index) const
{
    QLayoutItem *item = _rows->layout()->itemAt(index);
    return item ? item->widget() : nullptr;
}

// The extra 2 are the border lines at top and bottom: 42 in all with no results, 87 with the
// spinner. The width has no influence.
int VomoChatSearchPanel::heightForWidth(int) const { return kFieldRow + _resultsHeight() + 2; }

QSize VomoChatSearchPanel::sizeHint() const { return QSize(420, heightForWidth(420)); }

void VomoChatSearchPanel::resizeEvent(QResizeEvent *)
{
    const int w = width();
    // The 36 on the left clear the magnifier, the 40 on the right the 32 wide close button with 4
    // on either side.
    _field->setGeometry(36, 1, std::max(0, w - 36 - 40), kFieldRow - 2);
    _closeButton->move(w - 4 - 32, (kFieldRow - 32) / 2 + 1);
    const int rh = _resultsHeight();
    // Starts below the top border, the field row and the divider, and takes the results height
    // without that divider.
    _scroll->setGeometry(1, kFieldRow + 1 + 1, w - 2, std::max(0, rh - 1));
}

bool VomoChatSearchPanel::eventFilter(QObject *watched, QEvent *event)
{
    // Covers a plain click that leaves the selection as it was. The event is passed on afterwards,
    // so the field still places its cursor.
    if (watched == _field && event->type() == QEvent::MouseButtonPress && !_hits.isEmpty() && _hidden) {
        _hidden = false;
        _rebuildResults();
    }
    return QWidget::eventFilter(watched, event);
}

void VomoChatSearchPanel::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintVomoBox(p, QRectF(rect()), VomoBoxDecoration(c.surface, c.border, 1, 8));
    ChatGlyphs::paint(p, QStringLiteral("magnifier"), QRectF(12, (kFieldRow - 16) / 2.0 + 1, 16, 16), c.textSecondary);
    if (_resultsHeight() > 0)
        p.fillRect(QRectF(1, kFieldRow + 1, width() - 2, 1), c.border);
}

} // namespace ostrel
