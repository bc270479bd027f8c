// The library's root view inside the host's main window.
#pragma once

#include <QWidget>

class QLabel;

namespace ostrel {

class OstrelRootView : public QWidget {
    Q_OBJECT
public:
    explicit OstrelRootView(QWidget *parent = nullptr);

private:
    QLabel *_title;
    QLabel *_subtitle;
};

} // namespace ostrel
