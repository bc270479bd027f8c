// Named arguments of an outgoing message and of its plain stanza.
#pragma once

#include <QString>

#include <optional>

namespace ostrel {

// Named arguments of `sendMessage`.
struct OutgoingOptions {
    std::optional<QString> attachmentMime;
    std::optional<QString> attachmentUrl;
    std::optional<QString> replyToStanzaId;
    std::optional<qint64> attachmentWidth;
    std::optional<qint64> attachmentHeight;
    bool deliver = true;
};

// Named arguments of the plain message stanza (`Outbox::buildMessage`).
struct BuildOptions {
    std::optional<QString> attachmentUrl;
    std::optional<QString> attachmentMime;
    std::optional<qint64> attachmentWidth;
    std::optional<qint64> attachmentHeight;
    std::optional<QString> replyToStanzaId;
    std::optional<QString> editOfStanzaId;
    std::optional<QString> forwardedXml;
    bool restoreConversation = false;
};

// An attachment address peers can fetch (http or https); a local path or none is not.
[[nodiscard]] inline bool isWireAttachmentUrl(const std::optional<QString> &address)
{
    return address && (address->startsWith(QLatin1String("http://")) || address->startsWith(QLatin1String("https://")));
}

} // namespace ostrel
