// The nudge sound: one shared audio-only player for the whole run; a new play restarts the sound.
#pragma once

#include <QString>

#include <functional>

namespace ostrel {

class VomoNudgeSound {
public:
    static inline const QString kAsset = QStringLiteral("asset:///assets/sounds/Glass.aiff");

    static void play();
    // The file an "asset:///" address names: beside the program, then in its share directory; empty when absent.
    [[nodiscard]] static QString resolveAsset(const QString &assetUrl);
    // Replaces the player (for hosts without audio); an empty hook restores it.
    static void setPlayHook(std::function<void()> hook);
};

} // namespace ostrel
