// The machine description and the draft text of a feedback message.
#pragma once

#include <QString>

namespace ostrel {

// Raw facts about the machine; an empty text is unknown.
struct MachineFacts {
    QString model;
    QString cpu;
    QString cores;
    QString ram; // bytes, as read
    QString os;
    QString qt;
    QString desktop;
};

// "" below 1 byte; whole MB (halves away from zero) below 1 GiB; GB with one decimal below 10 GiB, none above.
[[nodiscard]] QString formatBytes(qint64 bytes);
// One line per known fact: model, cpu, "<n> cores", memory, os, Qt, desktop session.
[[nodiscard]] QString formatSpecLines(const MachineFacts &facts);
// "<product> (<build>)", either part left out when empty.
[[nodiscard]] QString formatOsLine(const QString &product, const QString &build);

// What this Linux machine reports about itself (DMI, /proc, os-release, kernel, Qt, desktop session).
[[nodiscard]] MachineFacts readMachineFacts();
// The description for feedback reports; never fails (falls back to what Qt knows).
[[nodiscard]] QString machineSpecs();
[[nodiscard]] QString fallbackSpecs();

// "x64", "arm64", ...: the processor architecture this build is for.
[[nodiscard]] QString feedbackArchLabel();
// "<version>[+<build>] · linux · <arch>\n[<description>\n]"
[[nodiscard]] QString feedbackDraft(const QString &archLabel, const QString &build, const QString &description,
                                    const QString &version);

} // namespace ostrel
