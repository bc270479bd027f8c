// The main window: closing it only hides it (the program keeps its connection); Ctrl+Q quits.
// Showing it is refused while the focus tracker keeps the window back after a reply from a notification.
#pragma once

#include <QMainWindow>

namespace ostrel::host {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    void setVisible(bool visible) override;
    // The colour shown where the library's content does not cover the window; the library's own widgets keep
    // their palette.
    void setBackgroundColor(const QColor &color);
    QColor backgroundColor() const { return _background; }

Q_SIGNALS:
    void hidden();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QColor _background;
};

} // namespace ostrel::host
