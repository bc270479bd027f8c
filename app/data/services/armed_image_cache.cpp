/*
 * Keeps a process-wide, bounded list of image URLs in memory and mirrors it to one text file.
 * load() fills the set once from disk; each later new URL restarts a single-shot timer, whose
 * timeout rewrites the whole file. All functions work on one shared state without locking, so they
 * belong on one thread.
 */
#include "data/services/armed_image_cache.h"

#include "data/local/local_files.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <list>

namespace ostrel {

namespace {

// Insertion-ordered set with a capacity; the first inserted goes first.
class BoundedUrlSet {
public:
    explicit BoundedUrlSet(int capacity) : _capacity(capacity) {}

    bool add(const QString &url)
    {
        if (_index.contains(url))
            return false;
        if (int(_order.size()) >= _capacity) {
            // The index entry goes first because its key is read from the list's front; after
            // pop_front() that would be the next URL.
            _index.remove(_order.front());
            _order.pop_front();
        }
        _order.push_back(url);
        _index.insert(url, std::prev(_order.end()));
        return true;
    }
    bool contains(const QString &url) const { return _index.contains(url); }
    QStringList values() const { return QStringList(_order.begin(), _order.end()); }
    void clear()
    {
        _order.clear();
        _index.clear();
    }

private:
    int _capacity;
    std::list<QString> _order;
    QHash<QString, std::list<QString>::iterator> _index;
};

struct ArmedState {
    BoundedUrlSet set{VomoArmedImageCache::kCapacity};
    bool loaded = false;
    QString file;
    QPointer<QTimer> timer; // child of the application
};

ArmedState &state()
{
    static ArmedState s;
    return s;
}

} // namespace

void VomoArmedImageCache::load(const QString &dataRoot)
{
    auto &s = state();
    if (s.loaded)
        return;
    s.loaded = true;
    s.file = dataRoot + QLatin1Char('/') + QLatin1String(kFileName);
    QFile f(s.file);
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QByteArray raw = f.readAll();
    for (const QByteArray &line : raw.split('\n')) {
        // Fills the set directly rather than through the cache's own add(), so reading the file
        // schedules no save. Past kCapacity the earliest lines drop out.
        if (!line.isEmpty())
            s.set.add(QString::fromUtf8(line));
    }
}

void VomoArmedImageCache::add(const QString &url)
{
    if (state().set.add(url))
        _scheduleSave();
}

bool VomoArmedImageCache::contains(const QString &url)
{
    return state().set.contains(url);
}

QStringList VomoArmedImageCache::urls()
{
    return state().set.values();
}

bool VomoArmedImageCache::savePending()
{
    const auto &t = state().timer;
    return t && t->isActive();
}

void VomoArmedImageCache::_scheduleSave()
{
    auto &s = state();
    if (!QCoreApplication::instance())
        return;
    // The static state can outlive the application object; the QPointer then turns null and a new
    // timer is made.
    if (!s.timer) {
        s.timer = new QTimer(QCoreApplication::instance());
        s.timer->setSingleShot(true);
        QObject::connect(s.timer, &QTimer::timeout, [] { _save(); });
    }
    // Starting a running timer restarts it: additions at 0 and 500 ms give one write at about 1300
    // ms.
    s.timer->start(kSaveDelay);
}

void VomoArmedImageCache::_save()
{
    const auto &s = state();
    // Before load() there is no path to write to.
    if (!s.loaded || s.file.isEmpty())
        return;
    writeFileAtomically(s.file, s.set.values().join(QLatin1Char('\n')).toUtf8());
}

void VomoArmedImageCache::_reset()
{
    auto &s = state();
    if (s.timer)
        s.timer->stop();
    s.set.clear();
    s.loaded = false;
    s.file.clear();
}

} // namespace ostrel
