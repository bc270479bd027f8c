#pragma once

#include <QString>

class QWidget;

namespace ostrel::test {

// Grabs the widget to a PNG under <build>/screens and returns the file path (empty on failure).
QString saveScreenshot(QWidget *widget, const QString &name);

} // namespace ostrel::test
