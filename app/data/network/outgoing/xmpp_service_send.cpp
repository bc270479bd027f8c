// Outgoing messages: storing them in the outbox, the per-message delivery chain, the plain stanza.
#include "data/local/address_functions.h"
#include "data/local/chat_database.h"
#include "xmpp/carbons.h"
#include "xmpp/message_correction.h"
#include "xmpp/message_reply.h"
#include "xmpp/receipts.h"
#include "xmpp/stanza_builders.h"
#include "xmpp/xml_element.h"
#include "xmpp/xmpp_namespaces.h"
#include "data/network/xmpp_service.h"
#include "data/network/presence/presence_service.h"

#include "crypto/e2e/e2e_background.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace ostrel {

namespace {

const QString kMediaNs = QStringLiteral("ostrel:media");
const QString kConversationDeleteNs = QStringLiteral("urn:yourapp:conversation-delete:1");

// Only a MIME type starting with "image/" gives an image element; anything else, a missing type
// included, becomes a file element with a name.
xmpp::XmlElement mediaElement(const QString &url, const std::optional<QString> &mime, std::optional<qint64> width,
                              std::optional<qint64> height)
{
    const bool image = mime && mime->startsWith(QLatin1String("image/"));
    xmpp::XmlElement out(image ? QStringLiteral("image") : QStringLiteral("file"));
    out.setAttribute(QStringLiteral("url"), url);
    out.setAttribute(QStringLiteral("xmlns"), kMediaNs);
    if (mime)
        out.setAttribute(QStringLiteral("mime"), *mime);
    // Zero and negative sizes are left out, so the receiver sees no size rather than a useless
    // one.
    if (width && *width > 0)
        out.setAttribute(QStringLiteral("width"), QString::number(*width));
    if (height && *height > 0)
        out.setAttribute(QStringLiteral("height"), QString::number(*height));
    if (!image) {
        // The name is the decoded last path segment, so "docs/My%20plan.pdf" gives "My plan.pdf".
        // An address that strict parsing rejects, or one ending in a slash, is used whole as the
        // name.
        const QUrl parsed(url, QUrl::StrictMode);
        QString fileName;
        if (parsed.isValid())
            fileName = parsed.fileName(QUrl::FullyDecoded);
        out.setAttribute(QStringLiteral("name"), fileName.isEmpty() ? url : fileName);
    }
    return out;
}

xmpp::XmlElement textElement(const QString &name, const QString &text)
{
    xmpp::XmlElement out(name);
    out.setText(text);
    return out;
}

} // namespace

QString XmppService::_mediaElement(const QString &url, const std::optional<QString> &mime,
                                   std::optional<qint64> width, std::optional<qint64> height)
{
    return mediaElement(url, mime, width, height).toString();
}

// Builds the plain stanza as text. An empty result means the stored forward payload could not be
// parsed; the other parts are optional, while the origin id and the receipt request are added to
// each stanza that is built.
QString XmppService::_buildMessage(const QString &peer, const QString &body, const QString &id,
                                   const BuildOptions &o)
{
    xmpp::XmlElement out = xmpp::messageStanza(peer, QStringLiteral("chat"), id);
    if (o.attachmentUrl)
        out.appendChild(mediaElement(*o.attachmentUrl, o.attachmentMime, o.attachmentWidth, o.attachmentHeight));
    if (!body.isEmpty())
        out.appendTextChild(QStringLiteral("body"), body);
    if (o.forwardedXml) {
        // A stored payload that does not parse leaves no stanza to send.
        const auto forwarded = xmpp::parseWrapped(QStringLiteral("message"), {}, *o.forwardedXml);
        if (!forwarded)
            return {};
        for (const xmpp::XmlElement &child : forwarded->children())
            out.appendChild(child);
    }
    if (o.replyToStanzaId && !o.replyToStanzaId->isEmpty())
        out.appendChild(xmpp::reply::build(peer, *o.replyToStanzaId));
    if (o.editOfStanzaId && !o.editOfStanzaId->isEmpty())
        out.appendChild(xmpp::correction::replace(*o.editOfStanzaId));
    // The same value as the stanza id, which lets a repeated attempt be recognised by either.
    out.appendChild(xmpp::originId(id));
    if (o.restoreConversation)
        out.appendChild(xmpp::XmlElement(QStringLiteral("conversation-restore"), kConversationDeleteNs));
    out.appendChild(xmpp::receipts::request());
    return out.toString();
}

// Returns the fragment kept in forwardPayloadXml: the comment's body, if any, beside a forwarded
// element that wraps the original message. _buildMessage later unwraps it into the outgoing
// stanza.
QString XmppService::_forwardPayload(const ChatMessage &m, const QString &target, const QString &comment)
{
    xmpp::XmlElement commentBody;
    if (!comment.isEmpty())
        commentBody = textElement(QStringLiteral("body"), comment);
    // The original's sender travels with it: the receiving side labels the forward from it.
    xmpp::XmlElement inner(QStringLiteral("message"), xmpp::kClientNs);
    inner.setAttribute(QStringLiteral("type"), QStringLiteral("chat"));
    if (!m.fromJid.isEmpty())
        inner.setAttribute(QStringLiteral("from"), bareJid(m.fromJid));
    // The id the original had on the wire, or its local id if none was recorded; the origin id
    // below uses the local id in both cases.
    inner.setAttribute(QStringLiteral("id"), m.stanzaId.value_or(m.localId));
    if (!m.body.isEmpty())
        inner.appendTextChild(QStringLiteral("body"), m.body);
    if (m.attachmentUrl) {
        xmpp::XmlElement media = mediaElement(*m.attachmentUrl, m.attachmentMime, m.attachmentWidth, m.attachmentHeight);
        // Nonce and hash are written only together with the key; if one of them is missing, its
        // attribute is present but empty.
        if (m.attachmentKey) {
            media.setAttribute(QStringLiteral("key"), *m.attachmentKey);
            media.setAttribute(QStringLiteral("nonce"), m.attachmentNonce.value_or(QString()));
            media.setAttribute(QStringLiteral("sha256"), m.attachmentSha256.value_or(QString()));
        }
        inner.appendChild(std::move(media));
    }
    if (m.replyToStanzaId)
        inner.appendChild(xmpp::reply::build(target, *m.replyToStanzaId));
    inner.appendChild(xmpp::originId(m.localId));
    xmpp::XmlElement forwarded(QStringLiteral("forwarded"), xmpp::carbons::kForwardNs);
    forwarded.appendChild(std::move(inner));
    return xmpp::toFragment({&commentBody, &forwarded});
}

// Local ids handed to the connection in the current session. The set is emptied on the first call
// after the session waiter changed, so it has to be reached through this method; reading
// _deliveredSet directly could show ids of a lost session.
QSet<QString> &XmppService::_deliveredThisSession()
{
    // The set belongs to one XMPP session: the session waiter is replaced whenever a session is lost.
    if (_deliveredSessionTag != _sessionWaiter) {
        _deliveredSet.clear();
        _deliveredSessionTag = _sessionWaiter;
    }
    return _deliveredSet;
}

// Tells two kinds of failure apart for _deliverOnce: Refused means nothing left and the row may
// wait for another flush, Failed means the stanza text does not parse. The error pointer must not
// be null, since it is written on both paths.
XmppService::PlainSend XmppService::_sendPlain(const QString &stanza, QString *error)
{
    if (!_client || !_sessionReady) {
        *error = QStringLiteral("no session");
        return PlainSend::Refused;
    }
    const auto element = xmpp::XmlElement::parse(stanza, error);
    if (!element)
        return PlainSend::Failed;
    switch (_client->send(*element)) {
    case xmpp::SendResult::Sent:
    // Queued counts as sent, because from here on the connection holds the stanza.
    case xmpp::SendResult::Queued:
        return PlainSend::Sent;
    case xmpp::SendResult::Refused:
        break;
    }
    *error = QStringLiteral("refused by the connection");
    return PlainSend::Refused;
}

// Fills a row for the outbox without storing it. Status 0 is what the flushes look for, and the
// local id later serves as stanza id and origin id. Each call uses up one own timestamp.
ChatMessage XmppService::_newOutgoingRow(const QString &peer, const QString &body) const
{
    ChatMessage row;
    row.localId = newStanzaId();
    row.chatJid = peer;
    row.toJid = peer;
    row.fromJid = _ownBareJid;
    row.body = body;
    row.timestamp = _nextOwnStampMs();
    row.isOutgoing = true;
    row.deliveryStatus = 0;
    return row;
}

// Strictly rising stamps, even if the clock stands still or steps back: after 5000, a clock at
// 4990 gives 5001 and the next call 5002; once the clock reads 6000, the stamp is 6000 again. Two
// messages written in the same millisecond thus keep their order.
qint64 XmppService::_nextOwnStampMs() const
{
    // The server's clock, as measured: both sides of the chat order by it.
    _lastOwnStampMs = std::max(serverNowMs(), _lastOwnStampMs + 1);
    return _lastOwnStampMs;
}

// Takes the newest stored message time into account before own messages get their final stamps.
// The waiter is completed after a store error too, because sendMessage and forwardMessage wait for
// it without a time limit.
QCoro::Task<> XmppService::_seedOwnStamp()
{
    QPointer<XmppService> self(this);
    const std::shared_ptr<ServiceWaiter<bool>> seed = _ownStampSeed;
    std::optional<qint64> latest;
    try {
        latest = co_await _database->globalLatestTimestamp();
    } catch (...) {
        // A store that cannot answer leaves the stamps to the clock.
    }
    if (self && latest)
        self->_noteMessageTime(*latest);
    seed->complete(true);
}

QCoro::Task<bool> XmppService::_takeConversationRestore(QString peer)
{
    // A send restores a deleted conversation at the peer (always for the feedback inbox) and drops the
    // local tombstone.
    ChatDatabase *db = _database;
    // Read before the next line clears it; afterwards the answer would be lost. The clearing also
    // has to come before delivery, since _deliverOnce marks a row failed while its conversation
    // counts as deleted.
    const bool tombstoned = co_await db->isConversationDeleted(peer);
    co_await db->clearConversationDeleted(peer);
    co_return feedbackSendNeedsConversationRestore(peer, tombstoned);
}

// Stores the row first and delivers it second, so a message written offline survives in the
// outbox. With options.deliver set, the caller waits for the attempt and receives its exception,
// though the row is stored by then. If the service goes away meanwhile, the row is still stored
// and returned, only not delivered.
QCoro::Task<ChatMessage> XmppService::sendMessage(QString peer, QString body, OutgoingOptions options)
{
    peer = normalizeJid(peer);
    ChatDatabase *db = _database;
    QPointer<XmppService> self(this);
    // Built before the await: the service may be gone after it.
    ChatMessage row = _newOutgoingRow(peer, body);
    const std::shared_ptr<ServiceWaiter<bool>> seed = _ownStampSeed;
    // Noted before the awaits: a row stamped ahead of the seed has a provisional time and needs a
    // new one, even if the seed finishes during the restore step.
    const bool beforeSeed = !seed->done();
    ServiceClock *clock = _clock;
    const bool restore = co_await _takeConversationRestore(peer);
    if (beforeSeed) {
        co_await seed->wait(*clock, std::nullopt);
        if (self)
            row.timestamp = self->_nextOwnStampMs();
    }
    row.attachmentUrl = options.attachmentUrl;
    row.attachmentMime = options.attachmentMime;
    row.attachmentWidth = options.attachmentWidth;
    row.attachmentHeight = options.attachmentHeight;
    row.replyToStanzaId = options.replyToStanzaId;
    const ChatMessage stored = co_await db->upsertMessage(row);
    // Uses the stored row's time, not that of the local copy.
    co_await db->bumpSessionActivity(peer, stored.timestamp);
    if (self)
        self->_presence->userWroteTo(peer);
    if (options.deliver && self)
        co_await self->_deliver(peer, stored, restore);
    co_return stored;
}

// Stores a row that points to the local file and returns it; upload and delivery follow on their
// own. The size is measured in the background first, so the row already has its dimensions when it
// is stored.
QCoro::Task<ChatMessage> XmppService::sendMedia(QString peer, QByteArray bytes, QString fileName,
                                                std::optional<QString> localPath, QString mime,
                                                std::optional<QString> body, bool deleteLocalAfterUpload,
                                                std::optional<QString> replyToStanzaId)
{
    peer = normalizeJid(peer);
    QPointer<XmppService> self(this);
    const bool image = mime.startsWith(QLatin1String("image/"));
    std::optional<QSize> size;
    if (image) {
        // Without bytes the picture is measured in its file.
        auto decode = [bytes, file = localPath.value_or(QString())]() -> std::optional<QSize> {
            if (!bytes.isEmpty() || file.isEmpty())
                return _imageSizeFromBytes(bytes);
            QImageReader reader(file);
            // Asks the reader for the size instead of loading the whole picture. An unknown size
            // gives nothing, and the row is then stored without dimensions.
            const QSize measured = reader.size();
            if (measured.isValid() && measured.width() > 0 && measured.height() > 0)
                return measured;
            return std::nullopt;
        };
        auto measured = runInBackground(std::move(decode));
        size = co_await std::move(measured);
        if (!self)
            throw std::runtime_error("service gone");
    }
    const QString given = localPath.value_or(QString());
    QString path = given;
    if (_hooks.ensureLocalMediaPath) {
        auto copy = _hooks.ensureLocalMediaPath(bytes, fileName, localPath);
        path = co_await std::move(copy);
        if (!self)
            throw std::runtime_error("service gone");
    }
    // A path that differs from the given one is a copy made by the hook. It is then removed after
    // the upload even if the caller did not ask for that, as the copy serves no one else.
    const bool madeCopy = path != given;

    OutgoingOptions options;
    options.attachmentMime = mime;
    options.attachmentUrl = path;
    options.replyToStanzaId = replyToStanzaId;
    if (size && size->width() > 0 && size->height() > 0) {
        options.attachmentWidth = size->width();
        options.attachmentHeight = size->height();
    }
    // The attachment is still a local path, which must not go on the wire; _uploadThenDeliver
    // takes over delivery below.
    options.deliver = false;
    const QString text = body ? body->trimmed() : QString();
    auto store = sendMessage(peer, text, options);
    const ChatMessage row = co_await std::move(store);
    if (!self)
        co_return row;
    if (image && _hooks.markImageShown)
        _hooks.markImageShown(path);
    _setUploadProgress(row.localId, 0);
    // On a later turn of the event loop, so the caller sees the stored row first.
    const bool deleteLocal = deleteLocalAfterUpload || madeCopy;
    // With this as the timer's context object, Qt drops the call if the service is destroyed
    // before it runs. The lambda is mutable so that the bytes can be moved on rather than copied
    // again.
    QTimer::singleShot(0, this, [this, peer, localId = row.localId, bytes = std::move(bytes), deleteLocal, fileName,
                                 path, mime]() mutable {
        _spawn(_uploadThenDeliver(peer, localId, std::move(bytes), deleteLocal, fileName, path, mime),
               QStringLiteral("[upload]"));
    });
    co_return row;
}

// Sends a recording through sendMedia and has its file removed after the upload. Returns nothing,
// and stores no row, for a file that cannot be opened (-1) or is empty (0).
QCoro::Task<std::optional<ChatMessage>> XmppService::sendVoiceMessage(QString peer, QString filePath)
{
    // Only checked here, off this thread; the upload reads the recording as it sends it.
    auto probe = runInBackground([filePath]() -> qint64 {
        QFile file(filePath);
        return file.open(QIODevice::ReadOnly) ? file.size() : -1;
    });
    const qint64 size = co_await std::move(probe);
    if (size < 1)
        co_return std::nullopt;
    const QString name = QFileInfo(filePath).fileName();
    auto send = sendMedia(peer, QByteArray(), name, filePath, QStringLiteral("audio/mp4"), std::nullopt, true);
    std::optional<ChatMessage> row = co_await std::move(send);
    co_return row;
}

// Stores the forward and returns while its delivery still runs, so delivery errors do not reach
// the caller, unlike in sendMessage.
QCoro::Task<> XmppService::forwardMessage(QString target, ChatMessage message, QString fallbackBody, QString comment,
                                          std::optional<QString> forwardFromChat,
                                          std::optional<QString> forwardFromName)
{
    target = normalizeJid(target);
    comment = comment.trimmed();
    ChatDatabase *db = _database;
    QPointer<XmppService> self(this);
    // Built before the await: the service may be gone after it.
    ChatMessage row = _newOutgoingRow(target, comment.isEmpty() ? fallbackBody : comment);
    const std::shared_ptr<ServiceWaiter<bool>> seed = _ownStampSeed;
    if (!seed->done()) {
        ServiceClock *clock = _clock;
        co_await seed->wait(*clock, std::nullopt);
        if (self)
            row.timestamp = self->_nextOwnStampMs();
    }
    const QString forwardedBody = message.body.trimmed();
    if (!comment.isEmpty() && !forwardedBody.isEmpty())
        row.forwardBody = forwardedBody;
    row.attachmentUrl = message.attachmentUrl;
    row.attachmentMime = message.attachmentMime;
    row.attachmentWidth = message.attachmentWidth;
    row.attachmentHeight = message.attachmentHeight;
    row.replyToStanzaId = message.replyToStanzaId;
    row.forwardFromName = forwardFromName;
    row.forwardFromChat = forwardFromChat;
    // Built once and stored with the row, so a later attempt sends the same content without
    // needing the original message.
    row.forwardPayloadXml = _forwardPayload(message, target, comment);
    const bool restore = co_await _takeConversationRestore(target);
    const ChatMessage stored = co_await db->upsertMessage(row);
    co_await db->bumpSessionActivity(target, stored.timestamp);
    if (self)
        self->_spawn(self->_deliver(target, stored, restore), QStringLiteral("[send]"));
}

// Queues one attempt and runs it when its turn comes. _deliveryChains links attempts for the same
// row, _peerSendTails links messages to the same peer. With A, B and C sent to one peer, B waits
// for A's waiter and C for B's, so they leave in that order.
QCoro::Task<> XmppService::_deliver(QString peer, ChatMessage message, bool restoreConversation, bool inStoreOrder)
{
    const QString localId = message.localId;
    QPointer<XmppService> self(this);
    ServiceClock &clock = *_clock;
    // A send made after the session came but before its outbox flush started goes out behind the outbox.
    bool flushWaitedOut = inStoreOrder;
    if (!inStoreOrder && _sessionReady && !_sessionFlushed->done()) {
        const auto flushed = _sessionFlushed;
        // True if the wait ran out before the flush was done; the check further down then does not
        // wait a second time.
        flushWaitedOut = !(co_await flushed->wait(clock, kSessionFlushWait));
        if (!self)
            co_return;
    }
    std::shared_ptr<ServiceWaiter<bool>> previous;
    if (const auto it = _deliveryChains.find(localId); it != _deliveryChains.end())
        previous = it->second;
    std::shared_ptr<ServiceWaiter<bool>> before;
    // If the peer's tail is this row's own earlier attempt, it is already covered by previous.
    if (const auto it = _peerSendTails.find(peer); it != _peerSendTails.end() && it->second != previous)
        before = it->second;
    auto mine = std::make_shared<ServiceWaiter<bool>>();
    // Lookup and registration happen with no await in between. Otherwise two deliveries could pick
    // the same predecessor and overtake each other.
    _deliveryChains[localId] = mine;
    _peerSendTails[peer] = mine;

    // An earlier attempt for the same row that failed ends this one too: nothing is sent and an
    // exception is thrown below. A failed message ahead of it to the same peer does not stop it.
    bool previousOk = true;
    if (previous) {
        const std::optional<bool> outcome = co_await previous->wait(clock, std::nullopt);
        previousOk = outcome.value_or(false);
    }
    // The message sent before this one to the same peer is on the wire (or has given up) first.
    if (before)
        (void)co_await before->wait(clock, std::nullopt);
    // Started while the link was down and the session came back meanwhile: the session-start flush starts
    // the outbox's older rows first; this one goes after it (or once the wait is over, should the flush be
    // held up by a long catch-up), never left for a flush that may not come.
    if (self && !flushWaitedOut && _sessionReady && !_sessionFlushed->done()) {
        const auto flushed = _sessionFlushed;
        (void)co_await flushed->wait(clock, kSessionFlushWait);
    }
    // Kept until the waiter is completed and the maps are tidied; thrown at once, it would leave
    // later sends waiting without limit.
    std::exception_ptr error;
    if (self && previousOk) {
        try {
            co_await self->_deliverOnce(peer, message, restoreConversation);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Done even if the service is gone, as others may hold this waiter.
    mine->complete(previousOk && !error);
    if (self) {
        const auto it = self->_deliveryChains.find(localId);
        // A later attempt may have put its own waiter here meanwhile; erasing that one would break
        // the order for whoever comes next.
        if (it != self->_deliveryChains.end() && it->second == mine)
            self->_deliveryChains.erase(it);
        const auto tail = self->_peerSendTails.find(peer);
        if (tail != self->_peerSendTails.end() && tail->second == mine)
            self->_peerSendTails.erase(tail);
        self->_dispatchRetract(localId);
    }
    if (error)
        std::rethrow_exception(error);
    if (!previousOk)
        throw std::runtime_error("earlier delivery attempt failed");
}

// Decides what happens to one row: skipped if already handed over, failed if its conversation was
// deleted, left alone while its attachment is local, otherwise sent. Only the feedback inbox gets
// the plain stanza built here; other peers go through _deliverE2eOnce.
QCoro::Task<> XmppService::_deliverOnce(QString peer, ChatMessage message, bool restoreConversation)
{
    const QString localId = message.localId;
    // Handed over already: the connection sends it again on a resumed or new session until the server has it.
    if (_deliveredThisSession().contains(localId) || _awaitsServerAck(localId))
        co_return;
    QPointer<XmppService> self(this);
    ChatDatabase *db = _database;
    const bool feedback = isFeedbackInboxJid(peer);
    if (feedback)
        restoreConversation = true;
    // The feedback inbox skips the deletion check, since a message to it restores the conversation
    // anyway.
    if (!feedback) {
        const bool tombstoned = co_await db->isConversationDeleted(peer);
        if (!self)
            co_return;
        if (tombstoned) {
            co_await _markFailed(localId);
            co_return;
        }
    }
    // Not uploaded yet. The row stays at status 0 and goes out once its attachment has a wire
    // address.
    if (message.attachmentUrl && !isWireAttachmentUrl(message.attachmentUrl))
        co_return;
    if (!feedback) {
        co_await _deliverE2eOnce(peer, message);
        co_return;
    }
    // No status change without a session, so the next flush finds the row again.
    if (!_initialized || !_sessionReady)
        co_return;

    BuildOptions build;
    QString body;
    // The stored payload already contains text, media and reply reference; setting them here as
    // well would put them into the stanza twice.
    if (message.forwardPayloadXml && !message.forwardPayloadXml->isEmpty()) {
        build.forwardedXml = message.forwardPayloadXml;
    } else {
        body = message.body;
        build.attachmentUrl = message.attachmentUrl;
        build.attachmentMime = message.attachmentMime;
        build.attachmentWidth = message.attachmentWidth;
        build.attachmentHeight = message.attachmentHeight;
        build.replyToStanzaId = message.replyToStanzaId;
    }
    build.restoreConversation = restoreConversation;
    // The stanza id and origin id are the local id on every attempt, so a resend merges at the peer.
    const QString stanza = _buildMessage(peer, body, localId, build);
    // Entered before the send and taken out again below unless the stanza was accepted. While the
    // row waits at status 0 for its acknowledgement, this entry keeps the flushes from sending it
    // again.
    _deliveredThisSession().insert(localId);
    QString error;
    const PlainSend sent = _sendPlain(stanza, &error);
    if (sent == PlainSend::Sent) {
        co_await _raiseWhenHandedOff(localId);
        co_return;
    }
    _deliveredThisSession().remove(localId);
    if (sent == PlainSend::Refused) {
        // Nothing went out (queue full or session gone): the row stays in the outbox for the next flush.
        _log(xmpp::LogLevel::Warning, QStringLiteral("[send] %1 deferred: %2").arg(peer, error));
        co_return;
    }
    _log(xmpp::LogLevel::Warning, QStringLiteral("[send] %1 failed: %2").arg(peer, error));
    // The stanza did not parse, and a retry would build the same one from the same row, so it
    // leaves the outbox instead of failing at each flush.
    co_await _markFailed(localId);
}

// Sends to peers other than the feedback inbox. It returns quietly if no session comes in time,
// leaving the row at status 0 for a later flush.
QCoro::Task<> XmppService::_deliverE2eOnce(QString peer, ChatMessage message)
{
    QPointer<XmppService> self(this);
    if (!_initialized || !_sessionReady) {
        (void)co_await _iq->waitUntilSession(kE2eSessionWait);
        if (!self || !_initialized || !_sessionReady)
            co_return;
        // The session came meanwhile: its outbox flush starts older rows first.
        if (!_sessionFlushed->done()) {
            const auto flushed = _sessionFlushed;
            (void)co_await flushed->wait(*_clock, kSessionFlushWait);
            if (!self || !_sessionReady)
                co_return;
        }
    }
    co_await _e2e->ensurePeerE2eDevices(peer, std::nullopt, false);
    if (!self)
        co_return;
    // Attempts overlap (flushes, device-list updates, opening the chat): only a row that still waits goes out.
    const std::optional<ChatMessage> current = co_await _database->getByLocalId(message.localId);
    // Another attempt may have raised the row to 1 during the awaits above, and it must then not
    // go out twice. A row that is missing from the store does not stop the send.
    if (!self || (current && current->deliveryStatus != 0))
        co_return;
    // Encrypted and sent by the encryption layer (xmpp_service_e2e_send.cpp); unattached, the row stays at 0.
    auto deliver = _deliverE2eMessage(peer, std::move(message));
    co_await std::move(deliver);
}

// Reads the row afresh instead of taking the caller's copy, so changes stored during the send are
// not overwritten. It writes only if raiseDeliveryStatus reports a change.
QCoro::Task<> XmppService::_raiseToSent(QString localId)
{
    ChatDatabase *db = _database;
    std::optional<ChatMessage> row = co_await db->getByLocalId(localId);
    if (row && row->isOutgoing && row->raiseDeliveryStatus(1))
        (void)co_await db->upsertMessage(*row);
}

// False without a client. It complements the per-session set, which is emptied on a new session
// while the connection may still hold the stanza.
bool XmppService::_awaitsServerAck(const QString &localId) const
{
    return _client && _client->awaitsAcknowledgement(localId);
}

// Without stream management no acknowledgement will come, so handing the stanza over is the last
// sign there is and the row becomes sent at once.
QCoro::Task<> XmppService::_raiseWhenHandedOff(QString localId)
{
    // With stream management the server's acknowledgement raises it (_raiseAcknowledged).
    if (_client && _client->streamManagementEnabled())
        co_return;
    co_await _raiseToSent(localId);
}

// The ids can be used as local ids because stanzas go out under the row's local id. Each row is
// raised before _dispatchRetract runs for it.
QCoro::Task<> XmppService::_raiseAcknowledged(QStringList ids)
{
    QPointer<XmppService> self(this);
    for (const QString &id : ids) {
        if (!self)
            co_return;
        co_await _raiseToSent(id);
        if (self)
            _dispatchRetract(id);
    }
}

// Sets status 3 directly, which takes the row out of the outbox: flushes read only status 0, and
// resendMessage is the way back. A row no longer in the store is left alone.
QCoro::Task<> XmppService::_markFailed(QString localId)
{
    ChatDatabase *db = _database;
    std::optional<ChatMessage> row = co_await db->getByLocalId(localId);
    if (!row)
        co_return;
    row->deliveryStatus = 3;
    (void)co_await db->upsertMessage(*row);
}

// Puts a row back into the outbox and starts it again. Unlike sendMessage it does not bring back a
// deleted conversation. The timestamp is kept, so the message holds its place in the chat and the
// outbox window still counts from the first send.
QCoro::Task<> XmppService::resendMessage(ChatMessage message)
{
    if (!message.isOutgoing)
        co_return;
    const QString peer = normalizeJid(message.chatJid);
    ChatDatabase *db = _database;
    QPointer<XmppService> self(this);
    const bool tombstoned = co_await db->isConversationDeleted(peer);
    if (tombstoned || !self)
        co_return;
    // Same local id, so the same stanza id and origin id as the first attempt.
    message.deliveryStatus = 0;
    // Stored before delivery starts, because _deliverE2eOnce reads the row again and drops it
    // unless its status is 0.
    const ChatMessage stored = co_await db->upsertMessage(message);
    if (!self)
        co_return;
    if (stored.attachmentUrl && !isWireAttachmentUrl(stored.attachmentUrl))
        _spawn(_reuploadMedia(stored, peer, *stored.attachmentUrl), QStringLiteral("[upload]"));
    else
        _spawn(_deliver(peer, stored), QStringLiteral("[send]"));
}

} // namespace ostrel
