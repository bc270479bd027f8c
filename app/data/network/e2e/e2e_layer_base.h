// What every part of the encryption layer shares: the service's parts it works with, the service's faces for
// it and the layer's life flag (false once the layer is gone; coroutines check it after each await). The
// account and connection are read through the calls below, so a part needs no more of the service.
#pragma once

#include "data/network/e2e/e2e_layer_faces.h"
#include "data/network/xmpp_event.h"

#include <QString>

#include <memory>

namespace ostrel {

class ChatDatabase;
class XmppServiceParts;

struct E2eLayerBase {
    XmppServiceParts &parts;
    E2eLayerFaces faces;
    std::shared_ptr<bool> alive;

    void log(bool warning, const QString &line) const
    {
        faces.log(warning ? xmpp::LogLevel::Warning : xmpp::LogLevel::Debug, line);
    }
    // The service clock's time.
    [[nodiscard]] qint64 now() const;
    [[nodiscard]] QString ownBareJid() const;
    [[nodiscard]] ChatDatabase *database() const;
    [[nodiscard]] bool isInitialized() const;
    [[nodiscard]] bool sessionReady() const;
    [[nodiscard]] bool isSelf(const QString &address) const;
    [[nodiscard]] QString normalizeJid(const QString &address) const;
    // False when the connection refused the stanza.
    bool sendSignal(const QString &stanza) const;
    // The service's raw IQ exchange (no retry, the raw time-out).
    [[nodiscard]] IqFunction sendIqXmlFunction() const;
    void emitEvent(const XmppEvent &event) const;
    void emitState(const XmppEvent &event) const;
    [[nodiscard]] static QString newStanzaId();
};

} // namespace ostrel
