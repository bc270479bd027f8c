// The window's overlay: full-window layers above the routes (the command palette, cards, drawers), kept in
// insertion order above everything else in the window and resized with it.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace ostrel {

class VomoOverlayHost : public QObject {
    Q_OBJECT
public:
    // The host of the window that holds widget, made on first use; none without a widget.
    static VomoOverlayHost *of(QWidget *widget);

    // Puts the entry over the whole window, above every earlier entry, and shows it.
    void insert(QWidget *entry);
    // Takes the entry out and deletes it later; an entry that is not here changes nothing.
    void remove(QWidget *entry);
    [[nodiscard]] QList<QWidget *> entries() const;
    [[nodiscard]] QWidget *window() const { return _window; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit VomoOverlayHost(QWidget *window);
    void _relayout();

    QPointer<QWidget> _window;
    QList<QPointer<QWidget>> _entries;
};

} // namespace ostrel
