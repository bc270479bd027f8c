#include "stream_management.h"

#include "xmpp/xml_element.h"

#include <algorithm>

namespace ostrel::xmpp {

StreamManagement::StreamManagement(SmStore *store, QString account) : _store(store), _account(std::move(account))
{
    SmPersistedState state = _store->load(_account);
    _streamId = state.streamId;
    _fullJid = state.fullJid;
    _inbound = state.inbound;
    _savedInbound = state.inbound;
    _sent = state.sent;
    _acked = state.acked;
    for (auto &item : state.queue)
        _queue.push_back(std::move(item));
    if (!_queue.empty())
        _sent = std::max(_sent, _queue.back().seq);
    // An earlier run may have written all of them; the server's h says which it handled.
    _written = _sent;
    indexQueue();
}

QString StreamManagement::messageIdOf(const SmQueuedStanza &item)
{
    if (item.kind != u"message")
        return {};
    const auto element = XmlElement::parse(item.xml);
    return element ? element->attribute(u"id") : QString();
}

void StreamManagement::indexQueue()
{
    _messageIds.clear();
    for (const auto &item : _queue) {
        const QString id = messageIdOf(item);
        if (!id.isEmpty())
            ++_messageIds[id];
    }
}

void StreamManagement::forget(const SmQueuedStanza &item)
{
    const QString id = messageIdOf(item);
    const auto it = _messageIds.find(id);
    if (it != _messageIds.end() && --it.value() <= 0)
        _messageIds.erase(it);
}

const SmQueuedStanza *StreamManagement::nextToWrite(int window) const
{
    if (_written >= _sent || _written - _acked >= quint64(std::max(window, 1)) || _queue.empty())
        return nullptr;
    // The queue holds seqs acked+1..sent in order.
    const quint64 index = _written + 1 - _queue.front().seq;
    return index < _queue.size() ? &_queue[std::size_t(index)] : nullptr;
}

std::vector<SmQueuedStanza> StreamManagement::enabled(const QString &streamId, bool resumable, const QString &fullJid)
{
    std::vector<SmQueuedStanza> carried;
    for (const auto &item : _queue) {
        if (item.kind == u"message")
            carried.push_back({quint64(carried.size() + 1), item.kind, item.xml});
    }
    _streamId = resumable ? streamId : QString();
    _fullJid = fullJid;
    _inbound = 0;
    _savedInbound = 0;
    _sent = carried.size();
    _acked = 0;
    _written = 0;
    _active = true;
    _queue.assign(carried.begin(), carried.end());
    indexQueue();
    _store->startSession(_account, _streamId, _fullJid, carried);
    return carried;
}

std::optional<std::vector<SmQueuedStanza>> StreamManagement::resumed(quint32 h, std::vector<SmQueuedStanza> *done)
{
    if (!acknowledge(h, done))
        return std::nullopt;
    // What the server did not handle is written again on this stream.
    _written = _acked;
    _active = true;
    return std::vector<SmQueuedStanza>(_queue.begin(), _queue.end());
}

void StreamManagement::resumeFailed(std::optional<quint32> h, std::vector<SmQueuedStanza> *done)
{
    // An h past what was sent is ignored here: nothing is trimmed on the word of a server that lost the session.
    if (h)
        (void)acknowledge(*h, done);
    _streamId.clear();
    _active = false;
    _store->markNotResumable(_account);
}

std::vector<SmQueuedStanza> StreamManagement::takeLeftoverWithoutSm()
{
    std::vector<SmQueuedStanza> out;
    for (const auto &item : _queue) {
        if (item.kind == u"message")
            out.push_back(item);
    }
    _queue.clear();
    _messageIds.clear();
    _streamId.clear();
    _fullJid.clear();
    _inbound = 0;
    _savedInbound = 0;
    _sent = 0;
    _acked = 0;
    _written = 0;
    _active = false;
    _store->clear(_account);
    return out;
}

void StreamManagement::sessionClosed()
{
    _streamId.clear();
    _active = false;
    _store->markNotResumable(_account);
}

bool StreamManagement::track(const QString &kind, const QString &xml)
{
    if (queueFull())
        return false;
    SmQueuedStanza item{++_sent, kind, xml};
    // A failed write is logged by the store; the stanza stays tracked in memory for this run.
    (void)_store->enqueue(_account, item);
    if (const QString id = messageIdOf(item); !id.isEmpty())
        ++_messageIds[id];
    _queue.push_back(std::move(item));
    return true;
}

bool StreamManagement::acknowledge(quint32 h, std::vector<SmQueuedStanza> *done)
{
    // h counts modulo 2^32; move our 64-bit count forward by the difference. An h that goes backwards or past
    // what we wrote is a protocol error and changes nothing.
    const quint32 delta = h - quint32(_acked);
    if (quint64(delta) > _written - _acked)
        return false;
    if (delta == 0)
        return true;
    _acked += delta;
    while (!_queue.empty() && _queue.front().seq <= _acked) {
        forget(_queue.front());
        if (done)
            done->push_back(std::move(_queue.front()));
        _queue.pop_front();
    }
    _store->ackThrough(_account, _acked);
    return true;
}

StreamManagement::~StreamManagement()
{
    saveInbound();
}

void StreamManagement::countInbound()
{
    ++_inbound;
}

void StreamManagement::saveInbound()
{
    if (!inboundUnsaved())
        return;
    // A failed write is logged by the store; the next save tries again.
    if (_store->setInbound(_account, _inbound))
        _savedInbound = _inbound;
}

} // namespace ostrel::xmpp
