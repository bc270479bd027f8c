// The library's log sink. Lines never carry passwords, SASL payloads or stanza payloads.
#pragma once

#include <QString>

#include <functional>

namespace ostrel::xmpp {

enum class LogLevel { Debug, Info, Warning, Error };

using LogSink = std::function<void(LogLevel level, const QString &line)>;

} // namespace ostrel::xmpp
