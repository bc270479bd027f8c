// Input decorations of the product's text fields, and a single-line editor that paints one.
#pragma once

#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_type.h"

#include <QMarginsF>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QPainter;

namespace ostrel {

class VomoThemeLink;

// Editors that sit inside a painted box (the decorated inputs and the search field) share these.
namespace VomoBareEditor {
// A QLineEdit child of owner with no box of its own ("•" for hidden text); owner filters its events,
// repaints on every text change and passes its focus on to it.
[[nodiscard]] QLineEdit *create(QWidget *owner);
// Font and colours of the typed text and the selection.
void style(QLineEdit *edit, const QFont &font, const QColor &text, const VomoColors &colors);
// Places the editor at content's left and width, centred on content's vertical centre and tall enough
// for its font.
void place(QLineEdit *edit, const QRectF &content);
// Paints the hint where the text would start while the editor is empty.
void paintHint(QPainter &painter, const QLineEdit *edit, const QString &hint, const QFont &font, const QColor &color);
} // namespace VomoBareEditor

struct VomoInputDecoration {
    QString hintText;
    VomoTextStyle hintStyle;
    QMarginsF contentInsets;
    QColor fill;
    qreal radius = 0;
    QColor border;
    qreal borderWidth = 1;
    QColor focusedBorder;
    qreal focusedBorderWidth = 1;
};

namespace VomoInputDecorations {

// The fields of the login screen, the new-chat and forward dialogs and VomoLoginTextInput.
[[nodiscard]] VomoInputDecoration login(const VomoColors &colors, const QString &hint,
                                        std::optional<VomoTextStyle> hintStyle = std::nullopt);
// The description field of the extended-status editor.
[[nodiscard]] VomoInputDecoration statusDescription(const VomoColors &colors, const QString &hint);

} // namespace VomoInputDecorations

// A single-line editor inside a painted decoration. The decoration is rebuilt from the live tokens on
// every theme change; the hint is painted in its own style while the text is empty.
class VomoDecoratedLineEdit : public QWidget {
    Q_OBJECT
public:
    using DecorationBuilder = std::function<VomoInputDecoration(const VomoColors &)>;

    explicit VomoDecoratedLineEdit(DecorationBuilder decoration, QWidget *parent = nullptr);

    [[nodiscard]] QLineEdit *lineEdit() const { return _edit; }
    // The style of the typed text (its colour defaults to the token "text").
    void setTextStyle(const VomoTextStyle &style);
    void setDecoration(DecorationBuilder decoration);
    [[nodiscard]] VomoInputDecoration decoration() const;
    [[nodiscard]] bool hasEditFocus() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _restyle();
    void _layoutEditor();

    DecorationBuilder _decoration;
    VomoTextStyle _textStyle;
    QLineEdit *_edit;
    VomoThemeLink *_theme;
};

} // namespace ostrel
