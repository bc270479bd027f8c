/*
 * Plays the server side of an XMPP login over WebSocket and hands what it does not answer itself
 * to a test callback. Each text frame goes through onFrame, which answers stream opening, resource
 * binding, stream management and closing, and passes SASL elements to handleAuth. The login spans
 * several frames, so the nonce, salt and exact message texts are kept in members between them. A
 * successful login sets the flag that makes the next stream opening offer binding instead of
 * mechanisms.
 */
#include "fake_xmpp_server.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRandomGenerator>

using ostrel::xmpp::XmlElement;

namespace ostrel::test {

namespace {
// Sent to the client as i= and used again to derive the key; the two uses must agree or a correct
// password fails.
constexpr int kIterations = 4096;
const QString kSaslNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-sasl");

// Qt's hash() takes the message before the key, hence the swapped arguments.
QByteArray hmac(const QByteArray &key, const QByteArray &data)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

// Finds a one-letter SCRAM attribute: 'r' in "n=user,r=abc" gives "abc". The value is everything
// after the first '=', so base64 padding survives. A missing attribute and an empty one both give
// an empty array.
QByteArray attr(const QByteArray &msg, char key)
{
    for (const QByteArray &part : msg.split(',')) {
        if (part.size() >= 2 && part[0] == key && part[1] == '=')
            return part.mid(2);
    }
    return {};
}
} // namespace

FakeXmppServer::FakeXmppServer() : _server(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
{
    _server.setSupportedSubprotocols({QStringLiteral("xmpp")});
    connect(&_server, &QWebSocketServer::newConnection, this, [this] {
        QWebSocket *socket = _server.nextPendingConnection();
        socket->setParent(this);
        if (_client)
            _client->abort();
        _client = socket;
        // Login state belongs to one connection, so a reconnecting client has to authenticate
        // again.
        _authenticated = false;
        _finalChallengeSent = false;
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &frame) {
            // A replaced socket may still deliver frames; they must not mix with the new
            // connection's login.
            if (socket == _client)
                onFrame(frame);
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { _lastCloseCode = int(socket->closeCode()); });
    });
}

FakeXmppServer::~FakeXmppServer()
{
    if (_client)
        _client->abort();
    _server.close();
}

bool FakeXmppServer::listen()
{
    // Port 0 lets the system pick a free port, which port() reports afterwards.
    return _server.listen(QHostAddress::LocalHost, 0);
}

void FakeXmppServer::sendFrame(const QString &text)
{
    if (_client)
        _client->sendTextMessage(text);
}

void FakeXmppServer::abortClient()
{
    if (_client)
        _client->abort();
}

void FakeXmppServer::onFrame(const QString &frame)
{
    // Recorded before parsing, so received() also shows frames that are not well-formed.
    _received << frame;
    const auto element = XmlElement::parse(frame);
    if (!element)
        return;
    if (element->name() == u"open") {
        sendFrame(QStringLiteral("<open xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\" from=\"localhost\" id=\"s1\" "
                                 "version=\"1.0\"/>"));
        // The client opens the stream twice: first it is offered mechanisms, then, after a
        // successful login, binding.
        if (!_authenticated) {
            QString mechs;
            for (const QString &m : mechanisms)
                mechs += QStringLiteral("<mechanism>%1</mechanism>").arg(m);
            sendFrame(QStringLiteral("<stream:features xmlns:stream=\"http://etherx.jabber.org/streams\">"
                                     "<mechanisms xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">%1</mechanisms>"
                                     "</stream:features>")
                          .arg(mechs));
        } else {
            sendFrame(QStringLiteral("<stream:features xmlns:stream=\"http://etherx.jabber.org/streams\">"
                                     "<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"/>%1</stream:features>")
                          .arg(offerSm ? QStringLiteral("<sm xmlns=\"urn:xmpp:sm:3\"/>") : QString()));
        }
        return;
    }
    if (element->namespaceUri() == kSaslNs) {
        handleAuth(*element);
        return;
    }
    // The reply repeats the request's id so that the client can match it. Other IQs fall through
    // to onStanza and stay unanswered unless the test replies.
    if (element->name() == u"iq" && element->firstChild(u"bind")) {
        sendFrame(QStringLiteral("<iq xmlns=\"jabber:client\" type=\"result\" id=\"%1\"><bind "
                                 "xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><jid>%2</jid></bind></iq>")
                      .arg(element->attribute(u"id"), boundJid.arg(user)));
        return;
    }
    if (element->namespaceUri() == u"urn:xmpp:sm:3") {
        if (element->name() == u"enable")
            sendFrame(QStringLiteral("<enabled xmlns=\"urn:xmpp:sm:3\" id=\"sm1\" resume=\"true\"/>"));
        else if (element->name() == u"resume" && !resumeAnswer.isEmpty())
            sendFrame(resumeAnswer.arg(element->attribute(u"previd")));
        else if (element->name() == u"resume")
            sendFrame(QStringLiteral("<failed xmlns=\"urn:xmpp:sm:3\"><item-not-found "
                                     "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></failed>"));
        // Enable and resume were answered above; other stream management elements, such as
        // acknowledgements, are left to the test.
        if (onStanza && element->name() != u"enable" && element->name() != u"resume")
            onStanza(*element);
        return;
    }
    if (element->name() == u"close") {
        sendFrame(QStringLiteral("<close xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\"/>"));
        if (_client)
            _client->close();
        return;
    }
    if (onStanza)
        onStanza(*element);
}

void FakeXmppServer::handleAuth(const XmlElement &element)
{
    auto fail = [this] {
        sendFrame(QStringLiteral("<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><not-authorized/></failure>"));
    };
    if (element.name() == u"auth") {
        const QByteArray first = QByteArray::fromBase64(element.text().toLatin1());
        // "n,," is the SCRAM header for no channel binding and no separate authorization identity.
        // Other headers are refused, and so are other mechanisms, even if the mechanisms list
        // advertised them.
        if (element.attribute(u"mechanism") != u"SCRAM-SHA-256" || !first.startsWith("n,,")) {
            fail();
            return;
        }
        // Kept without the three header bytes, because the signed text below starts with the bare
        // message.
        _clientFirstBare = first.mid(3);
        if (attr(_clientFirstBare, 'n') != user.toUtf8()) {
            fail();
            return;
        }
        // SCRAM requires the combined nonce to begin with the client's part: "abc" becomes "abc"
        // plus random base-36 digits.
        _nonce = attr(_clientFirstBare, 'r') + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        _salt = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        _serverFirst = "r=" + _nonce + ",s=" + _salt.toBase64() + ",i=" + QByteArray::number(kIterations);
        sendFrame(QStringLiteral("<challenge xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">%1</challenge>")
                      .arg(QString::fromLatin1(_serverFirst.toBase64())));
        return;
    }
    // Must come before the general response branch: this reply only acknowledges the final
    // challenge and carries no proof, so it would fail there.
    if (element.name() == u"response" && _finalChallengeSent) {
        _finalChallengeSent = false;
        _authenticated = true;
        sendFrame(QStringLiteral("<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"));
        return;
    }
    if (element.name() == u"response") {
        const QByteArray final = QByteArray::fromBase64(element.text().toLatin1());
        const qsizetype proofAt = final.indexOf(",p=");
        if (proofAt < 0 || attr(final, 'r') != _nonce) {
            fail();
            return;
        }
        // The proof cannot cover itself, so the signed text stops before it: "c=biws,r=N,p=X"
        // contributes "c=biws,r=N".
        const QByteArray withoutProof = final.left(proofAt);
        const QByteArray proof = QByteArray::fromBase64(attr(final, 'p'));
        // Uses the raw salt, whose base64 form the client decoded, and yields 32 bytes, the
        // SHA-256 length.
        const QByteArray salted = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(),
                                                                     _salt, kIterations, 32);
        const QByteArray clientKey = hmac(salted, "Client Key");
        const QByteArray storedKey = QCryptographicHash::hash(clientKey, QCryptographicHash::Sha256);
        const QByteArray authMessage = _clientFirstBare + ',' + _serverFirst + ',' + withoutProof;
        const QByteArray signature = hmac(storedKey, authMessage);
        // The proof is the client key XORed with the signature, so a second XOR recovers the key.
        // Its hash equals storedKey only if the client used the same password and saw the same
        // messages.
        QByteArray recovered = proof;
        for (int i = 0; i < recovered.size() && i < signature.size(); ++i)
            recovered[i] = char(recovered[i] ^ signature[i]);
        if (QCryptographicHash::hash(recovered, QCryptographicHash::Sha256) != storedKey) {
            fail();
            return;
        }
        const QByteArray serverSignature = hmac(hmac(salted, "Server Key"), authMessage);
        const QString finalMessage = QString::fromLatin1(("v=" + serverSignature.toBase64()).toBase64());
        switch (serverFinal) {
        case ServerFinal::InSuccess:
            _authenticated = true;
            sendFrame(QStringLiteral("<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">%1</success>").arg(finalMessage));
            break;
        case ServerFinal::AsChallenge:
            // _authenticated stays false until the client answers this challenge.
            _finalChallengeSent = true;
            sendFrame(QStringLiteral("<challenge xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">%1</challenge>").arg(finalMessage));
            break;
        case ServerFinal::Omitted:
            _authenticated = true;
            sendFrame(QStringLiteral("<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"));
            break;
        }
    }
}

} // namespace ostrel::test
