/*
 * Picks one of three UTF-8 literals by the application's current language, and derives a
 * conversation's title and initial from the chat state. The language is read on each paneText call
 * and no result is kept, so a string the caller stores stays in its old language until it is asked
 * for again. The title is looked for in a fixed order (own address, roster entry, local part), and
 * an empty title still yields a usable initial.
 */
#include "presentation/chat_pane/chat_pane_texts.h"

#include "data/local/address_functions.h"
#include "l10n/app_localizations.h"

namespace ostrel {

QString paneText(const char *en, const char *ru, const char *uk)
{
    switch (AppLocalizations::of().language()) {
    case AppLanguage::Uk:
        return QString::fromUtf8(uk);
    case AppLanguage::Ru:
        return QString::fromUtf8(ru);
    case AppLanguage::En:
        // English leaves the switch for the return at the end, which also covers a value that
        // matches no case.
        break;
    }
    return QString::fromUtf8(en);
}

namespace ChatPaneTexts {
QString savedMessages() { return paneText("Saved messages", "Избранное", "Збережене"); }
QString closeChat() { return paneText("Close chat", "Закрыть чат", "Закрити чат"); }
QString nudge() { return paneText("Nudge", "Толкнуть", "Підштовхнути"); }
QString members() { return paneText("Members", "Участники", "Учасники"); }
QString search() { return paneText("Search", "Поиск", "Пошук"); }
QString call() { return paneText("Call", "Позвонить", "Зателефонувати"); }
QString more() { return paneText("More", "Ещё", "Ще"); }
// The leading space belongs to the text, so a count can be joined directly in front: "12" gives
// "12 msgs".
QString msgsSuffix() { return paneText(" msgs", " сообщ.", " повід."); }
QString someoneTyping() { return QStringLiteral("Someone is typing"); }
QString searchHint() { return paneText("Search messages", "Поиск по сообщениям", "Пошук у повідомленнях"); }
QString noMessages() { return paneText("No messages", "Нет сообщений", "Немає повідомлень"); }
QString youLabel() { return paneText("You: ", "Вы: ", "Ви: "); }
QString noMessagesYet() { return paneText("No messages yet", "Сообщений пока нет", "Повідомлень поки немає"); }
QString newDeviceHistory()
{
    return paneText("History on a new device only covers what it received after it was linked.",
                    "История на новом устройстве охватывает только то, что оно получило после привязки.",
                    "Історія на новому пристрої охоплює лише те, що воно отримало після прив'язки.");
}
QString copied() { return paneText("Copied to clipboard", "Скопировано в буфер обмена", "Скопійовано в буфер обміну"); }
QString callMenu() { return paneText("Call", "Позвонить", "Зателефонувати"); }
QString verifyKey() { return paneText("Verify key", "Проверить ключ", "Перевірити ключ"); }
QString deleteChat() { return paneText("Delete chat", "Удалить чат", "Видалити чат"); }
QString deleteChatConfirm() { return paneText("Click again to delete", "Нажмите ещё раз", "Натисніть ще раз"); }
QString peerHasNoDevice(const QString &title)
{
    // The single arg() call fills both places, because QString::arg replaces each occurrence of
    // the lowest-numbered marker. A translation may therefore move or repeat %1.
    return paneText("%1 has no device that can read messages from Ostrel yet. Your messages wait and go out "
                    "encrypted once %1 updates Ostrel.",
                    "У %1 пока нет устройства, которое может читать сообщения из Ostrel. Ваши сообщения ждут и "
                    "уйдут зашифрованными, когда %1 обновит Ostrel.",
                    "У %1 поки немає пристрою, що може читати повідомлення з Ostrel. Ваші повідомлення чекають і "
                    "підуть зашифрованими, коли %1 оновить Ostrel.")
        .arg(title);
}
} // namespace ChatPaneTexts

SessionRef paneSessionFor(const ChatState &state, const QString &jid)
{
    for (const auto &s : state.sessions) {
        // Null entries are skipped and the first match wins. The comparison is exact, so the
        // address must be in the same form as remoteJid.
        if (s && s->remoteJid == jid)
            return s;
    }
    return {};
}

QString paneDisplayNameFor(const ChatState &state, const std::optional<QString> &jid)
{
    if (!jid)
        return {};
    // Tested before the roster, so an entry for the own address can't replace this title.
    if (state.ownJid && *state.ownJid == *jid)
        return QStringLiteral("Saved messages");
    if (const auto s = paneSessionFor(state, *jid))
        return displayLabel(s->displayName, s->remoteJid);
    return localpart(*jid);
}

QString paneInitialOf(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("?");
    // Upper-casing works on a string, not on a single character, so the result may be longer than
    // one: "ß" becomes "SS".
    return QString(text.at(0)).toUpper();
}

} // namespace ostrel
