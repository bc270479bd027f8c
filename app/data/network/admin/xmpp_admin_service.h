// Server administration over XEP-0050 ad-hoc commands: the service's own commands, XEP-0133 and Prosody's
// module-list and configuration-reload commands. Every operation fails with AdminException only.
#pragma once

#include "data/network/admin/admin_exception.h"
#include "data/network/admin/admin_parsers.h"
#include "data/network/invites/invite_link.h"
#include "xmpp/xml_element.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>

namespace ostrel {

class IqChannel;

// Single-valued and multi-valued form fields, in the order they are sent.
using AdminFields = QList<std::pair<QString, QString>>;
using AdminMultiFields = QList<std::pair<QString, QStringList>>;

inline const QString kCommandsNs = QStringLiteral("http://jabber.org/protocol/commands");
inline const QString kAdminNs = QStringLiteral("http://%1/protocol/admin").arg(QLatin1String(kDefaultServiceDomain));
inline const QString kServiceAdminNs = QStringLiteral("http://jabber.org/protocol/admin");
inline const QString kProsodyModulesNs = QStringLiteral("http://prosody.im/protocol/modules");
inline const QString kProsodyConfigNs = QStringLiteral("http://prosody.im/protocol/config");

class XmppAdminService {
public:
    static constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::seconds(15);
    static constexpr std::chrono::milliseconds kBulkDeleteTimeout = std::chrono::seconds(30);

    // Commands go over the account's IQ channel; none once the channel is gone.
    XmppAdminService(IqChannel *iq, QString ownBareJid);
    virtual ~XmppAdminService() = default;

    [[nodiscard]] QString ownBareJid() const;

    QCoro::Task<bool> checkIsAdmin();
    QCoro::Task<QList<AdminUserRow>> listUsers(QSet<QString> onlineJids);
    QCoro::Task<QString> createInvite();
    QCoro::Task<> addUser(QString username, QString password);
    QCoro::Task<QString> writeVcard(QString jid);
    QCoro::Task<QString> resetPassword(QString jid, QString password);
    QCoro::Task<QString> disableUser(QString jid);
    QCoro::Task<QString> enableUser(QString jid);
    QCoro::Task<QString> endUserSession(QString jid);
    QCoro::Task<> deleteUsers(QStringList jids);
    QCoro::Task<QList<AdminInviteRequest>> listInviteRequests();
    QCoro::Task<QString> deleteInviteRequest(QString email);
    QCoro::Task<QList<AdminOnlineSession>> listOnlineSessions();
    QCoro::Task<AdminArchiveStats> archiveStats();
    QCoro::Task<QStringList> listModules();
    QCoro::Task<QString> reloadConfig();
    QCoro::Task<QString> shutdownServer();

    // Any command; the text of its notes.
    QCoro::Task<QString> runCommand(QString node, QString formType, AdminFields fields = {},
                                    AdminMultiFields multiFields = {},
                                    std::chrono::milliseconds timeout = kCommandTimeout);

    // The command IQ as sent: one string, attribute values in single quotes.
    [[nodiscard]] static QString buildCommandXml(const QString &id, const QString &domain, const QString &from,
                                                 const QString &node, const QString &action, const AdminFields &fields,
                                                 const QString &formType, const AdminMultiFields &multiFields,
                                                 const QString &sessionId = {});

protected:
    // Hands one IQ to the channel and waits for its reply.
    virtual QCoro::Task<std::optional<xmpp::XmlElement>> _transmit(QString iq, QString id,
                                                                    std::chrono::milliseconds timeout);

private:
    [[nodiscard]] QString _domain() const;
    QCoro::Task<xmpp::XmlElement> _sendAdhoc(QString node, QString action, AdminFields fields, QString formType,
                                             AdminMultiFields multiFields, std::chrono::milliseconds timeout,
                                             QString sessionId = {});
    QCoro::Task<xmpp::XmlElement> _executeCommand(QString node, QString formType, AdminFields fields = {},
                                                  AdminMultiFields multiFields = {},
                                                  std::chrono::milliseconds timeout = kCommandTimeout);
    QCoro::Task<QStringList> _formValues(QString node, QString formType, AdminFields fields, QString var);

    QPointer<IqChannel> _iq;
    QString _ownBareJid;
};

// Helpers of the reply reading, exposed for tests.
[[nodiscard]] std::optional<QString> _commandStatus(const xmpp::XmlElement &command);
[[nodiscard]] std::optional<QString> _iqErrorText(const xmpp::XmlElement &iq);
[[nodiscard]] QStringList _fieldValues(const xmpp::XmlElement &command, const QString &var);
[[nodiscard]] QString _noteText(const xmpp::XmlElement &command);

} // namespace ostrel
