/*
 * Shows what fills the chat area when no conversation is open, and a search page that is painted
 * whole. The hint is built from child widgets: a prompt line, plus a feedback guide when a
 * feedback callback is given. Its static functions look texts up in the current language, so the
 * constructor and _retext share them, and a language change runs _retext to replace what is on
 * screen. Colours come from the theme link, which is given _style as its callback.
 */
#include "presentation/shell/vomo_empty_chat_hint.h"

#include "l10n/app_localizations.h"

#include "presentation/shell/shell_icons.h"
#include "presentation/shell/shell_texts.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_feedback_guide.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace ostrel {

QString VomoEmptyChatHint::promptText()
{
    return pickText("Select a conversation to start chatting", "Выберите чат, чтобы начать переписку",
                    "Оберіть розмову, щоб почати спілкування");
}

// Each line is translated separately and then joined, so the guide receives one string with line
// breaks.
QString VomoEmptyChatHint::stepsText()
{
    const QStringList lines{
        pickText("Worth trying:", "Что проверить:", "Що перевірити:"),
        pickText("• Send a message, then a photo", "• Отправьте сообщение, затем фото",
                 "• Надішліть повідомлення, потім фото"),
        pickText("• Reply, edit, and send a voice message", "• Ответьте, отредактируйте и отправьте голосовое",
                 "• Дайте відповідь, відредагуйте і надішліть голосове"),
        pickText("• Set a status and check it on another device",
                 "• Поставьте статус и посмотрите его с другого устройства",
                 "• Поставте статус і подивіться його з іншого пристрою"),
        pickText("• Close the app and see if the notification arrives",
                 "• Закройте приложение и проверьте, пришло ли уведомление",
                 "• Закрийте застосунок і перевірте, чи прийшло сповіщення"),
    };
    return lines.join(QLatin1Char('\n'));
}

QString VomoEmptyChatHint::hintText()
{
    return pickText("If something fails, say what you clicked. Drop a screenshot on the chat, or use Attach. "
                    "Version, machine specs, and a log file are added for you.",
                    "Если что-то сломалось, напишите, что нажимали. Перетащите скриншот в чат или нажмите "
                    "«Вложение». Версия, параметры компьютера и файл лога подставятся сами.",
                    "Якщо щось зламалось, напишіть, що натискали. Перетягніть знімок у чат або натисніть "
                    "«Вкладення». Версія, параметри комп’ютера і файл журналу підставляться самі.");
}

QString VomoEmptyChatHint::buttonText() { return pickText("Send feedback", "Написать отзыв", "Написати відгук"); }

// _line is created before the theme link because _style, the link's callback, writes to it.
VomoEmptyChatHint::VomoEmptyChatHint(std::function<void()> onFeedback, QWidget *parent)
    : QWidget(parent), _line(new QLabel(promptText(), this)), _theme(new VomoThemeLink(this, [this] { _style(); }))
{
    setObjectName(QStringLiteral("VomoEmptyChatHint"));
    _line->setObjectName(QStringLiteral("emptyChatLine"));
    _line->setAlignment(Qt::AlignCenter);
    _line->setWordWrap(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 0);
    column->setSpacing(0);
    // Equal stretches above and below keep the prompt, and the guide if present, vertically
    // centred.
    column->addStretch(1);
    column->addWidget(_line);
    _onFeedback = std::move(onFeedback);
    // Without a callback no guide is made, and _retext then updates the prompt alone.
    if (_onFeedback) {
        column->addSpacing(14);
        _guide = new VomoFeedbackGuide(stepsText(), hintText(), buttonText(), _onFeedback, this);
        column->addWidget(_guide, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    // Runs once both the label and the theme link exist, giving the label its first font and
    // colour.
    _style();
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &VomoEmptyChatHint::_retext);
}

void VomoEmptyChatHint::_retext()
{
    _line->setText(promptText());
    if (!_guide)
        return;
    // The guide takes its texts at construction, so a language change builds a new one with the
    // same callback.
    auto *fresh = new VomoFeedbackGuide(stepsText(), hintText(), buttonText(), _onFeedback, this);
    // replaceWidget puts the new guide in the old one's place and hands back the old layout item,
    // which the caller must delete. That item does not own its widget, so the old guide is deleted
    // separately.
    delete layout()->replaceWidget(_guide, fresh);
    delete _guide;
    _guide = fresh;
    // A child created under a parent that is already on screen starts hidden, so it has to be
    // shown explicitly.
    _guide->show();
}

// Changes a copy of the label's palette, so the text colour is replaced and the other roles stay
// as they were.
void VomoEmptyChatHint::_style()
{
    QFont f = VomoType::sansStyle(13, 400, std::nullopt, 1.3).font();
    _line->setFont(f);
    QPalette pal = _line->palette();
    pal.setColor(QPalette::WindowText, _theme->colors().textSecondary);
    _line->setPalette(pal);
}

void VomoEmptyChatHint::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), _theme->colors().surface);
}

VomoLandingView::VomoLandingView(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this))
{
    setObjectName(QStringLiteral("VomoLandingView"));
}

void VomoLandingView::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.fillRect(rect(), c.surface);
    const QFont title = VomoType::sansStyle(13, 600).font();
    const QFont sub = VomoType::sansStyle(12).font();
    const qreal titleH = QFontMetricsF(title).height(), subH = QFontMetricsF(sub).height();
    // The height of the whole block: icon, gap, title, gap, subtitle. With text heights of 16 and
    // 15 it is 44 + 12 + 16 + 6 + 15 = 93.
    const qreal total = 44 + 12 + titleH + 6 + subH;
    // In a view 493 high that block starts at (493 - 93) / 2 = 200; the title then falls at 256
    // and the subtitle at 278, leaving 200 below. In a view shorter than the block y is negative
    // and both ends are clipped equally.
    qreal y = (height() - total) / 2.0;
    ShellIcons::paint(p, QStringLiteral("search"), QRectF((width() - 44) / 2.0, y, 44, 44), c.textMuted, 1.5);
    y += 44 + 12;
    p.setFont(title);
    p.setPen(c.text);
    // The texts are looked up during painting, so a repaint after a language change shows the new
    // ones.
    p.drawText(QRectF(0, y, width(), titleH), Qt::AlignHCenter | Qt::AlignTop, pickText("Search", "Поиск", "Пошук"));
    y += titleH + 6;
    p.setFont(sub);
    p.setPen(c.textSecondary);
    p.drawText(QRectF(0, y, width(), subH), Qt::AlignHCenter | Qt::AlignTop,
               pickText("Search — coming soon", "Поиск — скоро", "Пошук — незабаром"));
}

} // namespace ostrel
