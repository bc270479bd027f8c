// The hover hint that carries a status text, and the inline extended-status icons of a contact.
#pragma once

#include "data/local/status_tables.h"

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QTimer;

namespace ostrel {

class AppLocalizations;

// What the inline extended-status label shows: its icons, title, hover text and detail.
struct XStatusInlineSpec {
    bool empty = true;            // nothing to show (no status, no birthday)
    QStringList iconPaths;        // asset paths, status icon first, then the birthday balloon
    QString title;
    QString hoverText;
    std::optional<QString> detail;
};

[[nodiscard]] XStatusInlineSpec xStatusInlineSpec(const std::optional<XStatusAsset> &asset, bool birthday,
                                                  const std::optional<QString> &caption,
                                                  const std::optional<QString> &description,
                                                  const AppLocalizations &texts);

inline const QString kBirthdayBalloonAsset = QStringLiteral("assets/statuses/xstatuses/brth_bl.png");

// Holds one child and shows the message as a tooltip after the pointer rests on it for 350 ms.
class VomoStatusHint : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRestMs = 350;

    VomoStatusHint(QString message, QString title, std::optional<QString> detail, QWidget *child,
                   QWidget *parent = nullptr);

    [[nodiscard]] const QString &message() const { return _message; }
    [[nodiscard]] const QString &title() const { return _title; }
    [[nodiscard]] const std::optional<QString> &detail() const { return _detail; }

protected:
    bool event(QEvent *event) override;

private:
    QString _message;
    QString _title;
    std::optional<QString> _detail;
    QTimer *_rest;
    QPoint _lastPos;
};

// Where the hint card goes for a child box at (x, y) of height hgt on a screen W × H with bottom inset B:
// 240 px wide, below the child when there is room for it, else above it.
[[nodiscard]] QRect statusHintCardRect(const QRect &childBox, const QSize &screen, int bottomInset, int cardHeight);

// Shows the hint card beside the child (closed by a click outside). Nothing when the child is not laid out.
void showVomoStatusHint(QWidget *child, const std::optional<QString> &detail, const QString &mainText);

// The icons of an extended status in a hint; an empty zero-size widget when there is nothing to show.
[[nodiscard]] QWidget *vomoXStatusInline(const std::optional<XStatusAsset> &asset, bool birthday,
                                         const std::optional<QString> &caption, QWidget *parent,
                                         const std::optional<QString> &description);

} // namespace ostrel
