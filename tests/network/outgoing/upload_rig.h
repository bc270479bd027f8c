// An outbox rig whose service uploads: its hooks report progress into MediaUploadProgress and make local
// copies of sent bytes; plus a GET of an uploaded address and a count of the files the server keeps.
#pragma once

#include "data/services/media_upload_progress.h"
#include "network/outgoing/outbox_rig.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

namespace ostrel::test {

struct UploadRig : OutboxRig {
    explicit UploadRig(const QString &user) : OutboxRig(user)
    {
        copies = dir.path() + QStringLiteral("/copies");
        QDir().mkpath(copies);
        wireHooks();
    }
    void wireHooks()
    {
        XmppServiceHooks hooks;
        hooks.setUploadProgress = [this](const QString &id, double value) {
            MediaUploadProgress::instance().set(id, value);
            progress[id] << value;
        };
        hooks.clearUploadProgress = [](const QString &id) { MediaUploadProgress::instance().clear(id); };
        hooks.ensureLocalMediaPath = [this](QByteArray bytes, QString name,
                                            std::optional<QString> local) -> QCoro::Task<QString> {
            if (local && QFile::exists(*local))
                co_return *local;
            const QString path = copies + QStringLiteral("/ostrel_up_%1_%2").arg(++copyCount).arg(name);
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                co_return QString();
            co_return path;
        };
        hooks.seedImageCache = [this](const QString &address, const QByteArray &bytes, const QString &) {
            seeded[address] = bytes;
        };
        service->setHooks(hooks);
    }
    // A new service over the same store, hooks wired again.
    void restart()
    {
        dropService();
        makeService();
        wireHooks();
    }
    QString writeFile(const QString &name, const QByteArray &bytes) const
    {
        const QString path = dir.path() + QLatin1Char('/') + name;
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return path;
    }

    QString copies;
    int copyCount = 0;
    QHash<QString, QList<double>> progress;
    QHash<QString, QByteArray> seeded;
};

// The body of a GET over the fixture's TLS; none unless answered 200.
inline std::optional<QByteArray> httpGet(const QString &address)
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(address)};
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(outboxServer().caFile());
    request.setSslConfiguration(ssl);
    QNetworkReply *reply = network.get(request);
    const bool done = waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(30));
    std::optional<QByteArray> out;
    if (done && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
        out = reply->readAll();
    reply->deleteLater();
    return out;
}

// Files the server's upload component keeps.
inline int storedUploads()
{
    int count = 0;
    QDirIterator it(outboxServer().runDir() + QStringLiteral("/data"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (it.next().contains(QLatin1String("http_file_share")))
            ++count;
    }
    return count;
}

// A small real PNG of the given size.
inline QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

} // namespace ostrel::test
