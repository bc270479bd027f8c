// A second process for the host tests:
//   nse-writer PREFIX COUNT   adds COUNT remote reads and push payloads to the shared store
//   forward SOCKET ARGS...    hands ARGS to the instance listening on SOCKET; exit 0 when delivered
#include "host/ostrel_nse_store.h"
#include "host/platform/locked_json_file.h"
#include "host/platform/single_instance.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

using namespace ostrel::host;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("nse-writer")) {
        const QString prefix = args[2];
        const int count = args[3].toInt();
        platform::LockedJsonFile file(OstrelNseStore::storeFile());
        for (int i = 0; i < count; ++i) {
            OstrelNseStore::addRemoteRead(QStringLiteral("%1-%2@example.org/phone").arg(prefix).arg(i));
            const bool ok = file.update([&](QJsonObject &object) {
                QJsonArray inbox = object.value(OstrelNseStore::kPushInbox).toArray();
                QJsonObject payload;
                payload.insert(QStringLiteral("id"), QStringLiteral("%1-%2").arg(prefix).arg(i));
                inbox.append(payload);
                object.insert(OstrelNseStore::kPushInbox, inbox);
                return true;
            });
            if (!ok)
                return 2;
        }
        return 0;
    }
    if (args.size() >= 3 && args[1] == QLatin1String("forward")) {
        const auto result = platform::SingleInstance::forward(args[2], args.mid(3));
        return result == platform::SingleInstance::Forward::Delivered ? 0 : 10 + int(result);
    }
    return 64;
}
