// The command palette's catalog: pure functions that turn the shell's data and the typed query into titled
// groups of items. Nothing here keeps state or talks to a service.
#pragma once

#include "data/local/chat_session.h"
#include "presentation/shell/shell_controller.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ostrel {

enum class CmdkMode { all, contacts, rooms, commands };
enum class CmdkKind { conversation, room, contact, view, action };
enum class CmdkGlyph {
    avatar, hash, messageCircle, settings, users, mail, calendar, bell, bot, search, messageSquare, link,
    notebookPen, squarePen, scanSearch, close,
};

struct CmdkQuery {
    CmdkMode mode = CmdkMode::all;
    QString text; // prefix removed, trimmed, lower-cased
    friend bool operator==(const CmdkQuery &, const CmdkQuery &) = default;
};

struct CmdkItem {
    QString id;
    CmdkKind kind = CmdkKind::conversation;
    QString title;
    QString subtitle;
    QString body;
    QString detail;
    QStringList keywords;
    qint64 unread = 0;
    bool attention = false;
    CmdkGlyph glyph = CmdkGlyph::avatar;
    friend bool operator==(const CmdkItem &, const CmdkItem &) = default;
};

struct CmdkGroup {
    QString title;
    QList<CmdkItem> items;
};

struct CommandPaletteModel {
    CmdkQuery query;
    QList<CmdkGroup> groups; // never an empty group
    bool isDefault = false;
    // All items of all groups in order; the overlay's selection counts positions here.
    [[nodiscard]] QList<CmdkItem> flat() const;
};

struct CmdkRoom {
    QString jid;
    QString name;
    QString subject;
    QString preview;
    qint64 unread = 0;
    bool typing = false;
};

// Extension object of the room source; it has no behaviour here.
struct CmdkRoomHooks {};

struct CmdkLabels {
    QString needsAttention, messages, rooms, contacts, views, actions, settings, sendFeedback, createInvite, newChat,
        findInChat, nextChat, previousChat, typing, mail, notes, calendar, reminders, agentMail, search;
    // The labels of the active language.
    [[nodiscard]] static CmdkLabels active();
};

using CmdkSessionText = std::function<QString(const ChatSession &)>;

struct SessionCmdkRoomSource {
    QList<ChatSession> sessions;
    CmdkRoomHooks hooks;
    QList<CmdkRoom> extraRooms;
    CmdkSessionText preview;
    [[nodiscard]] QList<CmdkRoom> load() const;
};

struct CommandPaletteInputs {
    std::optional<QString> activeJid;
    QSet<QString> bodyHits;
    QList<CmdkContact> contacts;
    bool isAdmin = false;
    CmdkSessionText title;
    CmdkLabels labels;
    bool messagesView = true;
    std::optional<QString> ownJid;
    CmdkSessionText preview;
    QString query;
    QList<CmdkRoom> rooms;
    QList<ChatSession> conversations; // roster order
    bool showDemo = false;
};

[[nodiscard]] CmdkQuery parseCmdkQuery(const QString &text);
[[nodiscard]] QString cmdkPlain(const QString &text);
[[nodiscard]] CommandPaletteModel buildCommandPalette(const CommandPaletteInputs &in);

} // namespace ostrel
