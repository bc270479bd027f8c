// The modal dialog presenter: an overlay over the whole window with a scrim, the caller's dialog panel
// in its centre, a 220 ms entrance (fade and a slight grow with overshoot) and a barrier that closes the
// dialog with no result when clicked outside the panel (or on Escape). With reduced motion the dialog shows
// at once. Tab stays inside the panel; on close the focus goes back where it was.
#pragma once

#include <QCoro/QCoroTask>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace ostrel {

class VomoThemeLink;

class VomoDialogRoute : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTransitionMs = 220;

    // The overlay covers the window that holds position.
    explicit VomoDialogRoute(QWidget *position);

    // Places the panel and starts the entrance.
    void open(QWidget *content);
    // Closes the dialog with the result (once; later calls do nothing).
    void close(const QVariant &result);
    // Closes the dialog with no result.
    void dismiss();

    [[nodiscard]] QWidget *content() const { return _content; }
    [[nodiscard]] bool isClosed() const { return _closed; }
    // The entrance value 0..1.
    [[nodiscard]] qreal progress() const { return _progress; }
    // Opacity and scale of the panel at a value v of the entrance.
    [[nodiscard]] static qreal fadeAt(qreal v);
    [[nodiscard]] static qreal scaleAt(qreal v);

signals:
    void finished(std::optional<QVariant> result);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _setProgress(qreal v);
    void _layoutContent();
    void _finish(std::optional<QVariant> result);

    QPointer<QWidget> _content;
    QPointer<QWidget> _previousFocus;
    QPixmap _snapshot; // the panel as drawn while the entrance runs
    QVariantAnimation *_animation;
    qreal _progress = 0;
    bool _closed = false;
    VomoThemeLink *_theme;
};

// Builds the dialog panel; the panel closes the dialog through the route it is given.
using VomoDialogBuilder = std::function<QWidget *(VomoDialogRoute &route)>;

// Opens the dialog above the window of position and returns its route (which deletes itself on close).
VomoDialogRoute *openVomoDialog(QWidget *position, const VomoDialogBuilder &builder);
// Opens the dialog and completes with its result, or with none when it was dismissed.
QCoro::Task<std::optional<QVariant>> showVomoDialog(QWidget *position, VomoDialogBuilder builder);

} // namespace ostrel
