// What every part of the encryption layer shares: the service it works for, the service's faces for it and
// the layer's life flag (false once the layer is gone; coroutines check it after each await).
#pragma once

#include "data/network/e2e/e2e_layer_faces.h"

#include <QString>

#include <memory>

namespace ostrel {

class XmppService;

struct E2eLayerBase {
    XmppService &service;
    E2eLayerFaces faces;
    std::shared_ptr<bool> alive;

    void log(bool warning, const QString &line) const
    {
        faces.log(warning ? xmpp::LogLevel::Warning : xmpp::LogLevel::Debug, line);
    }
};

} // namespace ostrel
