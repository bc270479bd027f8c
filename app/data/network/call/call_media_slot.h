// The media of the current call: made by the factory, kept while the call lasts, handed the peer's
// candidates (held until the media exists) and the controller's mute.
#pragma once

#include "data/network/call/call_media.h"
#include "data/network/call/call_state.h"

#include <QList>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

// Makes the media of one call with its local-candidate and connection-state callbacks.
using CallMediaFactory = std::function<std::unique_ptr<CallMediaController>(
    std::function<void(const QString &, const std::optional<QString> &, std::optional<int>)> onCandidate,
    std::function<void(CallConnectionState)> onState)>;

class CallMediaSlot {
public:
    explicit CallMediaSlot(CallMediaFactory factory);

    // A new media from the factory, not yet the slot's; throws CallMediaError when the factory gives none.
    [[nodiscard]] std::shared_ptr<CallMediaController> make(
        std::function<void(const QString &, const std::optional<QString> &, std::optional<int>)> onCandidate,
        std::function<void(CallConnectionState)> onState) const;
    // Takes the media for the call, muted as the controller's call is, and hands it the held candidates.
    void adopt(std::shared_ptr<CallMediaController> media, const CallState &call);
    [[nodiscard]] const std::shared_ptr<CallMediaController> &media() const { return _media; }

    // A candidate of the peer: to the media, or held until there is one.
    void addRemoteCandidate(const QString &candidate, const std::optional<QString> &mid, std::optional<int> mline);
    void flushPendingIce();
    [[nodiscard]] int pendingIceCount() const { return int(_pendingIce.size()); }

    // Follows the controller's mute.
    void apply(const CallState &call);
    // Disposes of the media and forgets the call's candidates and settings.
    void release();

private:
    struct PendingIce {
        QString candidate;
        std::optional<QString> mid;
        std::optional<int> mline;
    };

    CallMediaFactory _factory;
    std::shared_ptr<CallMediaController> _media;
    QList<PendingIce> _pendingIce;
    std::optional<bool> _appliedMuted;
    std::optional<bool> _appliedSpeaker;
};

} // namespace ostrel
