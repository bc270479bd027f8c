// The modal routes open over a window, newest on top. Each has a barrier that closes it with no result; the
// shell's Escape pops only the top one and goes no further.
#pragma once

#include "presentation/widgets/vomo_dialog.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace ostrel {

class VomoModalStack {
public:
    // Registers a modal shown by other means; dismiss closes it with no result. It leaves the stack when
    // the widget is destroyed or hidden.
    static void push(QWidget *modal, std::function<void()> dismiss);
    // Opens a dialog route over the window of position and registers it.
    static VomoDialogRoute *open(QWidget *position, const VomoDialogBuilder &builder);

    // Whether a modal is open over the window of widget.
    [[nodiscard]] static bool canPop(const QWidget *widget);
    // Dismisses the top modal over that window; false when there is none.
    static bool popTop(const QWidget *widget);
    [[nodiscard]] static int depth(const QWidget *widget);

private:
    struct Entry {
        QPointer<QWidget> modal;
        std::function<void()> dismiss;
    };
    [[nodiscard]] static QList<Entry> openOver(const QWidget *widget);
};

} // namespace ostrel
