// Records of one call, the call history entries, the process-wide call preferences, and call helpers.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

enum class CallStatus { ringing, connecting, active, ended };
enum class CallDirection { incoming, outgoing };
// noMicrophone and noSpeaker: the call could not start for want of an audio input or output.
enum class CallEndReason { busy, canceled, declined, ended, noAnswer, noMicrophone, noSpeaker };
enum class CallOutcome { completed, missed, declined, canceled, noAnswer, busy };

struct CallPeer {
    QString jid;
    QString name;
    QString initial = QStringLiteral("?");

    // The trimmed display name with its first letter in upper case; the address and "?" when blank.
    [[nodiscard]] static CallPeer of(const QString &jid, const QString &displayName);
    friend bool operator==(const CallPeer &, const CallPeer &) = default;
};

struct CallState {
    bool active = false;
    CallDirection direction = CallDirection::outgoing;
    CallStatus status = CallStatus::ringing;
    CallPeer peer;
    bool muted = false;
    bool speaker = false;
    bool minimized = false;
    std::optional<QDateTime> startedAt;
    int elapsed = 0;
    int quality = 3;
    std::optional<CallEndReason> endReason;
    bool reconnecting = false;
    // Connected, but for a while no sound has come from the microphone or from the peer.
    bool noAudio = false;
    QStringList safetyKey;
    bool safetyVerified = false;

    static const CallState idle;

    // Fields that can change during a call; active, direction and peer stay, and a set startedAt or
    // endReason is never cleared.
    struct Changes {
        std::optional<CallStatus> status{};
        std::optional<bool> muted{};
        std::optional<bool> speaker{};
        std::optional<bool> minimized{};
        std::optional<QDateTime> startedAt{};
        std::optional<int> elapsed{};
        std::optional<int> quality{};
        std::optional<CallEndReason> endReason{};
        std::optional<bool> reconnecting{};
        std::optional<bool> noAudio{};
        std::optional<QStringList> safetyKey{};
        std::optional<bool> safetyVerified{};
    };
    [[nodiscard]] CallState copyWith(const Changes &changes) const;

    [[nodiscard]] bool canMinimize() const;
    friend bool operator==(const CallState &, const CallState &) = default;
};

struct CallLogEntry {
    QString id;
    CallPeer peer;
    CallDirection direction = CallDirection::outgoing;
    CallOutcome outcome = CallOutcome::completed;
    int durationSeconds = 0;
    QDateTime time;
    friend bool operator==(const CallLogEntry &, const CallLogEntry &) = default;
};

struct CallPrefsData {
    bool lowData = false;
    bool allowP2p = true;
    bool native = true;
    friend bool operator==(const CallPrefsData &, const CallPrefsData &) = default;
};

// The run's call preferences, process-wide and in memory only; listeners see every change.
class CallPrefs : public QObject {
    Q_OBJECT
public:
    [[nodiscard]] static CallPrefs &instance();
    [[nodiscard]] static CallPrefsData value() { return instance()._value; }
    static void setValue(const CallPrefsData &value);

signals:
    void valueChanged(const ostrel::CallPrefsData &value);

private:
    CallPrefsData _value;
};

// "m:ss"; negative counts as 0, minutes are neither padded nor wrapped into hours.
[[nodiscard]] QString formatCallTime(qint64 seconds);

// One warning line of call diagnostics ("[call] ..."); never fails.
void callLog(const QString &text) noexcept;

} // namespace ostrel
