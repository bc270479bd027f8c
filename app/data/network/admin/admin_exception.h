// The failure of an administration command, carrying the fixed English text the screens show.
#pragma once

#include <QString>

#include <stdexcept>

namespace ostrel {

class AdminException : public std::runtime_error {
public:
    explicit AdminException(const QString &message) : std::runtime_error(message.toStdString()), message(message) {}
    QString message;
};

} // namespace ostrel
