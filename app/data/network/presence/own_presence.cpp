#include "data/network/presence/own_presence.h"
#include "xmpp/xml_element.h"

#include "data/network/xmpp_service.h"

#include <nlohmann/json.hpp>

namespace ostrel {

namespace {

using Json = nlohmann::ordered_json;

bool empty(const std::optional<QString> &text)
{
    return !text || text->isEmpty();
}

QString attr(const QString &value)
{
    return QLatin1Char('"') + xmpp::escapeXmlAttribute(value) + QLatin1Char('"');
}

QString text(const QString &value)
{
    return xmpp::escapeXmlText(value);
}

// False when the key holds something other than a text.
bool readText(const Json &object, const char *key, std::optional<QString> &out)
{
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
    const Json json = Json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    StoredPresence value;
    if (!readText(json, "standardId", value.standardId) || !readText(json, "xStatus", value.xStatus)
        || !readText(json, "xstatusId", value.xstatusId) || !readText(json, "xstatusDesc", value.xstatusDesc))
        return std::nullopt;
    const auto birthday = json.find("birthday");
    value.birthday = birthday != json.end() && birthday->is_boolean() && birthday->get<bool>();
    const auto updated = json.find("updatedAt");
    if (updated != json.end() && !updated->is_null()) {
        if (!updated->is_number())
            return std::nullopt;
        const double number = updated->get<double>();
        // Truncated; values beyond 64 bits read as the empty value rather than overflowing.
        if (!(number > -9.2e18 && number < 9.2e18))
            return std::nullopt;
        value.updatedAt = updated->is_number_integer() ? updated->get<qint64>() : qint64(number);
    }
    return value;
}

QString buildPresenceXml(const std::optional<QString> &show, const std::optional<QString> &standardId,
                         const std::optional<QString> &statusText, std::optional<qint64> ts, bool birthday,
                         const std::optional<QString> &description, const std::optional<QString> &xstatusId)
{
    const QString stamp = ts ? QStringLiteral(" ts=") + attr(QString::number(*ts)) : QString();
    QString xml = QStringLiteral("<presence>");
    if (!empty(show) && *show != QLatin1String("online"))
        xml += QStringLiteral("<show>") + text(*show) + QStringLiteral("</show>");
    if (!empty(statusText))
        xml += QStringLiteral("<status>") + text(*statusText) + QStringLiteral("</status>");
    if (!empty(standardId))
        xml += QStringLiteral("<standard xmlns=") + attr(kStandardStatusNs) + QStringLiteral(" show=")
            + attr(*standardId) + stamp + QStringLiteral("/>");
    if (xstatusId || birthday || !empty(description)) {
        xml += QStringLiteral("<xstatus xmlns=") + attr(kXStatusNs);
        if (!empty(xstatusId))
            xml += QStringLiteral(" id=") + attr(*xstatusId);
        if (birthday)
            xml += QStringLiteral(" birthday=\"true\"");
        if (!empty(description))
            xml += QStringLiteral(" desc=") + attr(*description);
        xml += stamp + QStringLiteral("/>");
    }
    if (!standardId && !xstatusId && !birthday && empty(description) && empty(statusText))
        xml += QStringLiteral("<xstatus xmlns=") + attr(kXStatusNs) + QStringLiteral(" clear=\"true\"") + stamp
            + QStringLiteral("/>");
    return xml + QStringLiteral("</presence>");
}

} // namespace ostrel
