/*
 * Converts the saved window frame to a JSON object and back. Reading is strict about position and
 * size but lenient about the other keys.
 */
#include "data/local/window_geometry_data.h"

#include <cmath>

namespace ostrel {

nlohmann::ordered_json WindowGeometryData::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["x"] = x;
    json["y"] = y;
    json["w"] = w;
    json["h"] = h;
    json["maximized"] = maximized;
    if (scale > 0)
        json["scale"] = scale;
    return json;
}

std::optional<WindowGeometryData> WindowGeometryData::fromJson(const nlohmann::ordered_json &json)
{
    if (!json.is_object())
        return std::nullopt;
    const auto number = [&json](const char *key) -> std::optional<double> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_number())
            return std::nullopt;
        return it->get<double>();
    };
    const auto x = number("x");
    const auto y = number("y");
    const auto w = number("w");
    const auto h = number("h");
    // Written as !(w > 0) rather than w <= 0 so that a NaN size is refused too.
    if (!x || !y || !w || !h || !(*w > 0) || !(*h > 0))
        return std::nullopt;
    const auto maximized = json.find("maximized");
    const auto scale = number("scale");
    // A missing or non-boolean maximized reads as false. A missing, infinite or non-positive scale
    // becomes 0, which toJson leaves out, so an unknown scale stays unknown when saved again.
    return WindowGeometryData{*x, *y, *w, *h,
                              maximized != json.end() && maximized->is_boolean() && maximized->get<bool>(),
                              scale && std::isfinite(*scale) && *scale > 0 ? *scale : 0};
}

} // namespace ostrel
