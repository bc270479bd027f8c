// Connection settings of one XMPP client.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <chrono>

namespace ostrel::xmpp {

using namespace std::chrono_literals;

struct XmppClientSettings {
    // Account address; a full address asks for that resource, a bare one lets the server pick.
    QString jid;
    QString password;
    // WebSocket endpoint; an empty host means the account's domain.
    QString host;
    quint16 port = 443;
    QString path = QStringLiteral("/xmpp-websocket");
    // wss:// with certificate verification; plain ws:// only when false (PLAIN is then refused).
    bool tls = true;
    // Extra trusted CA certificates (PEM files and certificates) on top of the system store.
    QStringList caCertificateFiles;
    QList<QSslCertificate> caCertificates;
    // Directory of the stream-management database; empty keeps that state in memory only.
    QString dataRoot;
    bool streamManagement = true;
    std::chrono::milliseconds keepAliveInterval = 300s;
    // Inbound silence after which an ack request or ping is sent, so an idle link shows it is alive.
    std::chrono::milliseconds silenceProbeAfter = 45s;
    std::chrono::milliseconds defaultIqTimeout = 8s;
};

} // namespace ostrel::xmpp
