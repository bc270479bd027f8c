#include "data/network/connection/message_carbons.h"

#include "data/network/connection/iq_channel.h"
#include "data/network/connection/spawn_logged.h"
#include "xmpp/carbons.h"

#include <QUuid>

namespace ostrel {

namespace {

QCoro::Task<> discardReply(QCoro::Task<std::optional<xmpp::XmlElement>> task)
{
    (void)co_await std::move(task);
}

} // namespace

MessageCarbons::MessageCarbons(Link link) : _link(std::move(link)) {}

MessageCarbons::~MessageCarbons() = default;

void MessageCarbons::enable()
{
    if (!_link.iq)
        return;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString iq = xmpp::carbons::enableIq(id).toString();
    spawnLogged(discardReply(_link.iq->sendRawIq(iq, id)), QStringLiteral("[carbons]"), _link.log);
}

} // namespace ostrel
