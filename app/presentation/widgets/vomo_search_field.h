// The search field of the roster panel and command palette: a painted box with the search glyph, an
// inset top shadow at rest, and an accent border, glow and outer focus ring while focused.
#pragma once

#include <QMarginsF>
#include <QWidget>

class QLineEdit;
class QVariantAnimation;

namespace ostrel {

class VomoThemeLink;

class VomoSearchField : public QWidget {
    Q_OBJECT
public:
    // The focus ring reaches this far beyond the box; the widget keeps that room on every side.
    static constexpr int kRingOutset = 4;
    static constexpr int kFocusAnimationMs = 120;

    struct Options {
        qreal textSize = 13;
        qreal boxHeight = 34;
        qreal trailingReserve = 10; // room at the right for the caller's buttons
        bool plain = false;         // no predictive text or auto-capitalisation
    };

    explicit VomoSearchField(const QString &hint, const Options &options, QWidget *parent = nullptr);
    explicit VomoSearchField(const QString &hint, QWidget *parent = nullptr);

    [[nodiscard]] QLineEdit *lineEdit() const { return _edit; }
    // The hint painted while the field is empty.
    [[nodiscard]] const QString &hint() const { return _hint; }
    void setHint(const QString &hint);
    [[nodiscard]] bool isFocused() const;
    // The box inside the widget (the widget minus the ring's room).
    [[nodiscard]] QRectF boxRect() const;
    // Text insets inside the box: left 32, top v + 1, right the reserve, bottom v - 1, with
    // v = (height - size) / 2 clamped to 1..24.
    [[nodiscard]] static QMarginsF contentInsets(qreal boxHeight, qreal textSize, qreal trailingReserve);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _restyle();
    void _layoutEditor();

    QString _hint;
    Options _options;
    QLineEdit *_edit;
    QVariantAnimation *_focusAnimation;
    qreal _focusT = 0; // 0 at rest, 1 focused
    VomoThemeLink *_theme;
};

} // namespace ostrel
