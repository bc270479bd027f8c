// The main pane of the messages view while no conversation is open: a line inviting the user to pick one
// and, when a feedback action is given, the feedback guide with its button.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;

namespace ostrel {

class VomoFeedbackGuide;
class VomoThemeLink;

class VomoEmptyChatHint : public QWidget {
    Q_OBJECT
public:
    explicit VomoEmptyChatHint(std::function<void()> onFeedback, QWidget *parent = nullptr);
    [[nodiscard]] QLabel *line() const { return _line; }
    [[nodiscard]] VomoFeedbackGuide *guide() const { return _guide; }

    [[nodiscard]] static QString promptText();
    [[nodiscard]] static QString stepsText();
    [[nodiscard]] static QString hintText();
    [[nodiscard]] static QString buttonText();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _style();
    // Takes the texts of the language now chosen.
    void _retext();

    QLabel *_line;
    VomoFeedbackGuide *_guide = nullptr;
    std::function<void()> _onFeedback;
    VomoThemeLink *_theme;
};

// The search view's pane: a magnifier, "Search" and "coming soon".
class VomoLandingView : public QWidget {
    Q_OBJECT
public:
    explicit VomoLandingView(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    VomoThemeLink *_theme;
};

} // namespace ostrel
