/*
 * Turns the own status into JSON for storage and into a presence stanza for sending. The stored
 * form is read back strictly: text that is not an object, or a text field of another type, gives
 * none instead of a half-filled status. The stanza builder is separate and takes its values one by
 * one, so the caller decides what goes out. Nothing here keeps state.
 */
#include "data/network/presence/own_presence.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include <nlohmann/json.hpp>

namespace ostrel {

namespace {

using Json = nlohmann::ordered_json;

bool empty(const std::optional<QString> &text)
{
    return !text || text->isEmpty();
}

// False when the key holds something other than a text.
bool readText(const Json &object, const char *key, std::optional<QString> &out)
{
    // A missing or null key counts as fine and leaves out untouched, so the result speaks only
    // about the type.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

} // namespace

QString StoredPresence::toJson() const
{
    // A text that is set but empty is still written, which keeps it apart from an unset one when
    // read back.
    Json json = Json::object();
    if (standardId)
        json["standardId"] = standardId->toStdString();
    if (xStatus)
        json["xStatus"] = xStatus->toStdString();
    if (birthday)
        json["birthday"] = true;
    if (xstatusId)
        json["xstatusId"] = xstatusId->toStdString();
    if (xstatusDesc)
        json["xstatusDesc"] = xstatusDesc->toStdString();
    if (updatedAt > 0)
        json["updatedAt"] = updatedAt;
    return QString::fromStdString(json.dump());
}

std::optional<StoredPresence> StoredPresence::fromJson(const QString &text)
{
    // Parsing with exceptions turned off gives a discarded value for broken text.
    const Json json = Json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    StoredPresence value;
    if (!readText(json, "standardId", value.standardId) || !readText(json, "xStatus", value.xStatus)
        || !readText(json, "xstatusId", value.xstatusId) || !readText(json, "xstatusDesc", value.xstatusDesc))
        return std::nullopt;
    const auto birthday = json.find("birthday");
    // Unlike the texts, a birthday of another type reads as false and does not reject the whole
    // object.
    value.birthday = birthday != json.end() && birthday->is_boolean() && birthday->get<bool>();
    const auto updated = json.find("updatedAt");
    if (updated != json.end() && !updated->is_null()) {
        if (!updated->is_number())
            return std::nullopt;
        const double number = updated->get<double>();
        // Truncated; values beyond 64 bits read as the empty value rather than overflowing.
        if (!(number > -9.2e18 && number < 9.2e18))
            return std::nullopt;
        // Whole numbers are read directly, because a double is exact only up to 2^53:
        // 9007199254740993 would lose its last digit. A fraction such as 1.9 becomes 1.
        value.updatedAt = updated->is_number_integer() ? updated->get<qint64>() : qint64(number);
    }
    return value;
}

QString buildPresenceXml(const std::optional<QString> &show, const std::optional<QString> &standardId,
                         const std::optional<QString> &statusText, std::optional<qint64> ts, bool birthday,
                         const std::optional<QString> &description, const std::optional<QString> &xstatusId)
{
    // The time goes on each extension element. PresenceService ignores an own status from another
    // device that has no time.
    const auto stamp = [&ts](xmpp::XmlElement &e) {
        if (ts)
            e.setAttribute(QStringLiteral("ts"), QString::number(*ts));
    };
    xmpp::XmlElement presence = xmpp::presenceStanza();
    // In XMPP a missing show element already means online, so that value is not written.
    if (!empty(show) && *show != QLatin1String("online"))
        presence.appendTextChild(QStringLiteral("show"), *show);
    if (!empty(statusText))
        presence.appendTextChild(QStringLiteral("status"), *statusText);
    if (!empty(standardId)) {
        xmpp::XmlElement standard(QStringLiteral("standard"), kStandardStatusNs);
        standard.setAttribute(QStringLiteral("show"), *standardId);
        stamp(standard);
        presence.appendChild(std::move(standard));
    }
    if (xstatusId || birthday || !empty(description)) {
        xmpp::XmlElement xstatus(QStringLiteral("xstatus"), kXStatusNs);
        if (!empty(xstatusId))
            xstatus.setAttribute(QStringLiteral("id"), *xstatusId);
        if (birthday)
            xstatus.setAttribute(QStringLiteral("birthday"), QStringLiteral("true"));
        if (!empty(description))
            xstatus.setAttribute(QStringLiteral("desc"), *description);
        stamp(xstatus);
        presence.appendChild(std::move(xstatus));
    }
    // With nothing set, an explicit clear mark is sent, which readPresence recognises. An id that
    // is set but empty does not count as nothing.
    if (!standardId && !xstatusId && !birthday && empty(description) && empty(statusText)) {
        xmpp::XmlElement clear(QStringLiteral("xstatus"), kXStatusNs);
        clear.setAttribute(QStringLiteral("clear"), QStringLiteral("true"));
        stamp(clear);
        presence.appendChild(std::move(clear));
    }
    return presence.toString();
}

} // namespace ostrel
