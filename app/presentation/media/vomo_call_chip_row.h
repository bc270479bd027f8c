// The centred chip that stands for a call-log message: outcome icon and label, duration, local time.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QRectF>
#include <QString>

namespace ostrel {

class AppLocalizations;

class VomoCallChipRow : public VomoRowBlock {
public:
    struct IconLabel {
        QString icon; // "phone-missed", "phone-off", "phone-outgoing" or "phone-incoming"
        QString label;
    };

    VomoCallChipRow(const AppLocalizations &texts, const ChatMessage &message,
                    VomoColorsPtr colors = VomoColors::light());

    [[nodiscard]] static IconLabel _iconLabel(const AppLocalizations &texts, const QString &outcome, bool outgoing);
    // Missed, declined, no answer or busy.
    [[nodiscard]] static bool isBadCall(const QString &outcome);

    [[nodiscard]] QString outcome() const { return _outcome; }
    [[nodiscard]] QString label() const { return _icon.label; }
    [[nodiscard]] QString iconName() const { return _icon.icon; }
    [[nodiscard]] QColor iconColor() const;
    // Empty when there is no duration.
    [[nodiscard]] QString durationText() const { return _duration; }
    [[nodiscard]] QString timeText() const { return _time; }
    [[nodiscard]] QRectF chipRect() const { return _chip; }
    void setColors(VomoColorsPtr colors) { _colors = std::move(colors); }

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;

private:
    QString _outcome;
    bool _outgoing;
    IconLabel _icon;
    QString _duration;
    QString _time;
    VomoColorsPtr _colors;
    QSizeF _size;
    QRectF _chip;
};

} // namespace ostrel
