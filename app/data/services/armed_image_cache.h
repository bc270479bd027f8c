// The image URLs that have been shown once ("armed"), kept across runs in "armed_images_v1.txt" in the data
// root: one URL per line, oldest first. Armed images load at once instead of waiting to come near the screen.
#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

namespace ostrel {

class VomoArmedImageCache {
public:
    static constexpr int kCapacity = 6000;
    static constexpr auto kFileName = "armed_images_v1.txt";
    static constexpr std::chrono::milliseconds kSaveDelay{800};

    // Reads the file in `dataRoot` (first call only); every non-empty line is added verbatim. Failures
    // leave the set empty.
    static void load(const QString &dataRoot);
    // Adds an absent URL (the oldest goes when the set is full) and schedules a save; a present one keeps
    // its place.
    static void add(const QString &url);
    [[nodiscard]] static bool contains(const QString &url);
    // Oldest first.
    [[nodiscard]] static QStringList urls();
    [[nodiscard]] static bool savePending();

    // Forgets the set, the file and the loaded flag, as a new process would start.
    static void _reset();

private:
    static void _scheduleSave();
    static void _save();
};

} // namespace ostrel
