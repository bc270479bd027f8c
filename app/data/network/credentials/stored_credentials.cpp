/*
 * Turns credentials into compact JSON and back, refusing text that does not hold all three fields.
 */
#include "data/network/credentials/stored_credentials.h"

#include <nlohmann/json.hpp>

namespace ostrel {

QString StoredCredentials::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["jid"] = jid.toStdString();
    json["password"] = password.toStdString();
    json["host"] = host.toStdString();
    // Text that is not valid UTF-8 is replaced by U+FFFD; the default handler would throw instead.
    return QString::fromStdString(json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<StoredCredentials> StoredCredentials::fromJson(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // With exceptions off, malformed text gives a discarded value, which the object test below
    // turns into none.
    const auto json = nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto field = [&json](const char *key) -> std::optional<QString> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    auto jid = field("jid");
    auto password = field("password");
    auto host = field("host");
    // Empty strings pass; only a missing or non-text field is refused.
    if (!jid || !password || !host)
        return std::nullopt;
    return StoredCredentials{std::move(*jid), std::move(*password), std::move(*host)};
}

} // namespace ostrel
