// The shell's inlined texts: each use site gives its English, Russian and Ukrainian text, and the active
// language picks one.
#pragma once

#include <QString>

namespace ostrel {

struct ShellText {
    const char *utf8 = "";
};

[[nodiscard]] QString pickText(ShellText en, ShellText ru, ShellText uk);
[[nodiscard]] inline QString pickText(const char *en, const char *ru, const char *uk)
{
    return pickText(ShellText{en}, ShellText{ru}, ShellText{uk});
}

} // namespace ostrel
