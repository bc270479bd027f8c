// The two small popups that set the own presence: the standard-status list (anchored above its control)
// and the extended-status editor (centred), on a modal barrier that a click or Escape dismisses.
#pragma once

#include "data/local/status_tables.h"

#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QCheckBox;
class QLabel;

namespace ostrel {

// Editor width for a window size and horizontal safe-area inset.
[[nodiscard]] qreal vomoXStatusPopupWidth(const QSizeF &window, qreal horizontalInset);
[[nodiscard]] int vomoXStatusGridColumns(qreal width);

struct VomoXStatusGridMetrics {
    qreal cell = 0;
    qreal gap = 6;
    qreal iconSize = 0;
    qreal height = 0;
    qreal fullHeight = 0;
    int columns = 5;
    int rows = 0;
};
[[nodiscard]] VomoXStatusGridMetrics vomoXStatusGridMetrics(qreal width, qreal heightLimit);

// The anchored list's box for an anchor's top-left corner (x, y) in a window W × H: left clamped to
// 8..W-220, bottom 8 px above the anchor, 212 wide, at most y - 16 (at least 120) high.
struct AnchoredPopupPlacement {
    qreal left = 8;
    qreal bottomFromWindowBottom = 0;
    qreal width = 212;
    qreal maxHeight = 120;
};
[[nodiscard]] AnchoredPopupPlacement anchoredStatusPopupPlacement(QPointF anchorTopLeft, QSizeF window);

// The route that holds a popup over the window: barrier, Escape and click-outside dismissal.
class VomoStatusPopupRoute : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFadeMs = 200;
    void close();
    [[nodiscard]] QWidget *content() const { return _content; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend VomoStatusPopupRoute *showVomoAnchoredStatusPopup(QWidget *, const std::function<QWidget *(VomoStatusPopupRoute &)> &);
    friend VomoStatusPopupRoute *showVomoCenteredStatusPopup(const std::function<QWidget *(VomoStatusPopupRoute &)> &, QWidget *);
    VomoStatusPopupRoute(QWidget *window, qreal barrierOpacity);
    void place();

    QWidget *_content = nullptr;
    qreal _barrier;
    std::function<void()> _place;
};

using StatusPopupBuilder = std::function<QWidget *(VomoStatusPopupRoute &route)>;
// Nothing opens when the anchor is not laid out.
VomoStatusPopupRoute *showVomoAnchoredStatusPopup(QWidget *anchor, const StatusPopupBuilder &builder);
VomoStatusPopupRoute *showVomoCenteredStatusPopup(const StatusPopupBuilder &builder, QWidget *context);

// The standard list: eleven rows in table order, the current one selected.
class VomoStdStatusPopup : public QWidget {
    Q_OBJECT
public:
    VomoStdStatusPopup(std::optional<StandardStatus> current, std::function<void(const StandardStatus &)> onSelected,
                       std::function<void()> onClose, QWidget *parent = nullptr);
    [[nodiscard]] QList<QWidget *> rows() const { return _rows; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<QWidget *> _rows;
};

// The extended-status editor: icon preview and title, description, the icon grid, the birthday flag,
// Cancel / OK and "Reset X-status".
class VomoXStatusPopup : public QWidget {
    Q_OBJECT
public:
    using CommitFn = std::function<void(const std::optional<XStatusAsset> &, const QString &title, bool birthday,
                                        const QString &description)>;
    VomoXStatusPopup(std::optional<XStatusAsset> initialIcon, bool initialBirthday, QString initialTitle,
                     QString initialDescription, CommitFn onCommit, std::function<void()> onReset,
                     std::function<void()> onClose, qreal width, QWidget *parent = nullptr);

    void choose(const std::optional<XStatusAsset> &icon);
    void setBirthday(bool on);
    void commit();
    void reset();
    [[nodiscard]] QLineEdit *titleField() const { return _title; }
    [[nodiscard]] QLineEdit *descriptionField() const { return _desc; }
    [[nodiscard]] const std::optional<XStatusAsset> &active() const { return _active; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    std::optional<XStatusAsset> _active;
    bool _birthday;
    CommitFn _onCommit;
    std::function<void()> _onReset;
    std::function<void()> _onClose;
    QWidget *_titleBox;
    QLineEdit *_title;
    QLineEdit *_desc;
    QCheckBox *_birthdayBox;
    QLabel *_preview;
    QWidget *_grid;
};

} // namespace ostrel
