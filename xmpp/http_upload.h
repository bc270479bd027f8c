// HTTP file upload (XEP-0363): the slot request and the slot.
#pragma once

#include "xmpp/xml_element.h"

#include <QList>
#include <QPair>

#include <optional>

namespace ostrel::xmpp::httpupload {

inline const QString kNs = QStringLiteral("urn:xmpp:http:upload:0");

// <iq type="get" id="…" to="service"><request xmlns="urn:xmpp:http:upload:0" filename size content-type/></iq>
[[nodiscard]] XmlElement slotRequestIq(const QString &id, const QString &service, const QString &fileName,
                                       qint64 size, const QString &contentType);

struct Slot {
    QString putUrl;
    QString getUrl;
    // Every <header name="…">value</header> of the put element with a name, in order; which of them to use
    // is the caller's to decide.
    QList<QPair<QString, QString>> headers;
};
// The slot of a result reply; none for an error, a reply without a slot or one that lacks either address.
[[nodiscard]] std::optional<Slot> readSlot(const XmlElement &reply);

} // namespace ostrel::xmpp::httpupload
