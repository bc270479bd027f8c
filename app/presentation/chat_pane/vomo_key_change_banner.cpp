/*
 * Builds a strip with a shield mark, a line of text, a verify button and a cross. The buttons only
 * run the two actions given at construction; the banner never hides itself. setHeld() is the one
 * change of state after construction: it flips _held, switches the text line between cut and
 * wrapped, and makes the strip report a new height. Colours and fonts of the button are set in
 * _restyle(), while the other parts read the theme each time they paint.
 */
#include "presentation/chat_pane/vomo_key_change_banner.h"

#include "presentation/chat_pane/chat_glyphs.h"
#include "presentation/chat_pane/chat_icon_button.h"
#include "presentation/chat_pane/vomo_safety_number_panel.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

namespace ostrel {

namespace {

// One line of text that takes the free width and is cut with an ellipsis.
class ElidedLine : public QWidget {
public:
    // The theme link is a child of the widget, so it goes away with it.
    ElidedLine(QString text, QWidget *parent) : QWidget(parent), _text(std::move(text)), _theme(new VomoThemeLink(this))
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setMinimumWidth(40);
    }
    void setText(QString text)
    {
        _text = std::move(text);
        // The wrapped height depends on the text, so the layout has to ask for the size again, not
        // just repaint.
        updateGeometry();
        update();
    }
    // One line, or as many as the text needs when `wrap`.
    void setWrap(bool wrap)
    {
        _wrap = wrap;
        // With Minimum the size hint becomes the least height, so a layout cannot squeeze wrapped
        // text; with Preferred it may shrink a single line.
        setSizePolicy(QSizePolicy::Expanding, wrap ? QSizePolicy::Minimum : QSizePolicy::Preferred);
        updateGeometry();
        update();
    }
    bool hasHeightForWidth() const override { return _wrap; }
    int heightForWidth(int w) const override
    {
        // Font and wrap flag must match those in paintEvent(), or the measured height would not
        // fit the drawn text. The 10000 px height only leaves room for the text to grow downwards,
        // and the 2 px added are slack.
        const QFontMetricsF fm(VomoType::sansStyle(11).font());
        return qCeil(fm.boundingRect(QRectF(0, 0, w, 10000), Qt::TextWordWrap, _text).height()) + 2;
    }
    QSize sizeHint() const override
    {
        const int line = qCeil(VomoType::sansStyle(11).lineHeightPx()) + 2;
        return QSize(200, _wrap ? std::max(line, heightForWidth(std::max(width(), 200))) : line);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(VomoType::sansStyle(11).font());
        p.setPen(_theme->colors().text);
        // The cut is worked out at every paint from the current width, so a resize needs no stored
        // elided text.
        if (_wrap)
            p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, _text);
        else
            p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(p.font()).elidedText(_text, Qt::ElideRight, width()));
    }

private:
    QString _text;
    bool _wrap = false;
    VomoThemeLink *_theme;
};

class ShieldMark : public QWidget {
public:
    explicit ShieldMark(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        ChatGlyphs::paint(p, QStringLiteral("shield-check"), QRectF(rect()), _theme->colors().accent, 1.8);
    }

private:
    VomoThemeLink *_theme;
};

} // namespace

VomoKeyChangeBanner::VomoKeyChangeBanner(QString peerTitle, std::function<void()> onVerify,
                                         std::function<void()> onDismiss, QWidget *parent)
    : QWidget(parent), _title(std::move(peerTitle)), _onVerify(std::move(onVerify)), _onDismiss(std::move(onDismiss)),
      _theme(new VomoThemeLink(this, [this] { _restyle(); }))
{
    setObjectName(QStringLiteral("keyChangeBanner"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(new ShieldMark(this));
    // _held is still false here, so the line starts in its one-line mode with the short text.
    _line = new ElidedLine(text(), this);
    // The stretch of 1 gives the line all the spare width; the mark and the buttons keep their own
    // sizes.
    row->addWidget(_line, 1);
    _verify = new QPushButton(SafetyTexts::verifyKey(), this);
    _verify->setCursor(Qt::PointingHandCursor);
    _verify->setFlat(true);
    row->addWidget(_verify);
    _dismiss = new ChatIconButton(QStringLiteral("cross"), QString(), 22, 14, std::nullopt, this);
    _dismiss->setColorRole([this] { return _theme->colors().textSecondary; });
    row->addWidget(_dismiss);
    // Either control may take the banner down: copies of the actions run.
    connect(_verify, &QPushButton::clicked, this, [this] {
        const auto action = _onVerify;
        if (action)
            action();
    });
    connect(_dismiss, &QAbstractButton::clicked, this, [this] {
        const auto action = _onDismiss;
        if (action)
            action();
    });
    // _restyle() touches _verify, so the first styling has to wait until the button exists; later
    // ones come through the callback given to the theme link.
    _restyle();
}

// For a peer titled "Ann" this is the verify label, " · " and "Ann"; while held, " — " and the
// held sentence follow. The constructor and setHeld() both take the line's text from here.
QString VomoKeyChangeBanner::text() const
{
    const QString head = SafetyTexts::verifyKey() + QStringLiteral(" · ") + _title;
    return _held ? head + QStringLiteral(" — ") + SafetyTexts::heldUntilVerified() : head;
}

void VomoKeyChangeBanner::setHeld(bool held)
{
    if (held == _held)
        return;
    _held = held;
    // The cast holds because the constructor puts nothing but an ElidedLine in _line; the header
    // knows it as a QWidget since the class is local to this source.
    auto *line = static_cast<ElidedLine *>(_line);
    line->setWrap(held);
    line->setText(text());
    // Wrapping can change the height of the whole strip, so its own container must lay it out
    // anew.
    updateGeometry();
}

// The height follows the wrapped text only while held, when the line reports height-for-width. It
// is then measured at the current width but at no less than 480: a strip 700 px wide is measured
// at 700, one 300 px wide at 480. The layout's own hint is the lower bound.
QSize VomoKeyChangeBanner::sizeHint() const
{
    const int height = layout()->hasHeightForWidth() ? layout()->heightForWidth(std::max(width(), 480))
                                                     : layout()->sizeHint().height();
    return QSize(480, std::max(height, layout()->sizeHint().height()));
}

void VomoKeyChangeBanner::_restyle()
{
    const auto &c = _theme->colors();
    _verify->setFont(VomoType::sansStyle(12, 600).font());
    // HexArgb keeps the alpha of the theme colours, which the default name() would drop.
    _verify->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:transparent;border:none;padding:3px 8px;}"
                                          "QPushButton:hover{background:%2;border-radius:6px;}")
                               .arg(c.accent.name(QColor::HexArgb), c.hoverBg.name(QColor::HexArgb)));
    update();
}

void VomoKeyChangeBanner::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.fillRect(rect(), c.chipBg);
    // The border is drawn along the bottom edge only: in a strip 40 px high it fills row 39.
    p.fillRect(QRect(0, height() - 1, width(), 1), c.border);
}

} // namespace ostrel
