/*
 * Maps status ids, show values and free-text captions to icons and captions, using tables that are
 * built on first use and constant afterwards. Standard and extended statuses have separate tables,
 * and for both kinds the multilingual captions are kept apart from the asset rows and joined to
 * them by id. Free text is trimmed and lower-cased, matched against the caption rows, and the id
 * of the matching row is then looked up among the assets. An id must therefore be spelled the same
 * in the caption and asset tables.
 */
#include "data/local/status_tables.h"

#include <utility>

namespace ostrel {

namespace {

struct CaptionRow {
    QString id;
    QStringList captions;
};

// An id listed here needs a row in standardStatuses() too: resolveStandardStatus() carries the id
// over to that table, and falls back to the show value when it finds nothing there.
const std::vector<CaptionRow> &standardCaptions()
{
    static const std::vector<CaptionRow> rows = {
        {"online", {"Online", "В сети", "В мережі"}},
        {"free", {"Available", "Свободен", "Вільний"}},
        {"away", {"Away", "Отошёл", "Відійшов"}},
        {"dnd", {"Do not disturb", "Не беспокоить", "Не турбувати"}},
        {"na", {"Not available", "Не в сети", "Не в мережі"}},
        {"occupied", {"Busy", "Занят", "Зайнятий"}},
        {"lunch", {"Out to lunch", "Обедаю", "Обід"}},
        {"work", {"At work", "На работе", "На роботі"}},
        {"home", {"At home", "Дома", "Вдома"}},
        {"evil", {"Evil", "Злой", "Злий"}},
        {"depression", {"Depressed", "Депрессия", "Депресія"}},
    };
    return rows;
}

// Rows may differ in length, since captionMatches() walks whatever captions a row holds. Some
// texts also stand in the standard table: "Злой" is evil there and status_019 here, "Отошёл" is
// away there and status_047 here. xStatusAssetByText() lets the standard meaning win.
const std::vector<CaptionRow> &xStatusCaptions()
{
    static const std::vector<CaptionRow> rows = {
        {"status_014", {"Sleeping", "Сплю"}},
        {"status_015", {"Business", "Бизнес", "Бізнес"}},
        {"status_016", {"Shopping", "Покупки"}},
        {"status_017", {"Typing", "Печатаю", "Друкую"}},
        {"status_018", {"Question", "Вопрос", "Питання"}},
        {"status_019", {"Angry", "Злой", "Злий"}},
        {"status_020", {"Hot dog", "Хот-дог"}},
        {"status_021", {"Movie", "Кино", "Кіно"}},
        {"status_022", {"Sick", "Болею", "Хворію"}},
        {"status_023", {"Snacks", "Перекус"}},
        {"status_024", {"VOMO", "VOMO"}},
        {"status_025", {"Rubber duck", "Уточка", "Качечка"}},
        {"status_026", {"TV", "ТВ", "ТБ"}},
        {"status_027", {"Silly", "Шутник", "Жартівник"}},
        {"status_028", {"Nap time", "Дремлю", "Дрімаю"}},
        {"status_029", {"On mobile", "С телефона", "З телефону"}},
        {"status_030", {"In love", "Любовь", "Кохання"}},
        {"status_031", {"Yawning", "Зеваю", "Позіхаю"}},
        {"status_032", {"With friends", "С друзьями", "З друзями"}},
        {"status_033", {"On the phone", "На телефоне", "На телефоні"}},
        {"status_034", {"Surfing", "Сёрфинг", "Серфінг"}},
        {"status_035", {"Walkie-talkie", "Рация", "Рація"}},
        {"status_036", {"Quelvo", "Quelvo"}},
        {"status_037", {"Party", "Вечеринка", "Вечірка"}},
        {"status_038", {"Coffee", "Кофе", "Кава"}},
        {"status_039", {"Gaming", "Играю", "Граю"}},
        {"status_040", {"Email", "Почта", "Пошта"}},
        {"status_041", {"ZZZ", "ZZZ"}},
        {"status_042", {"Done", "Готово"}},
        {"status_043", {"Beer", "Пиво"}},
        {"status_044", {"Headphones", "В наушниках", "У навушниках"}},
        {"status_045", {"Studying", "Учусь", "Вчуся"}},
        {"status_046", {"Construction", "Стройка", "Будівництво"}},
        {"status_047", {"BRB", "Отошёл", "Зараз повернусь"}},
    };
    return rows;
}

// Trimmed, lower-cased text against a lower-cased caption.
bool captionMatches(const QString &normalized, const QStringList &captions)
{
    // Only a whole caption counts: "busy" matches "Busy", but "busy now" does not.
    for (const QString &c : captions) {
        if (c.toLower() == normalized)
            return true;
    }
    return false;
}

} // namespace

const std::vector<StandardStatus> &standardStatuses()
{
    // Row order matters, because several rows share a show value and a lookup by show takes the
    // first. So "xa" gives na rather than lunch or work, "chat" gives free rather than home, and
    // "dnd" gives dnd rather than occupied or evil. The online row has to stay first, as
    // resolveStandardStatus() uses the front row as its last resort.
    static const std::vector<StandardStatus> rows = {
        {"online", "Online", "status_online.png", "online"},
        {"free", "Available", "status_free.png", "chat"},
        {"away", "Away", "status_away.png", "away"},
        {"dnd", "Do not disturb", "status_dnd.png", "dnd"},
        {"na", "Not available", "status_na.png", "xa"},
        {"occupied", "Busy", "status_occupied.png", "dnd"},
        {"lunch", "Out to lunch", "status_lunch.png", "xa"},
        {"work", "At work", "status_work.png", "xa"},
        {"home", "At home", "status_home.png", "chat"},
        {"evil", "Evil", "status_evil.png", "dnd"},
        {"depression", "Depressed", "status_depression.png", "away"},
    };
    return rows;
}

const std::vector<XStatusAsset> &xStatusAssets()
{
    // The lambda runs once, on the first call. Icon names are derived from the ids, so
    // "status_038" gets "status_038.png" and a new row needs an image named after its id.
    static const std::vector<XStatusAsset> rows = [] {
        const std::vector<std::pair<const char *, const char *>> table = {
            {"status_014", "Sleeping"},   {"status_015", "Business"},      {"status_016", "Shopping"},
            {"status_017", "Typing"},     {"status_018", "Question"},      {"status_019", "Angry"},
            {"status_020", "Hot dog"},    {"status_021", "Movie"},         {"status_022", "Sick"},
            {"status_023", "Snacks"},     {"status_024", "VOMO"},          {"status_025", "Rubber duck"},
            {"status_026", "TV"},         {"status_027", "Silly"},         {"status_028", "Nap time"},
            {"status_029", "On mobile"},  {"status_030", "In love"},       {"status_031", "Yawning"},
            {"status_032", "With friends"}, {"status_033", "On the phone"}, {"status_034", "Surfing"},
            {"status_035", "Walkie-talkie"}, {"status_036", "Quelvo"},     {"status_037", "Party"},
            {"status_038", "Coffee"},     {"status_039", "Gaming"},        {"status_040", "Email"},
            {"status_041", "ZZZ"},        {"status_042", "Done"},          {"status_043", "Beer"},
            {"status_044", "Headphones"}, {"status_045", "Studying"},      {"status_046", "Construction"},
            {"status_047", "BRB"},
        };
        std::vector<XStatusAsset> out;
        for (const auto &[id, caption] : table) {
            const QString sid = QString::fromLatin1(id);
            out.push_back({sid, sid + QStringLiteral(".png"), QString::fromUtf8(caption)});
        }
        return out;
    }();
    return rows;
}

std::optional<StandardStatus> standardStatusById(const std::optional<QString> &value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    // Ids and show values are tested in the same pass. This works because no id equals the show
    // value of an earlier row: "home" reaches its own row, while "chat" stops at free. Keep that
    // true when adding or moving rows.
    for (const StandardStatus &s : standardStatuses()) {
        if (s.id == *value || s.xmppShow == *value)
            return s;
    }
    return std::nullopt;
}

QString standardIconById(const QString &value)
{
    if (const auto s = standardStatusById(value))
        return s->assetPath();
    return QStringLiteral("assets/statuses/standard/status_online.png");
}

// Unlike standardIconById(), this knows "offline", which has no row in the table, and gives
// "invisible" the same icon. It compares fixed words and does not consult show values, so "xa"
// ends at the online icon.
QString standardStatusIcon(const QString &value)
{
    static const QStringList sameWord = {"na", "occupied", "lunch", "work", "home", "evil", "depression"};
    QString name = QStringLiteral("online");
    if (value == QLatin1String("away") || value == QLatin1String("dnd"))
        name = value;
    else if (value == QLatin1String("offline") || value == QLatin1String("invisible"))
        name = QStringLiteral("offline");
    else if (sameWord.contains(value))
        name = value;
    return QStringLiteral("assets/statuses/standard/status_") + name + QStringLiteral(".png");
}

std::optional<QString> _stdIdForCaption(const QString &text)
{
    const QString normalized = text.trimmed().toLower();
    // An absent caption arrives here as an empty string from resolveStandardStatus(), so empty or
    // blank text means no match.
    if (normalized.isEmpty())
        return std::nullopt;
    for (const CaptionRow &row : standardCaptions()) {
        if (captionMatches(normalized, row.captions))
            return row.id;
    }
    return std::nullopt;
}

StandardStatus resolveStandardStatus(const std::optional<QString> &show, const std::optional<QString> &caption)
{
    // The caption goes first because it can be more precise than the show value: show "xa" with
    // caption "Обедаю" gives lunch, while "xa" alone gives na.
    if (const auto id = _stdIdForCaption(caption.value_or(QString()))) {
        if (const auto s = standardStatusById(*id))
            return *s;
    }
    // An absent show value counts as "online", matching a presence without a show element. An
    // empty or unknown one finds no row and ends at the front row below, which is online as well.
    if (const auto s = standardStatusById(show.value_or(QStringLiteral("online"))))
        return *s;
    return standardStatuses().front();
}

std::optional<XStatusAsset> xStatusAssetById(const std::optional<QString> &id)
{
    if (!id || id->isEmpty())
        return std::nullopt;
    for (const XStatusAsset &a : xStatusAssets()) {
        if (a.id == *id)
            return a;
    }
    return std::nullopt;
}

std::optional<XStatusAsset> xStatusAssetByText(const std::optional<QString> &text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    // A text that names a standard status is refused here, so that "Злой" is not also shown as the
    // extended status_019.
    if (_stdIdForCaption(*text))
        return std::nullopt;
    // Blank text passes the checks above but becomes empty here, and no caption is empty, so the
    // loop finds nothing.
    const QString normalized = text->trimmed().toLower();
    for (const CaptionRow &row : xStatusCaptions()) {
        if (captionMatches(normalized, row.captions))
            return xStatusAssetById(row.id);
    }
    return std::nullopt;
}

std::optional<XStatusAsset> resolveXStatusAsset(const std::optional<QString> &caption,
                                                const std::optional<QString> &id)
{
    // A known id decides alone, even if the caption says otherwise: "status_038" with "Beer" gives
    // the Coffee asset. The caption is used only when the id is absent, empty or not in the table.
    if (auto byId = xStatusAssetById(id))
        return byId;
    return xStatusAssetByText(caption);
}

bool xStatusCaptionIsStock(const QString &caption, const std::optional<QString> &id)
{
    const QString normalized = caption.trimmed().toLower();
    if (!id || normalized.isEmpty())
        return false;
    // Only the row of the given id is compared, so "Sleeping" is stock for status_014 but not for
    // status_015. The standard table is not consulted, hence "Злой" is stock for status_019. An
    // unknown id gives false.
    for (const CaptionRow &row : xStatusCaptions()) {
        if (row.id == *id)
            return captionMatches(normalized, row.captions);
    }
    return false;
}

QString xStatusHoverText(const std::optional<QString> &stockLabel, bool birthday, const QString &birthdayLabel,
                         const std::optional<QString> &title, const std::optional<QString> &description,
                         const QString &fallbackLabel)
{
    // Title and description take precedence over any label. Blank ones are left out, so the dash
    // appears only between two real texts: " Tea " and "with lemon" give "Tea — with lemon", while
    // a title alone stands without a dash.
    QStringList parts;
    if (title && !title->trimmed().isEmpty())
        parts.append(title->trimmed());
    if (description && !description->trimmed().isEmpty())
        parts.append(description->trimmed());
    if (!parts.isEmpty())
        return parts.join(QStringLiteral(" \u2014 "));
    if (stockLabel && !stockLabel->isEmpty())
        return *stockLabel;
    // The birthday label is reached only without own text and without a stock label.
    return birthday ? birthdayLabel : fallbackLabel;
}

} // namespace ostrel
