// Keeps a painted widget in step with the theme of its place in the widget tree: finds the controller
// that serves the widget (again when it is shown or re-parented) and repaints it on every token change.
#pragma once

#include "presentation/theme/vomo_theme_controller.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace ostrel {

class VomoThemeLink : public QObject {
    Q_OBJECT
public:
    // onChange runs after the widget is scheduled for repaint (for widgets that also restyle children); it
    // is not run from the constructor, so the owner styles itself once after making the link.
    // With repaint false the widget is not repainted by the link; onChange decides.
    explicit VomoThemeLink(QWidget *widget, std::function<void()> onChange = {}, bool repaint = true);

    [[nodiscard]] VomoThemeController *controller() const;
    [[nodiscard]] const VomoColors &colors() const { return *controller()->vomo(); }
    [[nodiscard]] bool dark() const { return controller()->isDark(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _bind(bool notify);

    QWidget *_widget;
    std::function<void()> _onChange;
    bool _repaint;
    QPointer<VomoThemeController> _controller;
    QMetaObject::Connection _connection;
};

} // namespace ostrel
