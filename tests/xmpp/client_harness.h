// Shared helpers for client tests: settings for the Prosody fixture and a recorder of the client's signals.
#pragma once

#include "support/coro_helpers.h"
#include "support/prosody_fixture.h"
#include "xmpp/xmpp_client.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace ostrel::test {

// A port of 0 selects the fixture's HTTPS port, so a test passes its own port only to reach a
// different listener. The server's CA file goes along because the settings leave TLS at its
// default here.
inline xmpp::XmppClientSettings prosodySettings(const ProsodyServer &server, const QString &user,
                                               const QString &password, int port = 0)
{
    xmpp::XmppClientSettings s;
    s.jid = user + QStringLiteral("@localhost");
    s.password = password;
    s.host = QStringLiteral("localhost");
    s.port = quint16(port ? port : server.httpsPort());
    s.caCertificateFiles = {server.caFile()};
    return s;
}

// Plain ws:// settings for the fake server ("user@localhost", "pencil"). Stream management is on only
// with a data root for its state.
inline xmpp::XmppClientSettings fakeServerSettings(quint16 port, const QString &smDataRoot = {})
{
    xmpp::XmppClientSettings s;
    s.jid = QStringLiteral("user@localhost");
    s.password = QStringLiteral("pencil");
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.tls = false;
    s.streamManagement = !smDataRoot.isEmpty();
    s.dataRoot = smDataRoot;
    return s;
}

// Owns a client and records what it reports.
struct RecordedClient {
    // The callbacks capture this, so the recorder has to stay at the address where it was
    // constructed; FakeSmSession holds it through a unique_ptr. The client is also the context
    // object of the connections, which ends them when the client is destroyed.
    explicit RecordedClient(xmpp::XmppClientSettings settings)
        : client(std::make_unique<xmpp::XmppClient>(std::move(settings)))
    {
        auto *c = client.get();
        c->setLogSink([this](xmpp::LogLevel, const QString &line) { logLines << line; });
        QObject::connect(c, &xmpp::XmppClient::streamNegotiated, c, [this](bool resumed) {
            ++negotiated;
            lastResumed = resumed;
        });
        QObject::connect(c, &xmpp::XmppClient::transportStateChanged, c,
                         [this](xmpp::TransportState s) { states.push_back(s); });
        QObject::connect(c, &xmpp::XmppClient::authenticationFailed, c,
                         [this](const QString &condition) { authFailures << condition; });
        QObject::connect(c, &xmpp::XmppClient::streamError, c,
                         [this](const QString &condition, const QString &) { streamErrors << condition; });
        QObject::connect(c, &xmpp::XmppClient::messageReceived, c,
                         [this](const xmpp::Stanza &s) { messages.push_back(s); });
    }

    bool connectAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        // The count is taken before connecting so that an earlier negotiation cannot satisfy the
        // wait. On a second call it may start at 1, and only a rise to 2 ends the wait with true;
        // a timeout gives false.
        const int before = negotiated;
        client->connect();
        return waitUntil([&] { return negotiated > before; }, timeout);
    }

    // Searches the whole history, so it stays true after the client has left the state.
    bool sawState(xmpp::TransportState s) const { return std::find(states.begin(), states.end(), s) != states.end(); }

    QStringList bodies() const
    {
        QStringList out;
        // Messages without a body are skipped, so an index into the result need not match the same
        // index in messages.
        for (const auto &m : messages) {
            if (const auto *body = m.element.firstChild(u"body"))
                out << body->text();
        }
        return out;
    }

    std::unique_ptr<xmpp::XmppClient> client;
    QStringList logLines;
    // Counts fresh and resumed streams alike; lastResumed tells which kind the latest one was.
    int negotiated = 0;
    bool lastResumed = false;
    std::vector<xmpp::TransportState> states;
    QStringList authFailures;
    QStringList streamErrors;
    std::vector<xmpp::Stanza> messages;
};

// Sets no id, so a test that needs to match on one has to add it to the returned element.
inline xmpp::XmlElement chatMessage(const QString &to, const QString &body)
{
    xmpp::XmlElement m(QStringLiteral("message"), QStringLiteral("jabber:client"));
    m.setAttribute(QStringLiteral("to"), to);
    m.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    m.appendTextChild(QStringLiteral("body"), body);
    return m;
}

} // namespace ostrel::test
