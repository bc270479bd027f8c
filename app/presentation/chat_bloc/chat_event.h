// The requests that screens and the application state hand to `ChatBloc::dispatch`.
#pragma once

#include "data/network/call/call_state.h"
#include "data/network/xmpp_event.h"
#include "presentation/chat_bloc/chat_state.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace ostrel {

// First alternative of `ChatEvent`, so a default-constructed `ChatEvent` holds this request with
// `disconnected`, the same status a fresh `ChatState` starts with.
struct ConnectionChanged {
    ConnectionStatus status = ConnectionStatus::disconnected;
    friend bool operator==(const ConnectionChanged &, const ConnectionChanged &) = default;
};

struct XmppEventReceived {
    XmppEvent event{};
    friend bool operator==(const XmppEventReceived &, const XmppEventReceived &) = default;
};

// An absent optional and one holding an empty string compare as different, so a sender has to be
// consistent about which of the two it uses for "nothing set".
struct SetOwnPresence {
    std::optional<QString> standardId{};
    std::optional<QString> xStatus{};
    bool birthday = false;
    std::optional<QString> xstatusId{};
    std::optional<QString> xstatusDesc{};
    friend bool operator==(const SetOwnPresence &, const SetOwnPresence &) = default;
};

// The message is compared by identity, as in every request here that holds a `MessageRef`: two
// forwards of the same text are unequal if one points at an older copy of the message object.
struct ForwardMessage {
    MessageRef message{};
    QString target{};
    QString comment{};
    friend bool operator==(const ForwardMessage &, const ForwardMessage &) = default;
};

struct RetryMessage {
    MessageRef message{};
    friend bool operator==(const RetryMessage &, const RetryMessage &) = default;
};

// Equality looks at the field alone: a request without an address and one that names the open chat
// differ, although both mean the same conversation.
struct DeleteConversation {
    std::optional<QString> jid{}; // none: the open chat
    friend bool operator==(const DeleteConversation &, const DeleteConversation &) = default;
};

struct ToggleReaction {
    MessageRef message{};
    QString emoji{};
    friend bool operator==(const ToggleReaction &, const ToggleReaction &) = default;
};

struct DeleteMessage {
    MessageRef message{};
    friend bool operator==(const DeleteMessage &, const DeleteMessage &) = default;
};

// Carries only the text and no message, unlike `StartEdit`; the state keeps the message under edit
// in `editingMessage`.
struct EditMessage {
    QString text{};
    friend bool operator==(const EditMessage &, const EditMessage &) = default;
};

// Without fields two of these are always equal; inside a `ChatEvent` the alternative held is the
// whole request. The same goes for the other empty structs below.
struct CancelReply {
    friend bool operator==(const CancelReply &, const CancelReply &) = default;
};

struct StartEdit {
    MessageRef message{};
    friend bool operator==(const StartEdit &, const StartEdit &) = default;
};

struct ReplyMessage {
    MessageRef message{};
    friend bool operator==(const ReplyMessage &, const ReplyMessage &) = default;
};

struct SendMedia {
    // QByteArray shares its data between copies, so passing the event around does not duplicate
    // the file; comparing two events of equal size may read all the bytes.
    QByteArray bytes{};
    QString fileName{};
    QString mimeType{};
    std::optional<QString> localPath{};
    std::optional<QString> caption{};
    friend bool operator==(const SendMedia &, const SendMedia &) = default;
};

// Names a file by path, where `SendMedia` carries the content itself, so the file has to exist
// until whoever handles the request has read it.
struct SendVoiceMessage {
    QString path{};
    friend bool operator==(const SendVoiceMessage &, const SendVoiceMessage &) = default;
};

// The defaulted comparison needs `CallLogEntry` to have its own `operator==`; without one it would
// be deleted.
struct LogCall {
    CallLogEntry entry{};
    friend bool operator==(const LogCall &, const LogCall &) = default;
};

struct SendMessage {
    QString text{};
    std::optional<QString> jid{}; // none: the open chat
    friend bool operator==(const SendMessage &, const SendMessage &) = default;
};

// Also sent by a `ChatPaneModel` made with `forBloc` when its caller supplied no loader of its
// own.
struct LoadOlderMessages {
    friend bool operator==(const LoadOlderMessages &, const LoadOlderMessages &) = default;
};

struct CloseChat {
    friend bool operator==(const CloseChat &, const CloseChat &) = default;
};

struct ClearFeedbackLog {
    friend bool operator==(const ClearFeedbackLog &, const ClearFeedbackLog &) = default;
};

struct ClearComposerSeed {
    friend bool operator==(const ClearComposerSeed &, const ClearComposerSeed &) = default;
};

// Has the fields of `SelectChat` plus a display name; both leave the draft and log path absent
// unless the sender sets them.
struct CreateChat {
    QString jid{};
    std::optional<QString> draft{};
    std::optional<QString> displayName{};
    std::optional<QString> logPath{};
    friend bool operator==(const CreateChat &, const CreateChat &) = default;
};

struct SelectChat {
    QString jid{};
    std::optional<QString> draft{};
    std::optional<QString> logPath{};
    friend bool operator==(const SelectChat &, const SelectChat &) = default;
};

using ChatEvent = std::variant<ConnectionChanged, XmppEventReceived, SetOwnPresence, ForwardMessage, RetryMessage,
                               DeleteConversation, ToggleReaction, DeleteMessage, EditMessage, CancelReply, StartEdit,
                               ReplyMessage, SendMedia, SendVoiceMessage, LogCall, SendMessage, LoadOlderMessages,
                               CloseChat, ClearFeedbackLog, ClearComposerSeed, CreateChat, SelectChat>;

} // namespace ostrel
