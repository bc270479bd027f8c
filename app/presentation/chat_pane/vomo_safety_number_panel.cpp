/*
 * Shows the safety number shared with a peer and lets the user mark the peer's key as verified.
 * The constructor builds the widgets, shows a placeholder and starts loadNumber, whose answer is
 * stored in the panel and displayed by _applyNumber. That method derives the label, the button and
 * the verified mark from _loading, _number, _verified and _verifying, so it has to run after a
 * change to them that should be seen. _runVerify is a second coroutine that ends in the close
 * action on success. Both coroutines hold the panel through a QPointer, since it can be deleted
 * while they wait.
 */
#include "presentation/chat_pane/vomo_safety_number_panel.h"

#include "data/feedback/uncaught_errors.h"
#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/chat_pane/chat_icon_button.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

namespace ostrel {

namespace SafetyTexts {
// paneText takes the English, Russian and Ukrainian wording in this order, here and in the helpers
// below; a changed text needs the same change of meaning in the other two.
QString verifyKey() { return paneText("Verify E2E key", "Проверить ключ E2E", "Перевірити ключ E2E"); }
QString compareSubtitle()
{
    return paneText("compare on both devices", "сверьте на обоих устройствах", "звірте на обох пристроях");
}
QString explanation()
{
    return paneText(
        "This number is the same on both devices. Compare it out-of-band (call, in person, another channel): if the "
        "number your peer sees differs from yours, someone is in the middle — stop chatting.",
        "Это число одинаково на обоих устройствах. Сверьте его вне канала (звонок, лично, другой канал): если число у "
        "собеседника отличается от вашего, кто-то вмешался в переписку — прекратите её.",
        "Це число однакове на обох пристроях. Звірте його поза каналом (дзвінок, особисто, інший канал): якщо число в "
        "співрозмовника відрізняється від вашого, хтось втрутився в листування — припиніть його.");
}
QString verified() { return paneText("Key verified", "Ключ проверен", "Ключ перевірено"); }
QString heldUntilVerified()
{
    return paneText("The key changed after you verified it. Your messages wait until you compare the new safety "
                    "number and verify it.",
                    "Ключ изменился после вашей проверки. Сообщения ждут, пока вы не сверите новый код "
                    "безопасности и не подтвердите его.",
                    "Ключ змінився після вашої перевірки. Повідомлення чекають, доки ви не звірите новий код "
                    "безпеки й не підтвердите його.");
}
} // namespace SafetyTexts

namespace {

constexpr int kPadding = 14;

// A small painted glyph.
class GlyphBox : public QWidget {
public:
    // The colour is passed as a function and called on each paint, so a repaint after a theme
    // change picks up the new colour without the glyph being told.
    GlyphBox(QString glyph, int size, std::function<QColor()> color, QWidget *parent)
        : QWidget(parent), _glyph(std::move(glyph)), _color(std::move(color))
    {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        ChatGlyphs::paint(p, _glyph, QRectF(rect()), _color(), 1.8);
    }

private:
    QString _glyph;
    std::function<QColor()> _color;
};

// The number's box: raised fill, radius 8.
class NumberBox : public QWidget {
public:
    explicit NumberBox(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintVomoBox(p, QRectF(rect()), VomoBoxDecoration(_theme->colors().raisedBg, {}, 0, 8));
    }

private:
    VomoThemeLink *_theme;
};

// Colours a label through its palette. WindowText is the role a QLabel draws with by default; Text
// gets the same colour so that content drawn with either role matches.
void setTextColor(QLabel *label, const QColor &color)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    label->setPalette(pal);
}

// Fetches the number, then the verified flag, and passes both to store in one call. The arguments
// are taken by value because they must live in the coroutine frame across the awaits. The model is
// a bare pointer and has to stay alive while this runs.
QCoro::Task<> loadNumber(QPointer<VomoSafetyNumberPanel> panel, ChatPaneModel *model, QString jid,
                         std::function<void(std::optional<QString>, bool)> store)
{
    std::optional<QString> number;
    bool verified = false;
    try {
        auto task = model->safetyNumberFor(jid);
        number = co_await std::move(task);
        // The panel may have been closed during the first await; the second request is then
        // skipped.
        if (panel) {
            auto check = model->peerVerified(jid);
            verified = co_await std::move(check);
        }
    } catch (...) {
        // Also reached when the number arrived but the verified check failed. Dropping the number
        // keeps the verify button disabled, so no verification is offered while the current state
        // is unknown.
        number.reset();
    }
    // Closed meanwhile: the answer goes nowhere.
    if (!panel)
        co_return;
    store(std::move(number), verified);
}

} // namespace

QString safetyNumberLines(const std::optional<QString> &number)
{
    if (!number || number->trimmed().isEmpty())
        return QStringLiteral("…");
    // Skipping empty parts keeps doubled blanks from shifting the groups. Ten groups give lines of
    // 4, 4 and 2, because mid stops at the end of the list.
    const QStringList groups = number->split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList lines;
    for (qsizetype i = 0; i < groups.size(); i += 4)
        lines << groups.mid(i, 4).join(QLatin1Char(' '));
    return lines.join(QLatin1Char('\n'));
}

VomoSafetyNumberPanel::VomoSafetyNumberPanel(ChatPaneModel *model, QString jid, std::function<void()> onClose,
                                             QWidget *parent)
    : QWidget(parent), _model(model), _jid(std::move(jid)), _onClose(std::move(onClose)),
      _theme(new VomoThemeLink(this, [this] { _restyle(); }))
{
    setObjectName(QStringLiteral("safetyNumberPanel"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    col->setSpacing(0);

    auto *head = new QHBoxLayout();
    head->setSpacing(8);
    head->addWidget(new GlyphBox(QStringLiteral("shield-check"), 16, [this] { return _theme->colors().heading; }, this),
                    0, Qt::AlignTop);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(1);
    _title = new QLabel(SafetyTexts::verifyKey(), this);
    _subtitle = new QLabel(SafetyTexts::compareSubtitle(), this);
    titles->addWidget(_title);
    titles->addWidget(_subtitle);
    head->addLayout(titles, 1);
    _close = new ChatIconButton(QStringLiteral("cross"), QString(), VomoLayout::touchTapSize(), 16, std::nullopt, this);
    _close->setColorRole([this] { return _theme->colors().textSecondary; });
    head->addWidget(_close, 0, Qt::AlignTop);
    col->addLayout(head);

    col->addSpacing(12);
    _box = new NumberBox(this);
    auto *boxLayout = new QVBoxLayout(_box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    _numberLabel = new QLabel(_box);
    _numberLabel->setObjectName(QStringLiteral("safetyNumber"));
    _numberLabel->setAlignment(Qt::AlignCenter);
    // Rich text is set explicitly because _applyNumber supplies markup for the line height and the
    // breaks.
    _numberLabel->setTextFormat(Qt::RichText);
    _numberLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    boxLayout->addWidget(_numberLabel);
    col->addWidget(_box);

    col->addSpacing(10);
    _explain = new QLabel(SafetyTexts::explanation(), this);
    _explain->setWordWrap(true);
    col->addWidget(_explain);

    col->addSpacing(10);
    auto *actions = new QHBoxLayout();
    _verifiedMark = new QLabel(QStringLiteral("✓ ") + SafetyTexts::verified(), this);
    _verifiedMark->setObjectName(QStringLiteral("keyVerifiedMark"));
    _verifiedMark->hide();
    actions->addWidget(_verifiedMark, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    _verify = new QPushButton(SafetyTexts::verifyKey(), this);
    _verify->setObjectName(QStringLiteral("verifyKey"));
    _verify->setCursor(Qt::PointingHandCursor);
    _verify->setFlat(true);
    actions->addWidget(_verify);
    col->addLayout(actions);

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(16);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, qRound(0.35 * 255)));
    setGraphicsEffect(shadow);

    connect(_close, &QAbstractButton::clicked, this, [this] {
        // A copy is called, not the member: if the action deletes the panel, _onClose goes with it
        // while the call is still running.
        const auto close = _onClose;
        if (close)
            close();
    });
    connect(_verify, &QPushButton::clicked, this, &VomoSafetyNumberPanel::_runVerify);
    // Needs the labels and the verify button to exist, so this first styling comes after they are
    // built; later runs come from the theme link.
    _restyle();
    _applyNumber();

    // The number is asked for once per panel.
    auto task = loadNumber(QPointer<VomoSafetyNumberPanel>(this), _model, _jid, [this](std::optional<QString> n, bool v) {
        // This closure uses the panel through a bare this and relies on loadNumber testing its
        // QPointer right before calling store.
        _number = std::move(n);
        // The flag counts only together with a number, so the mark is not shown beside the
        // placeholder.
        _verified = v && _number.has_value();
        _loading = false;
        _applyNumber();
        Q_EMIT loaded();
    });
    // Started last because a QCoro task runs at once up to its first real suspension: the answer
    // could be stored before the constructor returns, and _applyNumber needs the finished widgets.
    spawn(std::move(task), QStringLiteral("[e2e]"));
}

VomoSafetyNumberPanel::~VomoSafetyNumberPanel() = default;

// While loading, the stored number is ignored; a failed load leaves it empty, so both cases show
// the same placeholder.
QString VomoSafetyNumberPanel::shownNumber() const { return safetyNumberLines(_loading ? std::nullopt : _number); }

void VomoSafetyNumberPanel::_applyNumber()
{
    const QString lines = shownNumber();
    // Escaping comes before the line breaks are turned into tags; the other way round the tags
    // themselves would be escaped and appear as text.
    _numberLabel->setText(QStringLiteral("<div style=\"line-height:160%;\">") +
                          lines.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                          QStringLiteral("</div>"));
    // Without a number there is nothing the user could have compared: no verifying then.
    _verify->setEnabled(!_loading && _number.has_value() && !_verifying && !_verified);
    _verify->setVisible(!_verified);
    _verifiedMark->setVisible(_verified);
    // Going from the one-line placeholder to several lines changes the height the panel wants. The
    // parent is told with a posted event, so it handles the request after this update has
    // finished.
    if (QWidget *p = parentWidget())
        QCoreApplication::postEvent(p, new QEvent(QEvent::LayoutRequest));
}

void VomoSafetyNumberPanel::_restyle()
{
    const auto &c = _theme->colors();
    _title->setFont(VomoType::sansStyle(13, 600).font());
    setTextColor(_title, c.text);
    _subtitle->setFont(VomoType::sansStyle(10).font());
    setTextColor(_subtitle, c.textMuted);
    QFont mono = VomoType::monoStyle(std::nullopt, 12, VomoMonoArgs{1.6, 1.2}).font();
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    _numberLabel->setFont(mono);
    setTextColor(_numberLabel, c.accent);
    _explain->setFont(VomoType::sansStyle(11, 400, std::nullopt, 1.45).font());
    setTextColor(_explain, c.textMuted);
    _verifiedMark->setFont(VomoType::sansStyle(12, 600).font());
    setTextColor(_verifiedMark, c.accent);
    _verify->setFont(VomoType::sansStyle(13, 600).font());
    // HexArgb keeps the alpha channel of the theme colours; the default name() would drop it and
    // turn a translucent hover fill opaque.
    _verify->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:transparent;border:none;padding:6px 10px;}"
                                          "QPushButton:hover{background:%2;border-radius:6px;}"
                                          "QPushButton:disabled{color:%3;}")
                               .arg(c.accent.name(QColor::HexArgb), c.hoverBg.name(QColor::HexArgb),
                                    c.textMuted.name(QColor::HexArgb)));
    update();
}

void VomoSafetyNumberPanel::_runVerify()
{
    // Ignores a second request while one is running, and any request made before a number is
    // there.
    if (_loading || !_number || _verifying)
        return;
    _verifying = true;
    _verify->setEnabled(false);
    // The lambda captures nothing on purpose: captures would live in the local closure object,
    // which is gone once this method returns, while the suspended coroutine still needs them.
    // Parameters are copied into the coroutine frame instead.
    auto run = [](QPointer<VomoSafetyNumberPanel> self, ChatPaneModel *model, QString jid) -> QCoro::Task<> {
        bool ok = true;
        try {
            auto task = model->verifyContact(jid);
            co_await std::move(task);
        } catch (...) {
            ok = false;
        }
        if (!self)
            co_return;
        // Cleared before _applyNumber, which reads it: after a failure the button becomes usable
        // again and the user can retry.
        self->_verifying = false;
        if (!ok) {
            self->_applyNumber();
            co_return;
        }
        // The close action may take the panel down.
        const auto close = self->_onClose;
        if (close)
            close();
    };
    auto task = run(QPointer<VomoSafetyNumberPanel>(this), _model, _jid);
    spawn(std::move(task), QStringLiteral("[e2e]"));
}

// The wrapped explanation makes the height depend on the width: a narrower panel needs more lines.
// The layout's total also includes its margins.
int VomoSafetyNumberPanel::heightForWidth(int width) const
{
    return layout() ? layout()->totalHeightForWidth(width) : QWidget::heightForWidth(width);
}

QSize VomoSafetyNumberPanel::sizeHint() const { return QSize(420, heightForWidth(420)); }

void VomoSafetyNumberPanel::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintVomoBox(p, QRectF(rect()), VomoBoxDecoration(c.chipBg, c.border, 1, 12));
}

} // namespace ostrel
