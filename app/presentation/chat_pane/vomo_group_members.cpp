/*
 * Collects the distinct people seen in a list of chat messages and shows them in a sheet at the
 * bottom of the window. groupMemberJids builds the sorted list, the sheet keeps it as a snapshot
 * and paints the head, and a scroll area inside holds the painted rows. The route covers the
 * window, adopts the sheet, sizes it through heightFor and reports its end once through closed.
 * The awaitable variant opens the same route and waits for that signal or for the route's
 * destruction.
 */
#include "presentation/chat_pane/vomo_group_members.h"

#include "data/local/address_functions.h"
#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/common/message_classification.h"
#include "presentation/common/vomo_chat_helpers.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QKeyEvent>
#include <QPainter>
#include <QPromise>
#include <QScrollArea>
#include <QSet>

#include <algorithm>
#include <memory>

namespace ostrel {

namespace {

// heightFor, resizeEvent and paintEvent all build on these head and inset sizes, so a new element
// in the sheet must be counted in each of them or the list is cut off or overlaps the head.
constexpr int kHeadHeight = 24;
constexpr int kInset = 16;
constexpr int kListGap = 12;
constexpr int kAvatar = 32;

QString youSuffix() { return QStringLiteral(" (you)"); }

// The member rows, painted; rows take no taps.
class MemberRows : public QWidget {
public:
    MemberRows(const QStringList &members, const QString &own, QWidget *parent)
        : QWidget(parent), _members(members), _own(own), _theme(new VomoThemeLink(this))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The height is fixed while the width is left to the scroll area, so a long list scrolls
        // vertically and texts are elided to whatever width the viewport gives.
        setFixedHeight(contentHeight(int(members.size())));
    }
    static int contentHeight(int n)
    {
        // There is one gap fewer than rows: 3 rows take 3 * 44 + 2 * 4 = 140. Zero is handled
        // apart, as the formula would give -4.
        return n <= 0 ? 0 : n * VomoGroupMembersSheet::kRowHeight + (n - 1) * VomoGroupMembersSheet::kRowGap;
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const auto &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const VomoTextStyle initialStyle = VomoType::sansStyle(13, 600, std::nullopt, 1.0);
        const VomoTextStyle titleStyle = VomoType::sansStyle(13, 500);
        const VomoTextStyle subStyle = VomoType::sansStyle(10);
        for (int i = 0; i < _members.size(); ++i) {
            const QString &jid = _members[i];
            // An empty own JID means the account is unknown, and then no row is marked. The
            // comparison is exact, so both sides have to be bare JIDs. rowTexts repeats this test
            // and must stay in step.
            const bool own = !_own.isEmpty() && jid == _own;
            const QString label = displayLabel(std::nullopt, jid);
            const QColor color = own ? c.ownName : memberColorForSender(jid, c);
            const int top = i * (VomoGroupMembersSheet::kRowHeight + VomoGroupMembersSheet::kRowGap);
            const QRectF avatar(0, top + (VomoGroupMembersSheet::kRowHeight - kAvatar) / 2.0, kAvatar, kAvatar);
            p.setPen(Qt::NoPen);
            p.setBrush(c.raisedBg);
            p.drawEllipse(avatar);
            p.setFont(initialStyle.font());
            p.setPen(color);
            p.drawText(avatar, Qt::AlignCenter, initialOf(label));

            const qreal x = kAvatar + 14;
            const qreal w = width() - x;
            const qreal titleH = titleStyle.lineHeightPx();
            const qreal subH = subStyle.lineHeightPx();
            const qreal y = top + (VomoGroupMembersSheet::kRowHeight - titleH - subH) / 2;
            p.setFont(titleStyle.font());
            const QFontMetricsF tm(p.font());
            // The suffix is joined before eliding, so a label too long for the row loses " (you)"
            // first.
            p.drawText(QRectF(x, y, w, titleH), Qt::AlignLeft | Qt::AlignVCenter,
                       tm.elidedText(own ? label + youSuffix() : label, Qt::ElideRight, w));
            p.setFont(subStyle.font());
            p.setPen(c.textMuted);
            const QFontMetricsF sm(p.font());
            p.drawText(QRectF(x, y + titleH, w, subH), Qt::AlignLeft | Qt::AlignVCenter,
                       sm.elidedText(jid, Qt::ElideRight, w));
        }
    }

private:
    QStringList _members;
    QString _own;
    VomoThemeLink *_theme;
};

} // namespace

QString groupChatSubtitle(const QString &countText, const std::optional<QString> &subject)
{
    // A missing subject becomes an empty string here, so it takes the same path as one made only
    // of spaces.
    const QString s = subject ? subject->trimmed() : QString();
    return s.isEmpty() ? countText : s + QStringLiteral(" · ") + countText;
}

QStringList groupMemberJids(const QList<MessageRef> &messages, const std::optional<QString> &ownJid)
{
    QStringList out;
    QSet<QString> seen;
    auto add = [&](const QString &jid) {
        if (!seen.contains(jid)) {
            seen.insert(jid);
            out << jid;
        }
    };
    // The own account goes in first: it is listed even without having written anything, and it
    // precedes others with an equal label after the stable sort.
    if (ownJid && !ownJid->isEmpty())
        add(bareJid(*ownJid));
    for (const MessageRef &m : messages) {
        // Null references are skipped before anything is read from them. Someone whose messages
        // are all retracted does not appear.
        if (!m || m->isRetracted || m->fromJid.isEmpty())
            continue;
        add(bareJid(m->fromJid));
    }
    // Labels are computed once; QString's operator< compares UTF-16 code units.
    QList<std::pair<QString, QString>> keyed;
    keyed.reserve(out.size());
    for (const QString &jid : out)
        keyed.append({displayLabel(std::nullopt, jid), jid});
    // Code-unit order puts capitals before small letters, so "Zoe" comes before "adam".
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    out.clear();
    for (const auto &k : keyed)
        out << k.second;
    return out;
}

// The own JID is reduced to its bare form to match the entries made by groupMemberJids. The body
// must read _members, not members, which has been moved from by then.
VomoGroupMembersSheet::VomoGroupMembersSheet(QStringList members, std::optional<QString> ownJid, QString roomTitle,
                                             QWidget *parent)
    : QWidget(parent), _members(std::move(members)), _own(ownJid ? bareJid(*ownJid) : QString()),
      _title(std::move(roomTitle)), _theme(new VomoThemeLink(this))
{
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // Created without a parent because setWidget takes ownership of the rows.
    auto *rows = new MemberRows(_members, _own, nullptr);
    scroll->setWidget(rows);
    rows->setAutoFillBackground(false); // setWidget turns it on: the sheet's fill shows through
    _scroll = scroll;
}

QStringList VomoGroupMembersSheet::rowTexts(int index) const
{
    if (index < 0 || index >= _members.size())
        return {};
    const QString &jid = _members[index];
    const QString label = displayLabel(std::nullopt, jid);
    const bool own = !_own.isEmpty() && jid == _own;
    return {own ? label + youSuffix() : label, jid};
}

int VomoGroupMembersSheet::heightFor(int windowHeight) const
{
    // With a window height of 800 the list may take 360: 10 members need 476 and scroll within
    // 360, giving a sheet of 428, while 3 members need 140 and give 208.
    const int list = std::min(MemberRows::contentHeight(int(_members.size())), int(windowHeight * 0.45));
    return kInset + kHeadHeight + kListGap + list + kInset;
}

void VomoGroupMembersSheet::resizeEvent(QResizeEvent *)
{
    const int top = kInset + kHeadHeight + kListGap;
    // The clamps keep the size from going negative when the route has squeezed the sheet into a
    // very small window.
    _scroll->setGeometry(kInset, top, std::max(0, width() - 2 * kInset), std::max(0, height() - top - kInset));
}

void VomoGroupMembersSheet::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Top corners rounded; the bottom edge runs past the widget so only the top corners show.
    paintVomoBox(p, QRectF(rect()).adjusted(0, 0, 0, 14), VomoBoxDecoration(c.cardBg, c.border, 1, 12));

    const QRectF head(kInset, kInset, width() - 2 * kInset, kHeadHeight);
    ChatGlyphs::paint(p, QStringLiteral("users"), QRectF(head.x(), head.center().y() - 9, 18, 18), c.heading, 1.75);
    const QString count = QString::number(_members.size());
    const VomoTextStyle countStyle = VomoType::sansStyle(12);
    p.setFont(countStyle.font());
    const qreal countW = QFontMetricsF(p.font()).horizontalAdvance(count) + 1;
    p.setPen(c.textSecondary);
    p.drawText(QRectF(head.right() - countW, head.y(), countW, head.height()), Qt::AlignRight | Qt::AlignVCenter, count);
    const VomoTextStyle titleStyle = VomoType::sansStyle(13, 600);
    p.setFont(titleStyle.font());
    p.setPen(c.text);
    const qreal tx = head.x() + 18 + 10;
    // The title gets what is left between the icon and the count, less a gap of 12. At a sheet
    // width of 640 that is 568 minus the count's width.
    const qreal tw = std::max<qreal>(0, head.right() - countW - 12 - tx);
    p.drawText(QRectF(tx, head.y(), tw, head.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(p.font()).elidedText(QStringLiteral("# ") + _title, Qt::ElideRight, tw));
}

// position must not be null; only its window is used, as the parent to cover. The sheet is adopted
// and laid out before show, so it appears together with the route, and focus is taken last so that
// Escape arrives here.
VomoBottomSheetRoute::VomoBottomSheetRoute(QWidget *position, VomoGroupMembersSheet *sheet)
    : QWidget(position->window()), _sheet(sheet), _theme(new VomoThemeLink(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    sheet->setParent(this);
    parentWidget()->installEventFilter(this);
    setGeometry(parentWidget()->rect());
    _layout();
    raise();
    show();
    setFocus(Qt::PopupFocusReason);
}

void VomoBottomSheetRoute::_layout()
{
    const int w = std::min(width(), VomoGroupMembersSheet::kMaxWidth);
    // The sheet is centred and sits on the bottom edge: in a window 1000 wide it is 640 wide and
    // starts at x = 180. Its height never exceeds the window's.
    const int h = std::min(height(), _sheet->heightFor(height()));
    _sheet->setGeometry((width() - w) / 2, height() - h, w, h);
}

void VomoBottomSheetRoute::dismiss()
{
    if (_closed)
        return;
    // Set before the signal goes out, so a handler that calls dismiss again returns at once and
    // closed is emitted a single time. The final close then triggers deletion through
    // WA_DeleteOnClose.
    _closed = true;
    hide();
    Q_EMIT closed();
    close();
}

bool VomoBottomSheetRoute::eventFilter(QObject *watched, QEvent *event)
{
    // No layout manages the route, so it follows the window's size by itself. The event is only
    // observed and still reaches the window.
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        _layout();
    }
    return QWidget::eventFilter(watched, event);
}

void VomoBottomSheetRoute::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), _theme->colors().scrim);
}

void VomoBottomSheetRoute::mousePressEvent(QMouseEvent *)
{
    // Presses inside the sheet stay there; the rest fell on the scrim.
    dismiss();
}

void VomoBottomSheetRoute::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

VomoBottomSheetRoute *openVomoGroupMembersSheet(QWidget *position, const QList<MessageRef> &messages,
                                                const std::optional<QString> &ownJid, const QString &roomTitle)
{
    auto *sheet = new VomoGroupMembersSheet(groupMemberJids(messages, ownJid), ownJid, roomTitle);
    return new VomoBottomSheetRoute(position, sheet);
}

// The list, JID and title are taken by value because a coroutine can outlive its caller's
// arguments. position is not touched after the wait begins.
QCoro::Task<> showVomoGroupMembersSheet(QWidget *position, QList<MessageRef> messages, std::optional<QString> ownJid,
                                        QString roomTitle)
{
    // Shared because both connections below keep a copy of settle, which may run after this
    // function has suspended.
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    const auto settle = [promise] {
        // An ordinary dismissal gets here twice, first from closed and later from destroyed, so
        // the second call must do nothing.
        if (!promise->future().isFinished())
            promise->finish();
    };
    auto *route = openVomoGroupMembersSheet(position, messages, ownJid, roomTitle);
    QObject::connect(route, &VomoBottomSheetRoute::closed, route, settle);
    // Covers a route deleted without dismiss, for instance along with its window. Without this the
    // awaiting coroutine would never resume.
    QObject::connect(route, &QObject::destroyed, [settle] { settle(); });
    co_await future;
}

} // namespace ostrel
