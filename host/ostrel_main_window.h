// The host's main window: closing it only hides it; Ctrl+Q quits.
#pragma once

#include <QMainWindow>

namespace ostrel::host {

class OstrelMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit OstrelMainWindow(QWidget *parent = nullptr);

protected:
    void closeEvent(QCloseEvent *event) override;
};

} // namespace ostrel::host
