/*
 * Shows a clock mark beside a word-wrapped sentence about the peer, on a strip with a border along
 * its bottom. The sentence is fixed at construction from the title; afterwards only the styling
 * changes, through the callback given to the theme link.
 */
#include "presentation/chat_pane/vomo_no_device_notice.h"

#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/message_rows/row_marks.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace ostrel {

namespace {

// The still face of the rows' waiting clock.
class ClockMark : public QWidget {
public:
    explicit ClockMark(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        paintWaitingClock(p, QRectF(rect()), _theme->colors().accent, 0);
    }

private:
    VomoThemeLink *_theme;
};

} // namespace

VomoNoDeviceNotice::VomoNoDeviceNotice(QString peerTitle, QWidget *parent)
    : QWidget(parent), _title(std::move(peerTitle)), _theme(new VomoThemeLink(this, [this] { _restyle(); }))
{
    setObjectName(QStringLiteral("noDeviceNotice"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    // Top alignment keeps the clock beside the first line when the text wraps.
    row->addWidget(new ClockMark(this), 0, Qt::AlignTop);
    _label = new QLabel(text(), this);
    _label->setWordWrap(true);
    // The title is part of the text; with automatic format detection a title containing tags could
    // be rendered as rich text.
    _label->setTextFormat(Qt::PlainText);
    _label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(_label, 1);
    // Needs _label, so it comes after the label is made.
    _restyle();
}

QString VomoNoDeviceNotice::text() const { return ChatPaneTexts::peerHasNoDevice(_title); }

// Only the height comes from the layout; the width is a fixed wish of 480.
QSize VomoNoDeviceNotice::sizeHint() const { return QSize(480, layout()->sizeHint().height()); }

void VomoNoDeviceNotice::_restyle()
{
    const auto &c = _theme->colors();
    _label->setFont(VomoType::sansStyle(12).font());
    // Starting from the label's present palette leaves its other colour roles unchanged.
    QPalette pal = _label->palette();
    pal.setColor(QPalette::WindowText, c.text);
    _label->setPalette(pal);
    update();
}

void VomoNoDeviceNotice::paintEvent(QPaintEvent *)
{
    const auto &c = _theme->colors();
    QPainter p(this);
    p.fillRect(rect(), c.chipBg);
    p.fillRect(QRect(0, height() - 1, width(), 1), c.border);
}

} // namespace ostrel
