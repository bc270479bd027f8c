// A window holding every theme control, for screenshots and the theme-switch benchmark.
#pragma once

#include <QWidget>

namespace ostrel {
class VomoLoginTextInput;
class VomoSearchField;
class VomoThemeController;
} // namespace ostrel

namespace ostrel::test {

class VomoGallery : public QWidget {
public:
    explicit VomoGallery(VomoThemeController *theme, QWidget *parent = nullptr);

    VomoSearchField *searchField = nullptr;
    VomoLoginTextInput *loginInput = nullptr;
};

} // namespace ostrel::test
