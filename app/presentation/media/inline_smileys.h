// A text with its smiley tokens (":name:" or ":number:") drawn as inline smileys of one size, each centred on
// its line with 2 px on either side; tokens that name nothing stay text.
#pragma once

#include "presentation/message_rows/message_body_tokens.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_type.h"

#include <QColor>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class InlineSmileys : public VomoRowBlock {
public:
    struct Piece {
        QString text;                   // plain text, or the token for a smiley
        std::optional<BodySmiley> smiley;
    };

    InlineSmileys(QString text, qreal smileySize = 48,
                  VomoTextStyle style = VomoType::sansStyle(13, 400, std::nullopt, 1.45), QColor color = Qt::black);

    // Plain runs and smileys in order; neighbouring plain text merged.
    [[nodiscard]] const std::vector<Piece> &pieces() const { return _pieces; }
    [[nodiscard]] static std::vector<Piece> split(const QString &text);
    [[nodiscard]] QString plainText() const;

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;

private:
    std::vector<Piece> _pieces;
    qreal _smiley;
    VomoTextStyle _style;
    QColor _color;
    QString _laidText;
    std::vector<std::pair<int, BodySmiley>> _smileyAt; // text position of each smiley's space
    std::unique_ptr<QTextLayout> _layout;
    std::vector<qreal> _lineTops;
    QSizeF _size;
    qreal _laidWidth = -1;
};

} // namespace ostrel
