// The SASL step of stream negotiation (RFC 6120 section 6): picks a mechanism, answers challenges and checks
// the outcome. SCRAM-SHA-256 before SCRAM-SHA-1; PLAIN only over TLS. A SCRAM success counts only after the
// server proved it knows the password (its final message, in the success or in a last challenge).
#pragma once

#include "xmpp/sasl_scram.h"
#include "xmpp/xml_element.h"

#include <QStringList>

#include <memory>

namespace ostrel::xmpp {

class SaslNegotiation {
public:
    struct Step {
        enum class Kind {
            Send,          // send `frame` and wait for the server
            Authenticated, // the stream restarts
            Failed,        // authentication failed with the SASL `condition`
            ProtocolError, // the server misbehaved: end the stream with `condition`
        };
        Kind kind = Kind::Send;
        XmlElement frame;
        QString condition;
        QString text;
        // A line for the log; never carries SASL payloads.
        QString logLine;
        // Send <abort/> before ending the stream.
        bool abort = false;
    };

    // The <auth/> for the offered mechanisms, or Failed with "invalid-mechanism".
    [[nodiscard]] Step start(const QStringList &offered, const QString &user, const QString &password, bool tls);
    [[nodiscard]] const QString &mechanism() const { return _mechanism; }
    // A <challenge/>, <success/> or <failure/> from the server; anything else is ignored (Send with no frame).
    [[nodiscard]] Step handle(const XmlElement &element);

private:
    std::unique_ptr<ScramClient> _scram;
    QString _mechanism;
    bool _finalSent = false;
    bool _verified = false;
};

} // namespace ostrel::xmpp
