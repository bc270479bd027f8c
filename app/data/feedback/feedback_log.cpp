/*
 * Collects recent diagnostic text in memory and turns it into a feedback report. install() hooks
 * Qt's message output, the uncaught-error handler and std::terminate, and these, like the XMPP
 * sink, feed add(). There the text is cleaned, redacted and stamped before it is stored, and the
 * oldest entries are dropped once the size limit is passed. Readers take a copy through lines(),
 * from which dump(), reportText() and writeReport() build their output. The entries and their
 * running size are guarded by one non-recursive mutex.
 */
#include "data/feedback/feedback_log.h"

#include "data/feedback/private_temp_dir.h"
#include "data/feedback/uncaught_errors.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QtGlobal>

#include <cstdio>
#include <exception>

namespace ostrel {

namespace {

// The log that the hooks write to; null until install() has run. The first log to install itself
// keeps the place.
FeedbackLog *s_hooked = nullptr;
QtMessageHandler s_previousMessageHandler = nullptr;
std::terminate_handler s_previousTerminate = nullptr;

void messageHook(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (s_hooked && !message.isEmpty())
        s_hooked->add(message);
    // The earlier handler gets the message unchanged, including empty ones that the log skips, so
    // normal output goes on as before.
    if (s_previousMessageHandler)
        s_previousMessageHandler(type, context, message);
}

void terminateHook()
{
    // std::terminate can also be reached with no active exception; the text then ends in "no
    // exception".
    const QString text = QStringLiteral("uncaught exception: ") + describeException(std::current_exception());
    if (s_hooked)
        s_hooked->add(text);
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (s_previousTerminate)
        s_previousTerminate();
    // A terminate handler must not return, so this ends the process when there was no earlier
    // handler or it came back.
    std::abort();
}

QString chopTrailingSpace(QString text)
{
    // Finds the cut position first and truncates once: "ab \n" has size 4 and is cut at 2. Text of
    // white space alone becomes empty, which add() relies on to drop it.
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

const char *levelName(xmpp::LogLevel level)
{
    switch (level) {
    case xmpp::LogLevel::Debug: return "DEBUG";
    case xmpp::LogLevel::Info: return "INFO";
    case xmpp::LogLevel::Warning: return "WARNING";
    case xmpp::LogLevel::Error: return "ERROR";
    }
    // Reached only by a value outside the four enumerators.
    return "INFO";
}

} // namespace

QString feedbackTimestamp(std::chrono::system_clock::time_point at)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    // Integer division rounds towards zero, so times before 1970 need one less to round down. For
    // -1 microsecond the quotient is 0 and the remainder negative, giving millis -1 and extra 999;
    // extra thus stays within 0 to 999.
    const qint64 millis = micros / 1000 - (micros % 1000 < 0 ? 1 : 0);
    const int extra = int(micros - millis * 1000);
    QString text = QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime)
                       .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Padded to three digits so that it continues the milliseconds: .234 with extra 7 becomes
    // .234007.
    if (extra != 0)
        text += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
    return text;
}

QString redactSecrets(const QString &text)
{
    // Group 1 is the opening tag, 3 the content and 4 the closing tag of the same name. The
    // lookbehind skips self-closing tags, which have no content and would otherwise pair with a
    // later closing tag.
    static const QRegularExpression payload(
        QStringLiteral("(<(body|auth|response|challenge|success|password|token)\\b[^>]*(?<!/)>)(.*?)(</\\2>)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    // Keeps the key and separator and replaces the value up to white space, a quote, "&", "," or
    // ";": token=abc&x=1 becomes token=[redacted]&x=1.
    static const QRegularExpression keyValue(
        QStringLiteral("\\b(password|passwd|token|preauth|secret|pickle|recovery_?phrase)(\"?\\s*[=:]\\s*\"?)([^\\s\"&,;]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // The first pattern needs "<" and the second "=" or ":", so text with none of them cannot
    // match and skips both searches.
    if (!text.contains(QLatin1Char('<')) && !text.contains(QLatin1Char('=')) && !text.contains(QLatin1Char(':')))
        return text;
    QString out = text;
    out.replace(payload, QStringLiteral("\\1[redacted]\\4"));
    out.replace(keyValue, QStringLiteral("\\1\\2[redacted]"));
    return out;
}

FeedbackLog &FeedbackLog::instance()
{
    static FeedbackLog log;
    return log;
}

void FeedbackLog::install()
{
    {
        // The lock covers only the claim. It must be released before the hooks go in, because they
        // call add(), which takes the same mutex.
        QMutexLocker lock(&_mutex);
        if (_installed || s_hooked)
            return;
        _installed = true;
        s_hooked = this;
    }
    s_previousMessageHandler = qInstallMessageHandler(messageHook);
    // The earlier handler is known only once the new one is installed, so the lambda holds a
    // shared slot that this assignment fills.
    auto previous = std::make_shared<UncaughtErrorHandler>();
    *previous = setUncaughtErrorHandler([this, previous](const QString &text) {
        add(text);
        if (*previous)
            (*previous)(text);
        // Not handled: the default report on stderr still happens.
        return false;
    });
    s_previousTerminate = std::set_terminate(terminateHook);
}

bool FeedbackLog::installed() const
{
    QMutexLocker lock(&_mutex);
    return _installed;
}

void FeedbackLog::add(const QString &text)
{
    QString clean = text;
    clean.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    clean = chopTrailingSpace(std::move(clean));
    if (clean.isEmpty())
        return;
    // Redaction comes before storage, so no reader can get at the raw text.
    QString line = feedbackTimestamp(std::chrono::system_clock::now()) + QLatin1Char(' ') + redactSecrets(clean);
    // Nothing below may emit a Qt message: messageHook would call add() again and block on this
    // mutex.
    QMutexLocker lock(&_mutex);
    // The extra one stands for the newline that joins entries. Lines of 10, 20 and 30 characters
    // count as 63.
    _size += line.size() + 1;
    _lines.push_back(std::move(line));
    // A single entry over the limit pushes out all others but stays itself, so _size can exceed
    // the bound.
    while (_size > kFeedbackLogMaxChars && _lines.size() > 1) {
        _size -= _lines.front().size() + 1;
        _lines.pop_front();
    }
}

QString FeedbackLog::dump() const
{
    // lines() does the locking; taking _mutex here as well would deadlock.
    return lines().join(QLatin1Char('\n'));
}

QStringList FeedbackLog::lines() const
{
    QMutexLocker lock(&_mutex);
    return QStringList(_lines.begin(), _lines.end());
}

qsizetype FeedbackLog::size() const
{
    QMutexLocker lock(&_mutex);
    return _size;
}

QString FeedbackLog::reportText(const QString &draft) const
{
    const QStringList all = lines();
    QString text = chopTrailingSpace(draft) + QStringLiteral("\n\n--- log ---\n");
    if (all.isEmpty())
        text += QStringLiteral("(no log lines yet)\n");
    else
        text += all.join(QLatin1Char('\n')) + QLatin1Char('\n');
    return text;
}

QString FeedbackLog::writeReport(const QString &draft, const QString &directory) const
{
    const QString dir = directory.isEmpty() ? privateTempDir() : directory;
    const QString name = QString::fromLatin1(kFeedbackReportFileName);
    // If no private directory could be had, dir is empty; replaceFileExclusively refuses that, and
    // the caller gets an empty path.
    if (!replaceFileExclusively(dir, name, reportText(draft).toUtf8()))
        return {};
    return dir + QLatin1Char('/') + name;
}

xmpp::LogSink FeedbackLog::xmppLogSink()
{
    // The sink holds a bare pointer to this log, which must therefore outlive it.
    return [this](xmpp::LogLevel level, const QString &line) {
        if (level == xmpp::LogLevel::Debug)
            return;
        add(QString::fromLatin1(levelName(level)) + QLatin1Char(' ') + line);
    };
}

} // namespace ostrel
