/*
 * Turns an ArchiveQuery into the request for one page of message history, and the reply to it into
 * an ArchivePage. The caller drives the paging: the last id of a parsed page becomes after in the
 * next query, or the first id becomes before, until complete is set. Nothing is remembered between
 * calls.
 */
#include "archive_query.h"

namespace ostrel::xmpp {

namespace {

const QString kDataForms = QStringLiteral("jabber:x:data");

void addField(XmlElement &form, const QString &var, const QString &value, const QString &type = {})
{
    XmlElement field(QStringLiteral("field"));
    field.setAttribute(QStringLiteral("var"), var);
    if (!type.isEmpty())
        field.setAttribute(QStringLiteral("type"), type);
    field.appendTextChild(QStringLiteral("value"), value);
    form.appendChild(std::move(field));
}

} // namespace

QString archiveTimestamp(const QDateTime &time)
{
    // The format carries no zone, so the conversion to UTC has to come first for the appended Z to
    // be true: 14:30 at UTC+2 becomes 12:30:00.000Z.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

XmlElement buildArchiveQuery(const ArchiveQuery &query)
{
    const QString mam = QString::fromLatin1(kMamNamespace);
    XmlElement iq(QStringLiteral("iq"), QStringLiteral("jabber:client"));
    iq.setAttribute(QStringLiteral("type"), QStringLiteral("set"));
    if (!query.archiveJid.isEmpty())
        iq.setAttribute(QStringLiteral("to"), query.archiveJid);

    XmlElement q(QStringLiteral("query"), mam);
    if (!query.queryId.isEmpty())
        q.setAttribute(QStringLiteral("queryid"), query.queryId);

    XmlElement form(QStringLiteral("x"), kDataForms);
    form.setAttribute(QStringLiteral("type"), QStringLiteral("submit"));
    addField(form, QStringLiteral("FORM_TYPE"), mam, QStringLiteral("hidden"));
    if (!query.start.isEmpty())
        addField(form, QStringLiteral("start"), query.start);
    if (!query.end.isEmpty())
        addField(form, QStringLiteral("end"), query.end);
    if (!query.with.isEmpty())
        addField(form, QStringLiteral("with"), query.with);
    q.appendChild(std::move(form));

    XmlElement set(QStringLiteral("set"), QString::fromLatin1(kRsmNamespace));
    set.appendTextChild(QStringLiteral("max"), QString::number(query.max));
    if (query.after)
        set.appendTextChild(QStringLiteral("after"), *query.after);
    // Presence decides, not emptiness: a before that is set but empty still yields its element,
    // while an unset one sends nothing.
    if (query.before)
        set.appendTextChild(QStringLiteral("before"), *query.before);
    q.appendChild(std::move(set));

    if (query.flipPage)
        q.appendChild(XmlElement(QStringLiteral("flip-page")));
    iq.appendChild(std::move(q));
    return iq;
}

ArchivePage parseArchiveReply(const XmlElement &reply)
{
    ArchivePage page;
    if (reply.attribute(u"type") == u"error") {
        const XmlElement *error = reply.firstChild(u"error");
        // An error reply without an error child gets an empty element here, so that isError()
        // still holds for it.
        page.error = error ? *error : XmlElement(QStringLiteral("error"));
        return page;
    }
    const XmlElement *fin = reply.firstChild(u"fin", QString::fromLatin1(kMamNamespace));
    // Without fin the page keeps its defaults: not complete, no ids, and no error either.
    if (!fin)
        return page;
    // xs:boolean: "true" or "1".
    const QString complete = fin->attribute(u"complete").trimmed();
    page.complete = complete == u"true" || complete == u"1";
    if (const XmlElement *set = fin->firstChild(u"set", QString::fromLatin1(kRsmNamespace))) {
        if (const XmlElement *first = set->firstChild(u"first"))
            page.first = first->text();
        if (const XmlElement *last = set->firstChild(u"last"))
            page.last = last->text();
        if (const XmlElement *count = set->firstChild(u"count")) {
            bool ok = false;
            const int n = count->text().trimmed().toInt(&ok);
            // Text that is no number, or one too large for int, leaves count unset, which keeps an
            // unknown total apart from zero.
            if (ok)
                page.count = n;
        }
    }
    return page;
}

} // namespace ostrel::xmpp
