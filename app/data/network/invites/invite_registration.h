// Registration of a new account with an invite token, over HTTPS to the service's web host.
#pragma once

#include "data/network/invites/invite_link.h"

#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

namespace ostrel {

// The server refused the registration. `error` is its code ("invalid_token", "username_taken",
// "weak_password", "invalid_username", ...) or "failed".
class InviteRegisterException : public std::exception {
public:
    explicit InviteRegisterException(QString error)
        : _error(std::move(error)), _text(QStringLiteral("InviteRegisterException(%1)").arg(_error).toStdString())
    {
    }
    [[nodiscard]] const QString &error() const { return _error; }
    [[nodiscard]] QString toString() const { return QString::fromStdString(_text); }
    const char *what() const noexcept override { return _text.c_str(); }

private:
    QString _error;
    std::string _text;
};

// The request did not get an HTTP answer: connection, TLS or time-out. Passed to the caller as it is.
class InviteNetworkError : public std::runtime_error {
public:
    InviteNetworkError(QNetworkReply::NetworkError code, const QString &message)
        : std::runtime_error(message.toStdString()), _code(code)
    {
    }
    [[nodiscard]] QNetworkReply::NetworkError code() const { return _code; }

private:
    QNetworkReply::NetworkError _code;
};

class InviteTimeoutError : public std::runtime_error {
public:
    InviteTimeoutError() : std::runtime_error("invite registration timed out") {}
};

inline constexpr auto kInviteRegisterPath = "/ostrel-invite/register";

// The new account's address. Throws InviteRegisterException when the server refuses, InviteNetworkError or
// InviteTimeoutError when no answer comes.
QCoro::Task<QString> registerWithInvite(QString username, QString password, QString token);
QCoro::Task<QString> registerWithInvite(QString username, QString password, QString token, InviteSettings settings);

} // namespace ostrel
