/*
 * Runs server administration as ad-hoc commands over the account's IQ channel. An operation
 * chooses a command node and its form fields and goes through runCommand or _formValues to
 * _executeCommand, which sends the command with _sendAdhoc, adds a second round if the server asks
 * for one, and turns a failure into an AdminException. _sendAdhoc builds the request, hands it to
 * _transmit and checks who replied. Results come back as note text or form values, which the admin
 * parsers turn into records where needed. Once the channel is gone, _transmit gives no reply and
 * the command fails as unanswered.
 */
#include "data/network/admin/xmpp_admin_service.h"
#include "data/network/connection/iq_channel.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"

#include "xmpp/jid.h"

#include <QUuid>

#include <algorithm>

namespace ostrel {

namespace {

const QString kDataNs = QStringLiteral("jabber:x:data");

// Used both for a missing reply and for a reply from the wrong sender, so the two look the same to
// the user.
QString noResponse()
{
    return QStringLiteral("Server did not respond");
}

} // namespace

// --- reading replies

std::optional<QString> _commandStatus(const xmpp::XmlElement &command)
{
    // The attribute takes precedence; otherwise the first status child element with non-blank text
    // counts.
    const QString status = command.attribute(u"status");
    if (!status.isEmpty())
        return status;
    for (const xmpp::XmlElement &child : command.children()) {
        if (child.name() != u"status")
            continue;
        const QString text = child.innerText().trimmed();
        if (!text.isEmpty())
            return text;
    }
    return std::nullopt;
}

std::optional<QString> _iqErrorText(const xmpp::XmlElement &iq)
{
    const xmpp::XmlElement *error = iq.firstChild(u"error");
    if (!error)
        return std::nullopt;
    // Only the first text element is considered. If it is empty, the loop ends and the error's
    // type, such as "cancel", serves as the message.
    for (const xmpp::XmlElement &child : error->children()) {
        if (child.name() != u"text")
            continue;
        if (!child.innerText().isEmpty())
            return child.innerText();
        break;
    }
    return error->attributeIfPresent(u"type");
}

QStringList _fieldValues(const xmpp::XmlElement &command, const QString &var)
{
    QStringList values;
    const xmpp::XmlElement *form = command.firstChild(u"x", kDataNs);
    if (!form)
        return values;
    // Values of several fields with the same var are gathered into one list in document order, and
    // blank values are dropped.
    for (const xmpp::XmlElement &field : form->children()) {
        if (field.name() != u"field" || field.attribute(u"var") != var)
            continue;
        for (const xmpp::XmlElement &value : field.children()) {
            if (value.name() != u"value")
                continue;
            const QString text = value.innerText().trimmed();
            if (!text.isEmpty())
                values << text;
        }
    }
    return values;
}

namespace {

QStringList noteTexts(const xmpp::XmlElement &command)
{
    QStringList texts;
    for (const xmpp::XmlElement &child : command.children()) {
        if (child.name() == u"note")
            texts << child.innerText();
    }
    return texts;
}

} // namespace

QString _noteText(const xmpp::XmlElement &command)
{
    // Joining with newlines lets the line-based parsers read a listing spread over several notes
    // just like one note with several lines.
    return noteTexts(command).join(QLatin1Char('\n')).trimmed();
}

// --- writing requests

QString XmppAdminService::buildCommandXml(const QString &id, const QString &domain, const QString &from,
                                          const QString &node, const QString &action, const AdminFields &fields,
                                          const QString &formType, const AdminMultiFields &multiFields,
                                          const QString &sessionId)
{
    xmpp::XmlElement form(QStringLiteral("x"), QStringLiteral("jabber:x:data"));
    form.setAttribute(QStringLiteral("type"), QStringLiteral("submit"));
    // A field with an empty value list is still sent, as a field element without values.
    const auto field = [&form](const QString &var, const QStringList &values) {
        xmpp::XmlElement f(QStringLiteral("field"));
        f.setAttribute(QStringLiteral("var"), var);
        for (const QString &value : values)
            f.appendTextChild(QStringLiteral("value"), value);
        form.appendChild(std::move(f));
    };
    // FORM_TYPE goes first, then the single-valued fields, then the multi-valued ones, each group
    // in the caller's order.
    field(QStringLiteral("FORM_TYPE"), {formType});
    for (const auto &[var, value] : fields)
        field(var, {value});
    for (const auto &[var, values] : multiFields)
        field(var, values);
    xmpp::XmlElement command(QStringLiteral("command"), kCommandsNs);
    command.setAttribute(QStringLiteral("node"), node);
    command.setAttribute(QStringLiteral("action"), action);
    // The first request has no session id, since the server assigns it in its reply; only the
    // follow-up round carries one.
    if (!sessionId.isEmpty())
        command.setAttribute(QStringLiteral("sessionid"), sessionId);
    command.appendChild(std::move(form));
    xmpp::XmlElement iq = xmpp::iqStanza(QStringLiteral("set"), id, domain, std::move(command));
    iq.setAttribute(QStringLiteral("from"), from);
    return iq.toString();
}

// --- exchanges

XmppAdminService::XmppAdminService(IqChannel *iq, QString ownBareJid) : _iq(iq), _ownBareJid(std::move(ownBareJid)) {}

// The QPointer clears itself when the channel is destroyed, and from then on both this and
// _domain() are empty.
QString XmppAdminService::ownBareJid() const
{
    return _iq ? _ownBareJid : QString();
}

QString XmppAdminService::_domain() const
{
    const QString own = ownBareJid();
    // Without an '@', lastIndexOf gives -1 and mid(0) returns the whole string; "a@b" gives "b".
    return own.mid(own.lastIndexOf(QLatin1Char('@')) + 1);
}

QCoro::Task<std::optional<xmpp::XmlElement>> XmppAdminService::_transmit(QString iq, QString id,
                                                                          std::chrono::milliseconds timeout)
{
    if (!_iq)
        co_return std::nullopt;
    co_return co_await _iq->sendRawIq(std::move(iq), std::move(id), timeout);
}

QCoro::Task<xmpp::XmlElement> XmppAdminService::_sendAdhoc(QString node, QString action, AdminFields fields,
                                                           QString formType, AdminMultiFields multiFields,
                                                           std::chrono::milliseconds timeout, QString sessionId)
{
    // The same id goes into the stanza and to the channel, which needs it to match the reply to
    // the request.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Kept in a local before waiting: if the channel went away meanwhile, _domain() would be empty
    // and the sender check below would compare against nothing.
    const QString domain = _domain();
    const QString xml =
        buildCommandXml(id, domain, ownBareJid(), node, action, fields, formType, multiFields, sessionId);
    const std::optional<xmpp::XmlElement> reply = co_await _transmit(xml, id, timeout);
    if (!reply)
        throw AdminException(noResponse());
    // Only the server the command went to may answer it (the library checks this too).
    const auto from = xmpp::Jid::parse(reply->attribute(u"from"));
    // Domain names are compared without regard to case, and an unreadable sender fails as well.
    // This comes before the error branch so that another sender's error text is not shown as the
    // server's.
    if (!from || from->toString().compare(domain, Qt::CaseInsensitive) != 0)
        throw AdminException(noResponse());
    if (reply->attribute(u"type") == u"error")
        throw AdminException(_iqErrorText(*reply).value_or(QStringLiteral("Permission denied")));
    const xmpp::XmlElement *command = reply->firstChild(u"command", kCommandsNs);
    if (!command)
        throw AdminException(QStringLiteral("Invalid admin response"));
    // Returns a copy, because the pointer leads into reply, which is destroyed when this coroutine
    // ends.
    co_return *command;
}

// Takes a command to its end in at most two rounds: "execute" with the filled form and, if the
// status is then "executing", "complete" with the same form and the session id from the first
// reply. The timeout applies to each round, so with the default of 15 seconds a call can wait up
// to 30.
QCoro::Task<xmpp::XmlElement> XmppAdminService::_executeCommand(QString node, QString formType, AdminFields fields,
                                                                AdminMultiFields multiFields,
                                                                std::chrono::milliseconds timeout)
{
    // The arguments are copied rather than moved here, because a second round needs them again.
    xmpp::XmlElement command =
        co_await _sendAdhoc(node, QStringLiteral("execute"), fields, formType, multiFields, timeout);
    std::optional<QString> status = _commandStatus(command);
    if (status == QStringLiteral("executing")) {
        const QString sessionId = command.attribute(u"sessionid");
        // Without a session id the second round could not be tied to the first.
        if (sessionId.isEmpty())
            throw AdminException(QStringLiteral("Admin command incomplete"));
        command = co_await _sendAdhoc(node, QStringLiteral("complete"), fields, formType, multiFields, timeout,
                                      sessionId);
        status = _commandStatus(command);
    }
    // Completed only says that the exchange is over. A note of type error or warn still makes it a
    // failure, with the note's text as the message; other notes pass and remain in the returned
    // command.
    if (status == QStringLiteral("completed")) {
        for (const xmpp::XmlElement &child : command.children()) {
            if (child.name() != u"note")
                continue;
            const QString type = child.attribute(u"type");
            if (type == u"error" || type == u"warn") {
                const QString text = child.innerText().trimmed();
                throw AdminException(text.isEmpty() ? QStringLiteral("Command failed") : text);
            }
        }
        co_return command;
    }
    // Reached for any other status, including one still "executing" after the second round. The
    // message is the server's notes or, without them, for example "Command failed (canceled)",
    // with "null" standing in when there was no status.
    const QString notes = _noteText(command);
    throw AdminException(notes.isEmpty()
                             ? QStringLiteral("Command failed (%1)").arg(status.value_or(QStringLiteral("null")))
                             : notes);
}

// The result is trimmed and is empty when the command completed without notes, so callers that
// need a text must check for that, as createInvite does.
QCoro::Task<QString> XmppAdminService::runCommand(QString node, QString formType, AdminFields fields,
                                                  AdminMultiFields multiFields, std::chrono::milliseconds timeout)
{
    const xmpp::XmlElement command =
        co_await _executeCommand(std::move(node), std::move(formType), std::move(fields), std::move(multiFields),
                                 timeout);
    co_return _noteText(command);
}

QCoro::Task<QStringList> XmppAdminService::_formValues(QString node, QString formType, AdminFields fields,
                                                       QString var)
{
    const xmpp::XmlElement command = co_await _executeCommand(std::move(node), std::move(formType), std::move(fields));
    co_return _fieldValues(command, var);
}

// --- operations

namespace {

// Nodes built here are sent with the form type kAdminNs and those from xep0133() with
// kServiceAdminNs; a new operation has to keep node and form type paired in the same way.
QString own(const char *fragment)
{
    return kAdminNs + QLatin1String(fragment);
}

QString xep0133(const char *fragment)
{
    return kServiceAdminNs + QLatin1String(fragment);
}

} // namespace

// False also covers a timeout, a lost channel or any other AdminException, so it does not prove
// that the account lacks the rights.
QCoro::Task<bool> XmppAdminService::checkIsAdmin()
{
    try {
        const QString text = co_await runCommand(own("#ping"), kAdminNs);
        co_return text.trimmed().toLower() == QLatin1String("ok");
    } catch (const AdminException &) {
        co_return false;
    }
}

QCoro::Task<QList<AdminUserRow>> XmppAdminService::listUsers(QSet<QString> onlineJids)
{
    const QString text = co_await runCommand(own("#list-users"), kAdminNs);
    co_return parseAdminUserList(text, onlineJids);
}

QCoro::Task<QString> XmppAdminService::createInvite()
{
    const QString text = co_await runCommand(own("#create-invite"), kAdminNs);
    // A completed command without notes would otherwise hand the caller an empty link.
    if (text.isEmpty())
        throw AdminException(QStringLiteral("Invite link missing"));
    co_return text;
}

QCoro::Task<> XmppAdminService::addUser(QString username, QString password)
{
    // The account is created on the domain of the signed-in account, so username must be the part
    // before the '@' only.
    const QString jid = username + QLatin1Char('@') + _domain();
    AdminFields fields;
    fields.append({QStringLiteral("accountjid"), jid});
    fields.append({QStringLiteral("password"), password});
    // The add-user form of XEP-0133 asks for the password twice; both values come from the one
    // argument, so they always match.
    fields.append({QStringLiteral("password-verify"), password});
    (void)co_await runCommand(xep0133("#add-user"), kServiceAdminNs, std::move(fields));
    // Runs only after the account was created, since a failed add-user has already left by
    // exception.
    try {
        (void)co_await writeVcard(jid);
    } catch (...) {
        // The account exists; a missing vCard is not worth failing for.
    }
}

// Not a coroutine itself: it passes on runCommand's task, and a failure surfaces when the caller
// awaits it. runCommand takes its parameters by value, so they live on in its own frame after this
// function returns. The other one-line operations work the same way.
QCoro::Task<QString> XmppAdminService::writeVcard(QString jid)
{
    return runCommand(own("#set-vcard"), kAdminNs, {{QStringLiteral("jid"), jid}});
}

QCoro::Task<QString> XmppAdminService::resetPassword(QString jid, QString password)
{
    return runCommand(xep0133("#change-user-password"), kServiceAdminNs,
                      {{QStringLiteral("accountjid"), jid}, {QStringLiteral("password"), password}});
}

QCoro::Task<QString> XmppAdminService::disableUser(QString jid)
{
    return runCommand(own("#disable-user"), kAdminNs, {{QStringLiteral("jid"), jid}});
}

QCoro::Task<QString> XmppAdminService::enableUser(QString jid)
{
    return runCommand(own("#enable-user"), kAdminNs, {{QStringLiteral("jid"), jid}});
}

QCoro::Task<QString> XmppAdminService::endUserSession(QString jid)
{
    return runCommand(own("#end-user-session"), kAdminNs, {{QStringLiteral("jid"), jid}});
}

QCoro::Task<> XmppAdminService::deleteUsers(QStringList jids)
{
    QStringList accounts;
    // Entries without an '@' are dropped silently. If none remain, the call succeeds without
    // sending anything.
    for (const QString &jid : jids) {
        const QString trimmed = jid.trimmed();
        if (trimmed.contains(QLatin1Char('@')))
            accounts << trimmed;
    }
    if (accounts.isEmpty())
        co_return;
    const QString node = xep0133("#delete-user");
    const QString var = QStringLiteral("accountjids");
    // Tries all accounts in a single request first. With three accounts that is one request with a
    // 30-second timeout per round and, if it fails, up to three more with 15 seconds each.
    try {
        AdminMultiFields all;
        all.append({var, accounts});
        (void)co_await runCommand(node, kServiceAdminNs, {}, std::move(all),
                                  accounts.size() > 1 ? kBulkDeleteTimeout : kCommandTimeout);
        co_return;
    } catch (const AdminException &) {
        // With one account the retry would repeat the very same request, so the failure is final.
        // Otherwise the handler just falls through, because co_await is not allowed inside a catch
        // block and the retries must run after it.
        if (accounts.size() == 1)
            throw;
    }
    // Servers that take one account per request: one by one, stopping at the first failure.
    for (const QString &account : accounts) {
        AdminMultiFields one;
        one.append({var, QStringList{account}});
        (void)co_await runCommand(node, kServiceAdminNs, {}, std::move(one));
    }
}

QCoro::Task<QList<AdminInviteRequest>> XmppAdminService::listInviteRequests()
{
    const QString text = co_await runCommand(own("#list-invite-requests"), kAdminNs);
    co_return parseInviteRequests(text);
}

QCoro::Task<QString> XmppAdminService::deleteInviteRequest(QString email)
{
    return runCommand(own("#delete-invite-request"), kAdminNs, {{QStringLiteral("email"), email}});
}

QCoro::Task<QList<AdminOnlineSession>> XmppAdminService::listOnlineSessions()
{
    AdminFields fields;
    // Asks for the complete list instead of a limited number of entries.
    fields.append({QStringLiteral("max_items"), QStringLiteral("all")});
    const QStringList values = co_await _formValues(xep0133("#get-online-users-list"), kServiceAdminNs,
                                                    std::move(fields), QStringLiteral("onlineuserjids"));
    // _fieldValues has already trimmed the values and dropped blank ones, so each session here
    // starts from a non-empty string.
    co_return parseOnlineSessions(values);
}

QCoro::Task<AdminArchiveStats> XmppAdminService::archiveStats()
{
    const QString text = co_await runCommand(own("#archive-stats"), kAdminNs);
    co_return parseArchiveStats(text);
}

QCoro::Task<QStringList> XmppAdminService::listModules()
{
    QStringList modules =
        co_await _formValues(kProsodyModulesNs + QStringLiteral("#list"), kProsodyModulesNs, {},
                             QStringLiteral("modules"));
    // Gives callers a stable order whatever order the server lists the modules in; the sort is
    // case-sensitive.
    std::sort(modules.begin(), modules.end());
    co_return modules;
}

QCoro::Task<QString> XmppAdminService::reloadConfig()
{
    return runCommand(kProsodyConfigNs + QStringLiteral("#reload"), kProsodyConfigNs);
}

// A server that stops before replying appears to the caller as an AdminException for a missing
// response, so that failure alone does not mean the shutdown was refused.
QCoro::Task<QString> XmppAdminService::shutdownServer()
{
    return runCommand(xep0133("#shutdown"), kServiceAdminNs);
}

} // namespace ostrel
