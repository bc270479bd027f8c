// A short list of things worth trying, drawn as a framed card with a note below it and, when both a label
// and an action are given, a button that opens the feedback conversation.
#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

namespace ostrel {

class VomoGlossyButton;
class VomoThemeLink;

struct _ParsedSteps {
    QString title; // empty when there is none
    QStringList steps;

    bool operator==(const _ParsedSteps &) const = default;
};

// Splits guide text into a title and steps: lines are trimmed and blank ones dropped; one leading bullet
// mark ("•", "·", "-", "–", "*") is removed; the first unmarked line before any step is the title (one
// trailing ":" removed); every other non-empty line is a step.
[[nodiscard]] _ParsedSteps _parseSteps(const QString &text);

class VomoFeedbackGuide : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 360;

    VomoFeedbackGuide(const QString &guide, const QString &note, const QString &buttonLabel = {},
                      std::function<void()> buttonAction = {}, QWidget *parent = nullptr);

    [[nodiscard]] const _ParsedSteps &parsed() const { return _parsed; }
    [[nodiscard]] VomoGlossyButton *button() const { return _button; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Paints (when painter is given) or measures the panel at width; returns its height.
    qreal _panel(QPainter *painter, qreal width) const;
    [[nodiscard]] qreal _cardWidth(qreal available) const;
    void _placeButton();

    // The panel's height at a card width: its texts and styles are fixed, and layouts ask for it often.
    [[nodiscard]] qreal _panelHeight(qreal width) const;

    _ParsedSteps _parsed;
    QString _note;
    mutable qreal _measuredWidth = -1;
    mutable qreal _measuredHeight = 0;
    VomoGlossyButton *_button = nullptr;
    VomoThemeLink *_theme;
};

} // namespace ostrel
