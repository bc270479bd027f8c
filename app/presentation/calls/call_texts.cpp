/*
 * Turns call state and call history entries into what the user sees: localized text, a colour and
 * a glyph name. One constant table holds each text in three languages under a string key, and the
 * label functions choose a key and look it up there. The live status line takes the current
 * localizations itself, while the history helpers are handed theirs, so a list can draw its rows
 * with one set. Nothing is cached or changed here, so the functions can be called in any order.
 */
#include "presentation/calls/call_texts.h"

#include "presentation/theme/vomo_colors.h"

#include <cmath>
#include <cstring>

namespace ostrel {

namespace {

// Rows are filled by position, so the order key, English, Russian, Ukrainian must stay the same
// here and in the table.
struct Row {
    const char *key;
    const char *en;
    const char *ru;
    const char *uk;
};

// Keys must be unique, because the lookup stops at the first match. Equal wording under two keys
// is intended: "endedNoAnswer" belongs to the call window and "noAnswer" to the history, so either
// can be reworded alone.
constexpr Row kRows[] = {
    {"reconnecting", "Reconnecting…", "Переподключение…", "Перепідключення…"},
    {"incoming", "Incoming call", "Входящий звонок", "Вхідний виклик"},
    {"calling", "Calling…", "Вызываем…", "Викликаємо…"},
    {"connecting", "Connecting…", "Соединяем…", "З'єднуємо…"},
    {"connected", "Call connected", "Звонок соединён", "Виклик з'єднано"},
    {"endedDeclined", "Call declined", "Звонок отклонён", "Виклик відхилено"},
    {"endedNoAnswer", "No answer", "Нет ответа", "Немає відповіді"},
    {"endedBusy", "Busy", "Занято", "Зайнято"},
    {"ended", "Call ended", "Звонок завершён", "Виклик завершено"},
    {"minimize", "Minimize", "Свернуть", "Згорнути"},
    {"expand", "Expand", "Развернуть", "Розгорнути"},
    {"quality", "Connection quality", "Качество связи", "Якість зв'язку"},
    {"compareKey", "Compare key", "Сверить ключ", "Звірити ключ"},
    {"e2e", "End-to-end encrypted", "Сквозное шифрование", "Наскрізне шифрування"},
    {"e2eUnconfirmed", "Not end-to-end encrypted", "Без сквозного шифрования", "Без наскрізного шифрування"},
    {"speakerOn", "Speaker", "Динамик", "Динамік"},
    {"speakerOff", "Earpiece", "Телефон", "Телефон"},
    {"mute", "Mute", "Выкл. микрофон", "Вимк. мікрофон"},
    {"unmute", "Unmute", "Вкл. микрофон", "Увімк. мікрофон"},
    {"video", "Video (soon)", "Видео (скоро)", "Відео (скоро)"},
    {"endCall", "End call", "Завершить", "Завершити"},
    {"decline", "Decline", "Отклонить", "Відхилити"},
    {"answer", "Answer", "Ответить", "Відповісти"},
    {"recentCalls", "Recent calls", "Последние звонки", "Останні виклики"},
    {"outgoing", "Outgoing", "Исходящий", "Вихідний"},
    {"incomingDone", "Incoming", "Входящий", "Вхідний"},
    {"missed", "Missed", "Пропущенный", "Пропущений"},
    {"declined", "Declined", "Отклонён", "Відхилено"},
    {"canceled", "Canceled", "Отменён", "Скасовано"},
    {"noAnswer", "No answer", "Нет ответа", "Немає відповіді"},
    {"busy", "Busy", "Занято", "Зайнято"},
    {"close", "Close", "Закрыть", "Закрити"},
    {"selectItem", "Select an item to open", "Выберите элемент", "Оберіть елемент, щоб відкрити"},
    {"callBack", "Call back", "Перезвонить", "Передзвонити"},
    {"message", "Message", "Сообщение", "Повідомлення"},
    {"endedNoMicrophone", "No microphone found", "Микрофон не найден", "Мікрофон не знайдено"},
    {"endedNoSpeaker", "No speaker found", "Динамик не найден", "Динамік не знайдено"},
    {"noAudio", "No sound in the call", "Нет звука в звонке", "Немає звуку у виклику"},
    {"missedCall", "Missed call", "Пропущенный звонок", "Пропущений виклик"},
};

} // namespace

// Scans the table from the top, comparing key contents and not pointers, so the key must be a
// valid, non-null C string.
QString CallTexts::text(const AppLocalizations &l10n, const char *key)
{
    for (const Row &row : kRows) {
        if (std::strcmp(row.key, key) != 0)
            continue;
        switch (l10n.language()) {
        case AppLanguage::Ru:
            return QString::fromUtf8(row.ru);
        case AppLanguage::Uk:
            return QString::fromUtf8(row.uk);
        // English leaves the switch and shares the return below with any language value that has
        // no case of its own.
        case AppLanguage::En:
            break;
        }
        return QString::fromUtf8(row.en);
    }
    // An unknown key comes back as its own text, so a mistyped key shows up on screen instead of
    // leaving a blank.
    return QString::fromLatin1(key);
}

QString CallTexts::text(const char *key)
{
    return text(AppLocalizations::of(), key);
}

// Works as two switches: the first returns for every live status, and only an ended call falls
// through to the second, which words the end reason.
QString callStatusText(const CallState &state)
{
    // Tested before the status, so an active call that is reconnecting shows this text in place of
    // its running time.
    if (state.reconnecting)
        return CallTexts::text("reconnecting");
    switch (state.status) {
    case CallStatus::ringing:
        return CallTexts::text(state.direction == CallDirection::incoming ? "incoming" : "calling");
    case CallStatus::connecting:
        return CallTexts::text("connecting");
    case CallStatus::active:
        // Missing sound replaces the timer, since both share the one status line.
        return state.noAudio ? CallTexts::text("noAudio") : formatCallTime(state.elapsed);
    case CallStatus::ended:
        break;
    }
    // An ended call without a reason is read as a plain end and reaches the default, which also
    // takes any reason not listed here.
    switch (state.endReason.value_or(CallEndReason::ended)) {
    case CallEndReason::declined:
        return CallTexts::text("endedDeclined");
    case CallEndReason::noAnswer:
        return CallTexts::text("endedNoAnswer");
    case CallEndReason::busy:
        return CallTexts::text("endedBusy");
    case CallEndReason::noMicrophone:
        return CallTexts::text("endedNoMicrophone");
    case CallEndReason::noSpeaker:
        return CallTexts::text("endedNoSpeaker");
    default:
        return CallTexts::text("ended");
    }
}

// Converts to local time before formatting: an entry stored as 21:30 UTC reads "00:30" on a
// machine at UTC+3.
QString callLogTime(const CallLogEntry &entry)
{
    return entry.time.toLocalTime().toString(QStringLiteral("HH:mm"));
}

// Completed and canceled are the outcomes left out. The colour choice below relies on this, so
// adding an outcome here also turns its entries to the danger colour.
bool callOutcomeFailed(CallOutcome outcome)
{
    return outcome == CallOutcome::missed || outcome == CallOutcome::declined || outcome == CallOutcome::noAnswer
        || outcome == CallOutcome::busy;
}

QString callOutcomeLabel(const AppLocalizations &l10n, const CallLogEntry &entry)
{
    switch (entry.outcome) {
    case CallOutcome::completed:
        // Direction matters only for completed calls. "incomingDone" is used because "incoming" is
        // the status text of a call that is still ringing.
        return CallTexts::text(l10n, entry.direction == CallDirection::outgoing ? "outgoing" : "incomingDone");
    case CallOutcome::missed:
        return CallTexts::text(l10n, "missed");
    case CallOutcome::declined:
        return CallTexts::text(l10n, "declined");
    case CallOutcome::canceled:
        return CallTexts::text(l10n, "canceled");
    case CallOutcome::noAnswer:
        return CallTexts::text(l10n, "noAnswer");
    case CallOutcome::busy:
        return CallTexts::text(l10n, "busy");
    }
    // Reached only by a value outside the listed outcomes; the switch has no default, so compilers
    // can warn when a new outcome lacks a label.
    return {};
}

QString callOutcomeSubtitle(const AppLocalizations &l10n, const CallLogEntry &entry)
{
    QString label = callOutcomeLabel(l10n, entry);
    // A duration of 0, as for a call that never connected, leaves the bare label; from 1 second on
    // the time is appended.
    if (entry.durationSeconds >= 1)
        label += QStringLiteral(" · ") + formatCallTime(entry.durationSeconds);
    return label;
}

QColor callOutcomeColor(const VomoColors &colors, const CallLogEntry &entry)
{
    // Failure is checked before direction, so a missed incoming call gets the danger colour and
    // not the incoming one. What passes both checks is an outgoing call that was completed or
    // canceled.
    if (callOutcomeFailed(entry.outcome))
        return colors.danger;
    if (entry.direction == CallDirection::incoming)
        return colors.secondary;
    // The dark set's deep accent is the background colour itself; the icon would vanish.
    const qreal contrast = std::abs(colors.accentDeep.lightnessF() - colors.surface.lightnessF());
    // Compares lightness only, on a scale of 0 to 1. With a deep accent at 0.12 on a surface at
    // 0.10 the gap is 0.02, so the plain accent is used; at 0.35 on 0.95 the gap is 0.60 and the
    // deep accent stays.
    return contrast < 0.15 ? colors.accent : colors.accentDeep;
}

QString callOutcomeGlyph(const CallLogEntry &entry)
{
    switch (entry.outcome) {
    case CallOutcome::completed:
        return entry.direction == CallDirection::outgoing ? QStringLiteral("call-out") : QStringLiteral("call-in");
    case CallOutcome::missed:
    case CallOutcome::noAnswer:
        return QStringLiteral("call-missed");
    // Declined, canceled and busy share this glyph, as would any outcome added later without its
    // own case.
    default:
        return QStringLiteral("call-end");
    }
}

} // namespace ostrel
