/*
 * Holds two smiley name tables and answers lookups by id and by name. The numbered set is turned
 * once into entries whose id is their table position, and smileyEntry and smileyByName both read
 * that table. The second set has no ids; its names are served as an ordered list and as a hash
 * set, both built from the same array so they agree. Each derived container is a function-local
 * static, built on first use and kept until the program ends, so the returned references stay
 * valid. The token pattern only finds candidates, and a caller still has to look the name up.
 */
#include "presentation/common/smiley_sets.h"

#include <QSet>

#include <array>

namespace ostrel {

namespace {

// The position is the id: "angel" is 0, "cray" is 10 and "scratch-head" is 48. Inserting or moving
// a name changes the meaning of the ids after it. The size comes from kSmileyEntryCount, so extra
// names do not compile, while missing ones would leave null pointers at the end.
constexpr std::array<const char *, kSmileyEntryCount> kNumberedNames{
    "angel", "smile", "sad", "wink", "tongue", "grinla", "biggrin", "blush", "shok", "kiss2",
    "cray", "secret", "aggressive", "fool", "beee", "mosking", "diablo", "music2", "air-kiss", "bad",
    "boredom", "stop", "kiss3", "give-rose", "good", "drinks", "heart", "bomb", "help", "new-russian",
    "wacko2", "ok", "mamba", "sorry", "clapping", "rofl", "pardon", "nea", "crazy", "unknw",
    "dance4", "yahoo", "preved", "bye", "yes3", "acute", "dash1", "mail1", "scratch-head"};

// Every name starts with "zol-", which no numbered name does, so a name belongs to at most one
// set. Names must stay within lower-case letters, digits and "-", or the token pattern could not
// match them. The stated size has to change together with the list.
constexpr std::array<const char *, 200> kZolNames{
    "zol-beer", "zol-clover", "zol-apple-no", "zol-school", "zol-flowers", "zol-walk", "zol-walk-pale",
    "zol-mail", "zol-clover-2", "zol-sad", "zol-star", "zol-meeting", "zol-music", "zol-boss", "zol-clover-3",
    "zol-sick", "zol-chat", "zol-help", "zol-seekmark", "zol-money", "zol-bell", "zol-badge", "zol-cart",
    "zol-home-star", "zol-cabbage", "zol-feet", "zol-party", "zol-factory", "zol-castle", "zol-ski",
    "zol-sleep", "zol-bulb", "zol-tools", "zol-folder", "zol-eat", "zol-heart", "zol-typewriter",
    "zol-star-smile", "zol-sprouts", "zol-id-card", "zol-eye", "zol-boy", "zol-apple-ok", "zol-flower",
    "zol-chicken", "zol-chat-2", "zol-star-clock", "zol-printer", "zol-game", "zol-friends", "zol-unsure",
    "zol-phone-ring", "zol-shy", "zol-vomo", "zol-vomo-2", "zol-star-silver", "zol-search", "zol-shop",
    "zol-lock", "zol-devil", "zol-balloon", "zol-sausage", "zol-hotdog", "zol-paint", "zol-blocked",
    "zol-star-pink", "zol-resume", "zol-student", "zol-question", "zol-burger", "zol-house-star", "zol-talk",
    "zol-city", "zol-gears", "zol-battery", "zol-coffee", "zol-mute", "zol-spy", "zol-cool", "zol-house",
    "zol-bloodshot", "zol-headphones", "zol-user", "zol-stop", "zol-worker", "zol-fever", "zol-na",
    "zol-star-hollow", "zol-heart-2", "zol-home", "zol-music-sad", "zol-music-happy", "zol-drawer",
    "zol-beer-2", "zol-na-green", "zol-sun", "zol-pager", "zol-flower-pink", "zol-clover-gold", "zol-camera",
    "zol-star-meh", "zol-away", "zol-phone", "zol-quote", "zol-sad-green", "zol-phone-sad", "zol-idea",
    "zol-note", "zol-star-plain", "zol-angel", "zol-edit", "zol-na-cal", "zol-devil-2", "zol-alert",
    "zol-eye-purple", "zol-run", "zol-flower-white", "zol-frog", "zol-sick-2", "zol-pencil", "zol-couple",
    "zol-clover-no", "zol-cool-blue", "zol-angry", "zol-folder-user", "zol-star-red", "zol-home-2",
    "zol-building", "zol-binoculars", "zol-check", "zol-temple", "zol-user-pink", "zol-flag", "zol-boy-2",
    "zol-hardhat", "zol-phone-2", "zol-clover-face", "zol-video", "zol-headset", "zol-cupid", "zol-joystick",
    "zol-seekmark-2", "zol-blocked-2", "zol-plaque", "zol-boy-green", "zol-shield", "zol-vomo-white",
    "zol-occupied", "zol-grad", "zol-boy-yellow", "zol-clover-shades", "zol-tv", "zol-typewriter-2",
    "zol-sleep-2", "zol-eating", "zol-laptop", "zol-info", "zol-calendar", "zol-star-no", "zol-books",
    "zol-question-2", "zol-phone-3", "zol-blocked-3", "zol-na-2", "zol-home-3", "zol-shades", "zol-cheese",
    "zol-phone-green", "zol-cake", "zol-coffee-2", "zol-badge-2", "zol-eye-2", "zol-smile", "zol-away-2",
    "zol-speaker", "zol-phone-black", "zol-board", "zol-building-red", "zol-sick-boy", "zol-duck",
    "zol-star-shades", "zol-shirt", "zol-phone-blue", "zol-repair", "zol-tongue", "zol-balloons",
    "zol-mail-open", "zol-duck-2", "zol-star-burger", "zol-pen", "zol-lightbulb", "zol-star-silver-2",
    "zol-tools-2", "zol-honey", "zol-nr", "zol-occupied-2", "zol-grad-2", "zol-box", "zol-star-happy",
    "zol-toilet"};

const std::array<SmileyEntry, kSmileyEntryCount> &numbered()
{
    // Initialising a local static is thread-safe in C++, and the table is const afterwards, so
    // later calls only read it.
    static const auto table = [] {
        std::array<SmileyEntry, kSmileyEntryCount> t;
        for (int i = 0; i < kSmileyEntryCount; ++i)
            t[i] = SmileyEntry{i, QString::fromLatin1(kNumberedNames[i])};
        return t;
    }();
    return table;
}

} // namespace

const QRegularExpression &kSmileyTokenRegex()
{
    // Capture 1 is the name without its colons, "heart" for ":heart:". The pattern is not anchored
    // and also matches inside other text: "12:30:45" yields "30".
    static const QRegularExpression re(QStringLiteral(":([a-z0-9-]+|\\d+):"));
    return re;
}

const SmileyEntry &smileyEntry(int id)
{
    // An id out of range is clamped instead of refused: -1 gives "angel" and 100 gives
    // "scratch-head". The returned entry's id can therefore differ from the one asked for.
    return numbered().at(static_cast<size_t>(qBound(0, id, kSmileyEntryCount - 1)));
}

std::optional<SmileyEntry> smileyByName(const QString &name)
{
    // A linear scan over 49 entries; the match is returned as a copy, so the caller may change it
    // freely.
    for (const auto &e : numbered()) {
        if (e.name == name)
            return e;
    }
    return std::nullopt;
}

const QStringList &zolSmileyNames()
{
    static const QStringList names = [] {
        QStringList l;
        for (const char *n : kZolNames)
            l << QString::fromLatin1(n);
        return l;
    }();
    return names;
}

bool isZolSmiley(const QString &name)
{
    // Membership is tested by hash, which spares a walk through 200 strings on each call.
    static const QSet<QString> names = [] {
        QSet<QString> s;
        for (const char *n : kZolNames)
            s.insert(QString::fromLatin1(n));
        return s;
    }();
    return names.contains(name);
}

} // namespace ostrel
