// XEP-0313 archive queries paged with XEP-0059 result sets.
#pragma once

#include "xmpp/xml_element.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace ostrel::xmpp {

struct ArchiveQuery {
    // Data form filters; empty ones are left out. Times are ISO-8601 texts (see archiveTimestamp).
    QString start;
    QString end;
    QString with;
    // RSM cursor: `after` pages forward; `before` pages backward (an empty text asks for the last page).
    std::optional<QString> after;
    std::optional<QString> before;
    int max = 50;
    // Reverses the order of the results inside the page only.
    bool flipPage = false;
    // Marks the results (`result` queryid); empty sends none.
    QString queryId;
    // The archive to ask; empty asks the own account's.
    QString archiveJid;
    std::chrono::milliseconds timeout{0}; // 0: the client's default IQ time-out
};

struct ArchivePage {
    bool complete = false;
    // RSM ids of the page (chronological first and last, also with flip-page).
    QString first;
    QString last;
    std::optional<int> count;
    // The `error` element of an error reply.
    std::optional<XmlElement> error;
    [[nodiscard]] bool isError() const { return error.has_value(); }
};

inline constexpr auto kMamNamespace = "urn:xmpp:mam:2";
inline constexpr auto kRsmNamespace = "http://jabber.org/protocol/rsm";

// UTC time as "yyyy-MM-ddTHH:mm:ss.zzzZ".
[[nodiscard]] QString archiveTimestamp(const QDateTime &time);
// The `iq` of type set for one page (without an id).
[[nodiscard]] XmlElement buildArchiveQuery(const ArchiveQuery &query);
// Reads the reply of one page.
[[nodiscard]] ArchivePage parseArchiveReply(const XmlElement &reply);

} // namespace ostrel::xmpp
