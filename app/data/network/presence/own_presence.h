// The own status: its persisted form, its in-memory form and the presence stanza that carries it.
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace ostrel {

inline const QString kStandardStatusNs = QStringLiteral("ostrel:standard");
inline const QString kXStatusNs = QStringLiteral("ostrel:xstatus");

struct StoredPresence {
    std::optional<QString> standardId;
    std::optional<QString> xStatus;
    bool birthday = false;
    std::optional<QString> xstatusId;
    std::optional<QString> xstatusDesc;
    qint64 updatedAt = 0;

    // JSON object text; keys whose value is unset are left out.
    [[nodiscard]] QString toJson() const;
    // None when the text is not a JSON object or a key holds a value of the wrong type.
    [[nodiscard]] static std::optional<StoredPresence> fromJson(const QString &text);
    friend bool operator==(const StoredPresence &, const StoredPresence &) = default;
};

// The mutable own status the chat state manager keeps: the same six values.
class OwnPresence : public StoredPresence {
public:
    [[nodiscard]] StoredPresence snapshot() const { return *this; }
    void loadFrom(const StoredPresence &stored) { StoredPresence::operator=(stored); }
};

// The own presence stanza, one line without white space.
[[nodiscard]] QString buildPresenceXml(const std::optional<QString> &show, const std::optional<QString> &standardId,
                                       const std::optional<QString> &statusText, std::optional<qint64> ts,
                                       bool birthday, const std::optional<QString> &description,
                                       const std::optional<QString> &xstatusId);

} // namespace ostrel
