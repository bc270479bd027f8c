#pragma once

#include <QString>

class QWidget;

namespace ostrel::test {

// Grabs the widget, saves it as <build>/screens/<name>[_<OSTREL_SCREENS_SUFFIX>].png and checks it against
// <referenceDir>/<name>.png: same size, and at most 0.4 % of pixels with a channel off by more than 24
// (anti-aliasing and hinting noise stay well below both). With OSTREL_UPDATE_REFERENCES set the reference is
// written instead.
void checkReferenceShot(QWidget *widget, const QString &name, const QString &referenceDir);

} // namespace ostrel::test
