#include "presentation/desktop/mac_native_title_bar_height.h"

namespace ostrel {

void ObservableHeight::setValue(double value)
{
    if (value == _value)
        return;
    _value = value;
    Q_EMIT changed(value);
}

ObservableHeight &macNativeTitleBarHeight()
{
    static ObservableHeight height;
    return height;
}

} // namespace ostrel
