#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace ostrel {

// The saved main-window frame: left, top, width, height and whether it was maximised.
struct WindowGeometryData {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool maximized = false;
    // Device pixels per logical unit on the display the frame was saved on; 0 when unknown (files written
    // before it was kept), in which case the frame is taken as it is.
    double scale = 0;

    // {"x", "y", "w", "h", "maximized"} in that order, the numbers as floating point, then "scale" when known.
    [[nodiscard]] nlohmann::ordered_json toJson() const;
    // None unless x, y, w and h are numbers and w and h are positive.
    [[nodiscard]] static std::optional<WindowGeometryData> fromJson(const nlohmann::ordered_json &json);

    friend bool operator==(const WindowGeometryData &, const WindowGeometryData &) = default;
};

} // namespace ostrel
