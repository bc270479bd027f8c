// The error of the native crypto bridge: one text, also what it shows when logged.
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace ostrel {

class E2eException : public std::exception {
public:
    explicit E2eException(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}

    [[nodiscard]] const QString &message() const noexcept { return _message; }
    [[nodiscard]] const char *what() const noexcept override { return _utf8.constData(); }

private:
    QString _message;
    QByteArray _utf8;
};

} // namespace ostrel
