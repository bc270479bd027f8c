// The process-wide, bounded in-memory log that goes into feedback reports.
#pragma once

#include "xmpp/xmpp_log.h"

#include <QMutex>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>

namespace ostrel {

inline constexpr qsizetype kFeedbackLogMaxChars = 65536;
inline constexpr auto kFeedbackReportFileName = "ostrel-log.txt";

// Local time in ISO 8601 without a zone: milliseconds, with the microsecond digits added when not zero.
[[nodiscard]] QString feedbackTimestamp(std::chrono::system_clock::time_point at);

// Hides what must never be kept even when a caller slips: element payloads of message bodies and SASL
// exchanges, and password/token values written as key=value or JSON.
[[nodiscard]] QString redactSecrets(const QString &text);

class FeedbackLog {
public:
    // The one log of the process.
    static FeedbackLog &instance();

    // Installs the hooks once (debug output, uncaught task errors, terminate); later calls do nothing.
    void install();
    [[nodiscard]] bool installed() const;

    // Appends "<timestamp> <text>" with "\r\n" made "\n" and trailing white space removed; blank text adds
    // nothing. The oldest lines go while the log exceeds its bound; the newest line always stays.
    void add(const QString &text);
    // All lines joined by "\n".
    [[nodiscard]] QString dump() const;
    [[nodiscard]] QStringList lines() const;
    // Sum over the lines of their length plus one.
    [[nodiscard]] qsizetype size() const;

    // Writes the draft and the log into "ostrel-log.txt" in `directory` (the private temp directory when
    // empty), replacing an earlier report. The file's path, or empty when it could not be written.
    [[nodiscard]] QString writeReport(const QString &draft, const QString &directory = {}) const;
    // The report's contents as writeReport writes them.
    [[nodiscard]] QString reportText(const QString &draft) const;

    // A sink for the XMPP library: info, warning and error events as "<LEVEL> <line>".
    [[nodiscard]] xmpp::LogSink xmppLogSink();

    // A separate log (tests); the hooks always feed the installed one.
    FeedbackLog() = default;
    FeedbackLog(const FeedbackLog &) = delete;
    FeedbackLog &operator=(const FeedbackLog &) = delete;

private:
    mutable QMutex _mutex;
    std::deque<QString> _lines;
    qsizetype _size = 0;
    bool _installed = false;
};

} // namespace ostrel
