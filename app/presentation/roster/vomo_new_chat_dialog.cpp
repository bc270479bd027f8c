/*
 * Turns typing into debounced searches of the user directory and shows the matches in a panel that
 * closes its route with one string. Text changes go from the line edit to
 * NewChatSearch::onChanged, through the timer into the search coroutine, whose changed signal
 * makes the panel's rebuild() read the state again and recreate its rows. Picking a row closes
 * with its address, Start or Return with the trimmed text, and Cancel dismisses. The search state
 * is disposed when the route finishes or the panel dies, because a reply can still arrive after
 * that.
 */
#include "presentation/roster/vomo_new_chat_dialog.h"

#include "data/feedback/uncaught_errors.h"
#include "data/local/address_functions.h"
#include "l10n/app_localizations.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_input_decorations.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// Measured after trimming, so " a " counts as one character and sends no query.
constexpr int kMinQuery = 2;

// One result: round avatar with the label's initial and the label; a click picks it.
class ResultRow : public QWidget {
public:
    // An empty name is passed as none, which leaves displayLabel only the address to build the
    // label from. The tooltip carries the address, so two people with the same name can be told
    // apart.
    ResultRow(const SearchResult &result, std::function<void()> onPick, QWidget *parent)
        : QWidget(parent), _label(displayLabel(result.name.isEmpty() ? std::nullopt : std::optional(result.name),
                                               result.jid)),
          _onPick(std::move(onPick))
    {
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(36);
        setAccessibleName(_label);
        setToolTip(result.jid);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = *VomoContext::vomo(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The hover state is read at paint time, so the enter and leave handlers have nothing to
        // store and just ask for a repaint.
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.hoverBg);
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        const QRectF avatar(6, (height() - 28) / 2.0, 28, 28);
        p.setPen(QPen(c.border, 1));
        p.setBrush(c.raisedBg);
        p.drawEllipse(avatar);
        p.setFont(VomoType::sansStyle(13, 600, std::nullopt, 1).font());
        p.setPen(c.heading);
        p.drawText(avatar, Qt::AlignCenter, _label.isEmpty() ? QStringLiteral("?") : initialOf(_label));
        p.setFont(VomoType::sansStyle(13, 500).font());
        p.setPen(c.text);
        // The circle ends at x = 34, so the label starts at 44 and stops 6 px short of the right
        // edge: a row 360 px wide leaves it 310 px before it is elided.
        const QRectF text(avatar.right() + 10, 0, width() - avatar.right() - 16, height());
        p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(_label, Qt::ElideRight, text.width()));
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
    // Accepted so that the press does not travel on to the widgets behind the row.
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override
    {
        // Picks on release inside the row, so a press can still be called off by dragging away
        // before letting go.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onPick)
            _onPick();
    }

private:
    QString _label;
    std::function<void()> _onPick;
};

} // namespace

NewChatSearch::NewChatSearch(SearchFn search, QObject *parent)
    : QObject(parent), _search(std::move(search)), _timer(new QTimer(this))
{
    _timer->setSingleShot(true);
    _timer->setInterval(kDebounceMs);
    // The text is read when the timer fires, not when it was started. The this-> is needed because
    // the constructor's parameter hides the method of the same name.
    connect(_timer, &QTimer::timeout, this, [this] {
        if (!_disposed)
            spawn(this->search(_pendingText), QStringLiteral("[roster]"));
    });
}

NewChatSearch::~NewChatSearch()
{
    dispose();
}

void NewChatSearch::onChanged(const QString &text)
{
    if (_disposed)
        return;
    _pendingText = text;
    // Starting a running timer restarts it: changes at 0, 100 and 200 ms lead to one search at 450
    // ms, with the text of the last change.
    _timer->start();
}

// One-way: nothing sets the flag back. It may run twice, once when the route finishes and again
// when the panel is destroyed. A request already sent is not cancelled; search() drops its reply
// on return.
void NewChatSearch::dispose()
{
    _disposed = true;
    _timer->stop();
}

bool NewChatSearch::showsNoMatches() const
{
    // The last query is empty until one has been sent, so a freshly opened dialog does not claim
    // that nobody matched.
    return !_searching && _results.isEmpty() && _lastQuery.size() >= kMinQuery;
}

// Takes the text by value so that the coroutine owns its copy across the wait, whatever happens to
// _pendingText meanwhile.
QCoro::Task<> NewChatSearch::search(QString text)
{
    // The object can be destroyed while the reply is awaited, and a member must not be touched
    // before this pointer has been checked.
    QPointer<NewChatSearch> self(this);
    const QString q = text.trimmed();
    // Progress appears only for a different query. Typing a space after "ann" trims to the same
    // "ann", so the search is repeated while the current list stays on screen.
    if (q != _lastQuery) {
        _searching = q.size() >= kMinQuery;
        Q_EMIT changed();
    }
    // Too short to send: the old matches go at once, and no request is made.
    if (q.size() < kMinQuery) {
        _results.clear();
        _searching = false;
        Q_EMIT changed();
        co_return;
    }
    // Recorded before the wait, because the check after it compares against this value to see
    // whether a newer query has gone out.
    _lastQuery = q;
    QList<SearchResult> reply;
    // The call itself is inside the try as well as the wait, so a search function that throws
    // before returning its task is handled in the same way.
    try {
        auto pending = _search(q);
        reply = co_await std::move(pending);
    } catch (...) {
        reply.clear(); // a failed search shows as no matches
    }
    // The null check must come first, as the other two read members. If "an" and then "ann" were
    // sent, the reply to "an" finds "ann" here and is dropped, whichever of the two arrives first.
    if (!self || self->_disposed || self->_lastQuery != q)
        co_return; // closed, or a newer query was sent meanwhile
    self->_results = reply;
    self->_searching = false;
    Q_EMIT self->changed();
}

// The route is kept by reference and used by the buttons and rows, so it has to outlive every
// click on them. The search state is a child of the panel and is deleted with it.
VomoNewChatDialog::VomoNewChatDialog(NewChatSearch::SearchFn search, VomoDialogRoute &route, QWidget *parent)
    : QWidget(parent), _state(new NewChatSearch(std::move(search), this)), _route(route)
{
    const auto &t = AppLocalizations::of(this);
    const VomoColors &c = *VomoContext::vomo(parent ? parent : this);
    // 360 px of content plus the 24 px margin on either side.
    setFixedWidth(360 + 48);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(0);

    auto *title = new QLabel(vomoPick(t, "NEW CHAT", "НОВЫЙ ЧАТ", "НОВИЙ ЧАТ"), this);
    QFont tf = VomoType::sansStyle(13, 600).font();
    tf.setLetterSpacing(QFont::AbsoluteSpacing, 0.325);
    title->setFont(tf);
    title->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(c.textSecondary.name()));
    column->addWidget(title);
    column->addSpacing(16);

    const QString hint = vomoPick(t, "Search or enter a name", "Найти или ввести имя", "Знайти або ввести ім'я");
    _field = new VomoDecoratedLineEdit([hint](const VomoColors &colors) { return VomoInputDecorations::login(colors, hint); },
                                       this);
    _field->setFixedHeight(46);
    _field->setTextStyle(VomoType::sansStyle(14));
    _field->lineEdit()->setAccessibleName(hint);
    column->addWidget(_field);
    column->addSpacing(12);

    _progress = new QProgressBar(this);
    // An empty range puts the bar into its busy mode, since the length of a search is not known.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(4);
    // The bar gets a box of its own for the padding; rebuild() hides the box, so the padding goes
    // away together with the bar.
    auto *progressBox = new QWidget(this);
    auto *pl = new QVBoxLayout(progressBox);
    pl->setContentsMargins(8, 8, 8, 8);
    pl->addWidget(_progress);
    column->addWidget(progressBox);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    _list = new QWidget;
    _list->setAttribute(Qt::WA_TranslucentBackground);
    auto *ll = new QVBoxLayout(_list);
    ll->setContentsMargins(0, 4, 0, 4);
    ll->setSpacing(8);
    _scroll->setWidget(_list);
    // Lets the card painted by the panel show through behind the rows.
    _scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(_scroll);

    _noMatches = new QLabel(vomoPick(t, "No matching users", "Никого не найдено", "Нікого не знайдено"), this);
    _noMatches->setFont(VomoType::sansStyle(13).font());
    _noMatches->setStyleSheet(
        QStringLiteral("color:%1;background:transparent;padding:8px;").arg(c.textMuted.name()));
    column->addWidget(_noMatches);

    column->addSpacing(12);
    auto *actions = new QHBoxLayout;
    actions->addStretch();
    auto *cancel = new QPushButton(vomoPick(t, "Cancel", "Отмена", "Скасувати"), this);
    cancel->setFlat(true);
    cancel->setCursor(Qt::PointingHandCursor);
    {
        // The theme's focus ring instead of a dotted rectangle.
        QColor ring = c.focusRing;
        // The ring never gets fainter than 0.6: an opacity of 0.3 is raised to 0.6, while 0.8
        // stays.
        ring.setAlphaF(float(c.focusRingOpacity > 0 ? qMax(c.focusRingOpacity, 0.6) : 0.6));
        // The transparent border holds the 2 px that the focus ring colours, so gaining focus does
        // not shift the text. The hover and ring colours are written with their alpha, which a
        // plain name() would lose.
        cancel->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:transparent;border:2px solid transparent;"
                                             "border-radius:8px;padding:4px 12px;outline:none;}"
                                             "QPushButton:hover{background:%2;}"
                                             "QPushButton:focus{border-color:%3;}")
                                  .arg(c.link.name(), c.hoverBg.name(QColor::HexArgb), ring.name(QColor::HexArgb)));
    }
    auto *start = new VomoGlossyButton(vomoPick(t, "Start", "Начать", "Почати"), this);
    start->setObjectName(QStringLiteral("start"));
    cancel->setObjectName(QStringLiteral("cancel"));
    actions->addWidget(cancel);
    actions->addSpacing(8);
    actions->addWidget(start);
    column->addLayout(actions);

    connect(cancel, &QPushButton::clicked, this, [this] { _route.dismiss(); });
    // Shared by Start and Return, which therefore close with the same value; the text is not
    // checked against the matches.
    const auto submit = [this] { _route.close(_field->lineEdit()->text().trimmed()); };
    connect(start, &QAbstractButton::clicked, this, submit);
    connect(_field->lineEdit(), &QLineEdit::returnPressed, this, submit);
    connect(_field->lineEdit(), &QLineEdit::textChanged, _state, &NewChatSearch::onChanged);
    connect(_state, &NewChatSearch::changed, this, &VomoNewChatDialog::rebuild);
    // Stops the pending timer as soon as the route is done, even if the panel itself is deleted
    // later.
    connect(&route, &VomoDialogRoute::finished, _state, [this] { _state->dispose(); });
    // Puts the progress box, list and "no matches" label into their initial hidden state; without
    // it they would all show until the first search.
    rebuild();
}

VomoNewChatDialog::~VomoNewChatDialog()
{
    // The state is still alive here, as child objects are deleted only later, by the base class.
    _state->dispose();
}

QLineEdit *VomoNewChatDialog::field() const
{
    return _field->lineEdit();
}

bool VomoNewChatDialog::progressShown() const
{
    // Asks relative to the panel, so the answer holds even while the panel itself is not on
    // screen.
    return _progress->parentWidget()->isVisibleTo(this);
}

bool VomoNewChatDialog::noMatchesShown() const
{
    return _noMatches->isVisibleTo(this);
}

void VomoNewChatDialog::rebuild()
{
    // Deleting a row also takes it out of the layout, so the list starts empty on each pass.
    qDeleteAll(_rows);
    _rows.clear();
    const bool searching = _state->searching();
    const auto &results = _state->results();
    _progress->parentWidget()->setVisible(searching);
    _scroll->setVisible(!searching && !results.isEmpty());
    _noMatches->setVisible(_state->showsNoMatches());
    if (!searching) {
        auto *layout = static_cast<QVBoxLayout *>(_list->layout());
        for (const auto &r : results) {
            // The address is copied into the callback, because the result it comes from can be
            // replaced while the row exists.
            const QString jid = r.jid;
            auto *row = new ResultRow(r, [this, jid] { _route.close(jid); }, _list);
            layout->addWidget(row);
            _rows << row;
        }
        // Rows of 36 px with 8 px between them, plus the list's 4 px margins above and below.
        // Three rows need 108 + 16 + 8 = 132 px; six would need 264 and are capped at 240, where
        // the list scrolls. The row height and spacing must match ResultRow and the list's layout.
        const int rowsHeight = int(results.size()) * 36 + qMax(0, int(results.size()) - 1) * 8 + 8;
        _scroll->setFixedHeight(qMin(240, rowsHeight));
    }
    // The panel grows and shrinks with its list and stays centred in its route.
    adjustSize();
    if (QWidget *route = parentWidget())
        move((route->width() - width()) / 2, (route->height() - height()) / 2);
}

void VomoNewChatDialog::paintEvent(QPaintEvent *)
{
    const VomoColors &c = *VomoContext::vomo(this);
    QPainter p(this);
    // The half-pixel inset puts the 1 px border on whole pixels inside the widget, where it is not
    // clipped.
    paintVomoBox(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), VomoBoxDecoration(c.cardBg, c.border, 1, 14));
}

void VomoNewChatDialog::mousePressEvent(QMouseEvent *event)
{
    // Presses on the panel stay on the panel; only the barrier outside it dismisses.
    event->accept();
}

void VomoNewChatDialog::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Focus is set from the event loop, once the show event has been handled. The line edit is
    // also the timer's context, so the call is dropped if the field is destroyed first.
    QTimer::singleShot(0, _field->lineEdit(), [edit = QPointer<QLineEdit>(_field->lineEdit())] {
        if (edit)
            edit->setFocus();
    });
}

QCoro::Task<std::optional<QString>> showVomoNewChatDialog(QWidget *position, NewChatSearch::SearchFn search)
{
    VomoDialogBuilder builder = [search](VomoDialogRoute &route) -> QWidget * {
        return new VomoNewChatDialog(search, route);
    };
    auto pending = showVomoDialog(position, std::move(builder));
    const std::optional<QVariant> result = co_await std::move(pending);
    // No result stays none, which keeps a cancelled dialog distinct from one closed with an empty
    // text.
    if (!result)
        co_return std::nullopt;
    std::optional<QString> text = result->toString();
    co_return text;
}

} // namespace ostrel
