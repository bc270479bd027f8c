/*
 * Posts a username, password and invite token as JSON over HTTPS and returns the new address or
 * throws. The short overload copies the process-wide settings into the long one, which does the
 * work. A timer and a size guard may abort the reply, and their shared flags tell afterwards why
 * it ended. The result is judged in order: time-out, no HTTP answer, then the JSON body.
 */
#include "data/network/invites/invite_registration.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <memory>

namespace ostrel {

namespace {

// A registration answer is a small JSON object; anything larger is not one.
constexpr qint64 kMaxReplyBytes = 64 * 1024;

QByteArray requestBody(const QString &username, const QString &password, const QString &token)
{
    nlohmann::ordered_json body;
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    body["token"] = token.toStdString();
    return QByteArray::fromStdString(body.dump());
}

QNetworkRequest registrationRequest(const InviteSettings &settings)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(settings.webHost.trimmed());
    if (settings.port != 443)
        url.setPort(settings.port);
    url.setPath(QString::fromLatin1(kInviteRegisterPath));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // The password must not follow a redirect to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Works on a copy of the default configuration, so the added authorities apply to this request
    // alone.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    for (const QString &file : settings.caCertificateFiles)
        ssl.addCaCertificates(QSslCertificate::fromPath(file));
    request.setSslConfiguration(ssl);
    return request;
}

} // namespace

QCoro::Task<QString> registerWithInvite(QString username, QString password, QString token)
{
    return registerWithInvite(std::move(username), std::move(password), std::move(token), inviteSettings());
}

QCoro::Task<QString> registerWithInvite(QString username, QString password, QString token, InviteSettings settings)
{
    // A client of its own for this one request; destroying it closes the connection whatever happens.
    auto network = std::make_unique<QNetworkAccessManager>();
    QNetworkReply *reply = network->post(registrationRequest(settings), requestBody(username, password, token));

    auto timedOut = std::make_shared<bool>(false);
    auto tooLarge = std::make_shared<bool>(false);
    // Limits the whole request, not the idle time. With the reply as context, the timer does
    // nothing once the reply is gone.
    QTimer::singleShot(settings.timeout, reply, [reply, timedOut] {
        *timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64) {
        // The received count is cumulative, so the abort comes once it passes 65536 bytes. The
        // flag is set first because abort itself can emit further signals.
        if (received > kMaxReplyBytes && !*tooLarge) {
            *tooLarge = true;
            reply->abort();
        }
    });
    co_await reply;

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (*timedOut)
        throw InviteTimeoutError();
    // A status such as 409 also sets reply->error(), but it is an HTTP answer, so it goes on to
    // have its JSON error code read.
    if (!*tooLarge && !statusAttribute.isValid() && reply->error() != QNetworkReply::NoError)
        throw InviteNetworkError(reply->error(), reply->errorString());

    const int status = statusAttribute.toInt();
    // Stays empty for an oversized body or one that is not a JSON object, which ends in "failed"
    // below.
    QJsonObject answer;
    if (!*tooLarge) {
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        if (document.isObject())
            answer = document.object();
    }
    const QJsonValue ok = answer.value(QStringLiteral("ok"));
    const QJsonValue jid = answer.value(QStringLiteral("jid"));
    // All conditions must hold: status 200 with "ok" true but no "jid" string still throws.
    if (status == 200 && ok.isBool() && ok.toBool() && jid.isString())
        co_return jid.toString();
    const QJsonValue error = answer.value(QStringLiteral("error"));
    throw InviteRegisterException(error.isString() && !error.toString().isEmpty() ? error.toString()
                                                                                  : QStringLiteral("failed"));
}

} // namespace ostrel
