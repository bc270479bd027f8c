// The reaction details sheet: who reacted with one emoji, from the bottom of the window. Only the own row is
// interactive; its cross takes the own reaction back.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/message_rows/reactions/vomo_tween.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace ostrel {

class AppLocalizations;
class VomoThemeLink;

class VomoReactionDetailsSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal kRowHeight = 40;
    static constexpr qreal kRowGap = 4;

    struct Reactor {
        QString id;
        QString label;
        bool own = false;
    };

    VomoReactionDetailsSheet(QWidget *window, QString emoji, QList<Reactor> reactors,
                             std::function<void(const QString &)> onRemoveOwn, std::function<void()> onClosed);
    ~VomoReactionDetailsSheet() override;

    [[nodiscard]] const QList<Reactor> &reactors() const { return _reactors; }
    // The sheet's panel and one reactor row, in this widget's coordinates.
    [[nodiscard]] QRectF sheetRect() const;
    [[nodiscard]] QRectF rowRect(int index) const;
    [[nodiscard]] QRectF removeRect(int index) const;
    [[nodiscard]] bool isClosing() const { return _closing; }
    // Slides the sheet away and removes it; the closed callback runs once.
    void dismiss();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    [[nodiscard]] qreal _listHeight() const;
    [[nodiscard]] qreal _contentHeight() const;
    void _finish();

    QString _emoji;
    QList<Reactor> _reactors;
    std::function<void(const QString &)> _onRemoveOwn;
    std::function<void()> _onClosed;
    VomoTween _slide{200, 0};
    bool _closing = false;
    bool _finished = false;
    qreal _scroll = 0;
    // A drag down on the sheet: where it started and how far it went.
    std::optional<QPointF> _dragFrom;
    qreal _drag = 0;
    bool _pressOnOwn = false;
    VomoThemeLink *_theme;
};

// Opens the details sheet over the window of context with a snapshot of the reactors of emoji. onRemoveOwn
// runs after the sheet started closing, when the user took the own reaction back. Returns the sheet, or null
// when context has no window.
VomoReactionDetailsSheet *showVomoReactionDetailsSheet(QWidget *context, const QString &emoji, bool room,
                                                       const ChatMessage &message,
                                                       std::function<void(const QString &)> onRemoveOwn,
                                                       const QString &chatTitle, const AppLocalizations &texts,
                                                       std::function<void()> onClosed = {});

} // namespace ostrel
