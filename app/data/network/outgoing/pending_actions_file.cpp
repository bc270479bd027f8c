/*
 * Keeps retractions, reactions and edits that are still pending in one compact JSON file, with an
 * array for each kind. Reading is lenient: an unusable file gives an empty result, and an
 * incomplete entry is dropped without losing the others. Writing replaces the whole content, so
 * callers pass the full set each time. The key names must stay the same in both functions.
 */
#include "data/network/outgoing/pending_actions_file.h"

#include "data/local/local_files.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ostrel {

namespace {

constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;
// The deepest data written is four levels: root object, reactions array, entry object, emojis
// array.
constexpr int kMaxNesting = 8;

// A missing key or a value that is not a string gives an empty string, which the checks below rely
// on.
QString text(const QJsonObject &o, const char *key)
{
    return o.value(QLatin1String(key)).toString();
}

} // namespace

PendingActions readPendingActions(const QString &path)
{
    PendingActions out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return out;
    const QByteArray bytes = file.readAll();
    // Size and nesting are checked before the parser sees the bytes. Malformed JSON then yields an
    // empty root object, so the loops find nothing.
    if (!jsonNestingWithin(bytes, kMaxNesting))
        return out;
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    for (const QJsonValue &v : root.value(QLatin1String("retracts")).toArray()) {
        const QJsonObject o = v.toObject();
        PendingActions::Retract r{text(o, "localId"), text(o, "peer"), text(o, "targetId")};
        // An empty targetId is accepted here, unlike for reactions and edits.
        if (!r.localId.isEmpty() && !r.peer.isEmpty())
            out.retracts.append(r);
    }
    for (const QJsonValue &v : root.value(QLatin1String("reactions")).toArray()) {
        const QJsonObject o = v.toObject();
        QStringList emojis;
        for (const QJsonValue &e : o.value(QLatin1String("emojis")).toArray())
            emojis << e.toString();
        PendingActions::Reaction r{text(o, "peer"), text(o, "targetId"), emojis};
        // An empty emoji list does not drop the entry.
        if (!r.peer.isEmpty() && !r.targetId.isEmpty())
            out.reactions.append(r);
    }
    for (const QJsonValue &v : root.value(QLatin1String("edits")).toArray()) {
        const QJsonObject o = v.toObject();
        PendingActions::Edit e{text(o, "peer"), text(o, "targetId"), text(o, "body")};
        if (!e.peer.isEmpty() && !e.targetId.isEmpty())
            out.edits.append(e);
    }
    return out;
}

// True means the file now matches the actions. With none left the file is removed, and one that
// never existed counts as success.
bool writePendingActions(const QString &path, const PendingActions &actions)
{
    if (actions.empty())
        return !QFile::exists(path) || QFile::remove(path);
    QJsonArray retracts;
    for (const auto &r : actions.retracts)
        retracts.append(QJsonObject{{"localId", r.localId}, {"peer", r.peer}, {"targetId", r.targetId}});
    QJsonArray reactions;
    for (const auto &r : actions.reactions)
        reactions.append(QJsonObject{{"peer", r.peer}, {"targetId", r.targetId}, {"emojis", QJsonArray::fromStringList(r.emojis)}});
    QJsonArray edits;
    for (const auto &e : actions.edits)
        edits.append(QJsonObject{{"peer", e.peer}, {"targetId", e.targetId}, {"body", e.body}});
    const QJsonObject root{{"retracts", retracts}, {"reactions", reactions}, {"edits", edits}};
    return writeFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Compact));
}

} // namespace ostrel
