/*
 * Paints a card with a title, bulleted steps and a note, with an optional button below it.
 * _parseSteps() splits the guide text once, at construction. _panel() holds the card's whole
 * layout and serves both measuring and painting, so the height given to layouts, the place of the
 * button and the drawn content agree. The measured height is kept for the last width asked for.
 */
#include "presentation/widgets/vomo_feedback_guide.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_text_layout.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/widgets/vomo_glossy_button.h"

#include <QPainter>

namespace ostrel {

namespace {

const QStringList kBulletMarks{QStringLiteral("•"), QStringLiteral("·"), QStringLiteral("-"), QStringLiteral("–"),
                               QStringLiteral("*")};

constexpr qreal kPanelRadius = 8;
constexpr QMarginsF kPanelInsets(14, 12, 14, 12);
constexpr qreal kStepsGap = 8;
constexpr qreal kStepGap = 6;
constexpr qreal kNoteGap = 10;
constexpr qreal kNoteRuleGap = 8;
constexpr qreal kDot = 6;
// The dot's centre lies 8 px below the top of a step, close to the middle of its first line: 13 ×
// 1.35 is 17.55, half of which is about 8.8.
constexpr qreal kDotTop = 5;
constexpr qreal kDotGap = 8;
constexpr int kButtonGap = 12;

VomoTextStyle titleStyle() { return VomoType::sansStyle(13, 700, std::nullopt, 1.2); }
VomoTextStyle stepStyle() { return VomoType::sansStyle(13, 400, std::nullopt, 1.35); }
VomoTextStyle noteStyle() { return VomoType::sansStyle(12, 400, std::nullopt, 1.4); }

} // namespace

// Blank lines are dropped and the rest become a title and steps: "Do this:", "- a", "b" gives the
// title "Do this" and the steps "a" and "b".
_ParsedSteps _parseSteps(const QString &text)
{
    static const _ParsedSteps kEmpty;
    QStringList lines;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!line.isEmpty())
            lines.append(line);
    }
    if (lines.isEmpty())
        return kEmpty;
    _ParsedSteps out;
    bool titleTaken = false;
    for (QString line : std::as_const(lines)) {
        bool marked = false;
        for (const QString &mark : kBulletMarks) {
            if (line.startsWith(mark)) {
                // One mark is removed per line, so "-- x" becomes "- x". A line with nothing but a
                // mark ends up empty and adds no step.
                line = line.mid(mark.size()).trimmed();
                marked = true;
                break;
            }
        }
        // Only an unmarked line before the first step can be the title. If the text starts with "-
        // a", a following "b" is a step and the title stays empty.
        if (!marked && !titleTaken && out.steps.isEmpty()) {
            if (line.endsWith(QLatin1Char(':')))
                line.chop(1);
            out.title = line;
            titleTaken = true;
        } else if (!line.isEmpty()) {
            out.steps.append(line);
        }
    }
    return out;
}

VomoFeedbackGuide::VomoFeedbackGuide(const QString &guide, const QString &note, const QString &buttonLabel,
                                     std::function<void()> buttonAction, QWidget *parent)
    : QWidget(parent), _parsed(_parseSteps(guide)), _note(note.trimmed()), _theme(new VomoThemeLink(this))
{
    // A label without an action, or an action without a label, makes no button.
    if (!buttonLabel.isEmpty() && buttonAction) {
        _button = new VomoGlossyButton(buttonLabel, VomoGradientButtonStyle::feedbackGuide(), this);
        connect(_button, &QAbstractButton::clicked, this, [action = std::move(buttonAction)] { action(); });
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Narrower cards wrap their text and grow taller, so layouts have to ask heightForWidth().
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMaximumWidth(kMaxWidth);
}

// A height may be asked for a width above the maximum; the limit here keeps measuring and painting
// on the same card width.
qreal VomoFeedbackGuide::_cardWidth(qreal available) const { return std::min<qreal>(available, kMaxWidth); }

// Returns the height of the card at this width, and paints it if a painter is given. The lambda
// then runs twice, first to measure and then to draw, so both of its branches must advance top by
// the same amounts; otherwise the background would not fit the text.
qreal VomoFeedbackGuide::_panel(QPainter *painter, qreal width) const
{
    const VomoColors &c = _theme->colors();
    const qreal inner = width - kPanelInsets.left() - kPanelInsets.right();
    const qreal x = kPanelInsets.left();
    qreal y = kPanelInsets.top();
    // Measuring first gives the panel's height, which the background needs before the content is drawn.
    const auto content = [&](QPainter *p) {
        qreal top = kPanelInsets.top();
        if (!_parsed.title.isEmpty()) {
            top += p ? paintVomoText(*p, QRectF(x, top, inner, 0), _parsed.title, titleStyle(), c.heading)
                     : measureVomoText(_parsed.title, titleStyle(), inner);
        }
        if (!_parsed.steps.isEmpty()) {
            // This gap is added even without a title; the steps then begin 20 px down, after the
            // inset of 12 and this 8.
            top += kStepsGap;
            const qreal textX = x + kDot + kDotGap;
            // For a card 300 wide, inner is 272; the step text starts at x = 28 and has 258 to
            // wrap in.
            const qreal textW = inner - kDot - kDotGap;
            for (qsizetype i = 0; i < _parsed.steps.size(); ++i) {
                if (i > 0)
                    top += kStepGap;
                if (p) {
                    p->setPen(Qt::NoPen);
                    p->setBrush(c.accent);
                    p->drawEllipse(QRectF(x, top + kDotTop, kDot, kDot));
                    top += paintVomoText(*p, QRectF(textX, top, textW, 0), _parsed.steps[i], stepStyle(), c.text);
                } else {
                    top += measureVomoText(_parsed.steps[i], stepStyle(), textW);
                }
            }
        }
        if (!_note.isEmpty()) {
            top += kNoteGap;
            if (p) {
                const qreal ruleWidth = vomoTextNaturalWidth(_note, noteStyle(), inner);
                p->fillRect(QRectF(x, top, ruleWidth, 1), c.border);
            }
            // Counted from the top of the 1 px rule, so 7 px stay clear between the rule and the
            // note.
            top += kNoteRuleGap;
            top += p ? paintVomoText(*p, QRectF(x, top, inner, 0), _note, noteStyle(), c.textSecondary)
                     : measureVomoText(_note, noteStyle(), inner);
        }
        return top + kPanelInsets.bottom();
    };
    y = content(nullptr);
    if (painter) {
        QLinearGradient fill(0.5, 0, 0.5, 1);
        // In this mode the coordinates are fractions of the painted box, so the gradient spans the
        // full height whatever it comes to.
        fill.setCoordinateMode(QGradient::ObjectMode);
        fill.setColorAt(0, c.panelBgTop);
        fill.setColorAt(1, c.panelBg);
        paintVomoBox(*painter, QRectF(0, 0, width, y),
                     {QBrush(fill), c.panelBorder, 1, kPanelRadius});
        painter->setRenderHint(QPainter::Antialiasing);
        content(painter);
    }
    return y;
}

qreal VomoFeedbackGuide::_panelHeight(qreal width) const
{
    // Only the width is compared, so a change to the texts or their styles would also have to
    // invalidate _measuredWidth.
    if (width != _measuredWidth) {
        _measuredHeight = _panel(nullptr, width);
        _measuredWidth = width;
    }
    return _measuredHeight;
}

int VomoFeedbackGuide::heightForWidth(int width) const
{
    qreal h = _panelHeight(_cardWidth(width));
    // The room above the button's box overlaps the gap and is not counted twice: a hint 60 high
    // with 10 of room on top adds 12 + 60 - 10 = 62. _placeButton() uses the same sum.
    if (_button)
        h += kButtonGap + _button->sizeHint().height() - _button->shadowRoom().top();
    return qCeil(h);
}

QSize VomoFeedbackGuide::sizeHint() const { return QSize(kMaxWidth, heightForWidth(kMaxWidth)); }

void VomoFeedbackGuide::_placeButton()
{
    if (!_button)
        return;
    const qreal panelHeight = _panelHeight(_cardWidth(width()));
    const QSize s = _button->sizeHint();
    // The button's widget carries room for its shadows; its box sits kButtonGap below the panel.
    const qreal boxTop = _button->shadowRoom().top();
    // Centred on the card rather than on the widget. The panel's height can be fractional while
    // widget geometry is whole pixels, hence the rounding.
    _button->setGeometry(QRectF((_cardWidth(width()) - s.width()) / 2, panelHeight + kButtonGap - boxTop, s.width(),
                                s.height())
                             .toRect());
}

// A new width can change the height of the card, and with it the button's position.
void VomoFeedbackGuide::resizeEvent(QResizeEvent *) { _placeButton(); }

void VomoFeedbackGuide::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    _panel(&p, _cardWidth(width()));
}

} // namespace ostrel
