// The stanza path into the native library: an encrypted element as it arrives is parsed, the payload for
// this device is picked as the drain picks it, and its text goes to the native library as a pre-key or
// normal message; whatever decrypts is read as an envelope and checked against the stanza. Input that does
// not start with '<' is read as a decrypted envelope text directly.
#include "crypto/e2e/e2e_envelope.h"
#include "fuzz_state.h"
#include "ostrel_e2e.h"
#include "xmpp/xml_element.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const fuzz::OlmState &state()
{
    static const fuzz::OlmState s = fuzz::loadOlmState(OSTREL_FUZZ_STATE);
    return s;
}

struct Reply {
    bool ok = false;
    nlohmann::json data;
    std::string text;
};

Reply take(char *reply)
{
    if (!reply)
        std::abort();
    const auto json = nlohmann::json::parse(reply, nullptr, false);
    ostrel_e2e_free(reply);
    if (!json.is_object() || !json.contains("ok") || !json["ok"].is_boolean())
        std::abort();
    Reply out;
    out.ok = json["ok"].get<bool>();
    if (out.ok) {
        out.text = json.value("data", std::string());
        out.data = nlohmann::json::parse(out.text, nullptr, false);
    }
    return out;
}

void readEnvelope(const QString &plaintext, const QString &senderKey)
{
    try {
        const E2eEnvelope envelope = parseEnvelope(plaintext);
        (void)checkEnvelope(envelope, QStringLiteral("bob@localhost"), QStringLiteral("origin-1"),
                            QStringLiteral("alice@localhost"),
                            E2eKnownDevice{fuzz::kBobDevice, senderKey, QStringLiteral("ed")}, senderKey);
    } catch (const std::exception &) {
    }
}

void decryptPayload(const QString &text, int type, const QString &senderKey)
{
    const fuzz::OlmState &s = state();
    const QByteArray message = text.toUtf8();
    const QByteArray key = senderKey.toUtf8();
    if (type == 0) {
        const Reply account = take(ostrel_e2e_account_from_pickle(s.pickleKey.c_str(), s.aliceAccount.c_str()));
        const auto handle = account.data.value("handle", std::uint64_t(0));
        const Reply opened = take(ostrel_e2e_account_create_inbound_session(handle, key.constData(), message.constData()));
        if (opened.ok) {
            readEnvelope(QString::fromStdString(opened.data.value("plaintext", std::string())), senderKey);
            take(ostrel_e2e_session_free(opened.data.value("handle", std::uint64_t(0))));
        }
        take(ostrel_e2e_account_free(handle));
    }
    const Reply session = take(ostrel_e2e_session_from_pickle(s.pickleKey.c_str(), s.aliceSession.c_str()));
    const auto handle = session.data.value("handle", std::uint64_t(0));
    const Reply plain = take(ostrel_e2e_session_decrypt(handle, std::uint64_t(std::int64_t(type)), message.constData()));
    if (plain.ok)
        readEnvelope(QString::fromStdString(plain.text), senderKey);
    take(ostrel_e2e_session_free(handle));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    if (!text.startsWith(QLatin1Char('<'))) {
        readEnvelope(text, QString::fromStdString(state().bobCurve));
        return 0;
    }
    const auto encrypted = xmpp::XmlElement::parse(text);
    if (!encrypted)
        return 0;
    QString senderKey = encrypted->attribute(u"sender_key");
    if (senderKey.isEmpty())
        senderKey = QString::fromStdString(state().bobCurve);
    // As the drain: the first payload for this device with text; its type from "t", 0 when not a number.
    for (const xmpp::XmlElement &child : encrypted->children()) {
        if (child.name() != u"payload")
            continue;
        bool ok = false;
        if (child.attribute(u"rid").trimmed().toLongLong(&ok) != fuzz::kAliceDevice || !ok)
            continue;
        const QString payload = child.innerText().trimmed();
        if (payload.isEmpty())
            continue;
        bool typeOk = false;
        const int type = child.attribute(u"t").trimmed().toInt(&typeOk);
        decryptPayload(payload, typeOk ? type : 0, senderKey);
        break;
    }
    return 0;
}
