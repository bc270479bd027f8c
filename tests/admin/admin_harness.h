// An administration service over a connected messaging service on the manual clock, recording every command
// IQ it sends (with its random id replaced by "ID" for golden comparisons).
#pragma once

#include "../network/service_harness.h"
#include "data/network/admin/xmpp_admin_service.h"

#include <QStringList>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace ostrel::test {

class RecordingAdminService : public XmppAdminService {
public:
    using XmppAdminService::XmppAdminService;

    QStringList sent;    // request texts, id replaced by "ID"
    QStringList ids;     // the ids, in order
    std::function<void(const QString &id)> onSend;
    // Changes each reply before the service reads it (what the client library would let through).
    std::function<void(xmpp::XmlElement &reply)> rewriteReply;

protected:
    QCoro::Task<std::optional<xmpp::XmlElement>> _transmit(QString iq, QString id,
                                                            std::chrono::milliseconds timeout) override
    {
        sent << QString(iq).replace(QStringLiteral("id=\"%1\"").arg(id), QStringLiteral("id=\"ID\""));
        ids << id;
        if (onSend)
            onSend(id);
        auto exchange = XmppAdminService::_transmit(std::move(iq), std::move(id), timeout);
        std::optional<xmpp::XmlElement> reply = co_await std::move(exchange);
        if (reply && rewriteReply)
            rewriteReply(*reply);
        co_return reply;
    }
};

struct AdminRig {
    explicit AdminRig(ProsodyServer &server, const QString &user = QStringLiteral("admin"))
        : rig(prosodyRig(server, user)), admin(&rig.service->parts().iq(), rig.service->ownBareJid())
    {
        rig.service->connect();
        connected = rig.connectedCount(1);
    }

    // Runs a command task to its end; each time the count of sent commands reaches the next entry of
    // `silentAt`, lets `wait` pass on the service clock (the server stays silent on that request).
    template<typename T>
    std::optional<T> runSilent(QCoro::Task<T> task, const std::vector<int> &silentAt,
                               std::chrono::milliseconds wait)
    {
        auto out = std::make_shared<std::optional<T>>();
        auto error = std::make_shared<std::exception_ptr>();
        auto done = std::make_shared<bool>(false);
        auto drive = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o, std::shared_ptr<std::exception_ptr> e,
                        std::shared_ptr<bool> fin) -> QCoro::Task<> {
            try {
                o->emplace(co_await std::move(t));
            } catch (...) {
                *e = std::current_exception();
            }
            *fin = true;
        };
        auto runner = drive(std::move(task), out, error, done);
        for (int count : silentAt) {
            EXPECT_TRUE(waitUntil([&] { return *done || admin.sent.size() >= count; }));
            if (*done)
                break;
            QTest::qWait(300); // an answer the server should not give would arrive meanwhile
            rig.clock.advanceAndSettle(wait);
        }
        EXPECT_TRUE(waitUntil([&] { return *done; }));
        if (*error)
            std::rethrow_exception(*error);
        return *out;
    }

    ServiceRig rig;
    RecordingAdminService admin;
    bool connected = false;
};

inline QCoro::Task<bool> finished(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}

// The text of the AdminException the task fails with, or "<no failure>".
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        (void)runTask(std::move(task));
    } catch (const AdminException &e) {
        return e.message;
    }
    return QStringLiteral("<no failure>");
}

} // namespace ostrel::test
