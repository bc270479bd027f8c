/*
 * Describes the machine and composes the opening text of a feedback message. readMachineFacts()
 * gathers raw strings from /sys, /proc, the environment and Qt, leaving a fact empty when it
 * cannot be read. formatSpecLines() then drops the unknown facts and formats the rest, and
 * machineSpecs() switches to fallbackSpecs() if nothing remains. feedbackDraft() stands apart from
 * that path and works only on the strings it is given.
 */
#include "data/feedback/machine_specs.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QSysInfo>
#include <QThread>
#include <QtGlobal>

#include <cmath>

namespace ostrel {

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kGiB = 1073741824;
// Longer files are cut here. That does no harm to procField(), which wants the first match only.
constexpr qint64 kMaxFactFileBytes = 1 << 20;

// The literal text "null" counts as unknown, just like blank text.
bool usable(const QString &value)
{
    const QString t = value.trimmed();
    return !t.isEmpty() && t != QLatin1String("null");
}

QString readSmallFile(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file gives the same empty text as an empty one, so callers need no
    // separate error path.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.read(kMaxFactFileBytes)).trimmed();
}

// The value of the first "<key> : value" line of a /proc style file.
QString procField(const QString &text, const QString &key)
{
    // Multiline mode lets ^ and $ match at each line. Only white space may stand between key and
    // colon, so "model" would not match a "model name" line.
    const QRegularExpression re(QStringLiteral("^") + QRegularExpression::escape(key) + QStringLiteral("\\s*:\\s*(.*)$"),
                                QRegularExpression::MultilineOption);
    const auto m = re.match(text);
    return m.hasMatch() ? m.captured(1).trimmed() : QString();
}

} // namespace

QString formatBytes(qint64 bytes)
{
    if (bytes < 1)
        return {};
    // The unit is chosen before rounding, so a value just below 1 GiB reads "1024 MB", and
    // anything under half a MiB reads "0 MB". The units are binary despite their labels.
    if (bytes < kGiB)
        return QString::number(qint64(std::round(double(bytes) / kMiB))) + QStringLiteral(" MB");
    const double gb = double(bytes) / kGiB;
    // 8 GiB gives "8.0 GB" and 16 GiB "16 GB"; 9.96 is still below 10 and gives "10.0 GB".
    return (gb < 10 ? QString::number(gb, 'f', 1) : QString::number(gb, 'f', 0)) + QStringLiteral(" GB");
}

QString formatOsLine(const QString &product, const QString &build)
{
    const QString p = product.trimmed();
    const QString b = build.trimmed();
    if (b.isEmpty())
        return p;
    // Passing both values to one arg() call fills the places in a single pass, so a "%1" or "%2"
    // inside the product name is left alone.
    return p.isEmpty() ? QStringLiteral("(%1)").arg(b) : QStringLiteral("%1 (%2)").arg(p, b);
}

QString formatSpecLines(const MachineFacts &facts)
{
    QStringList lines;
    for (const QString *v : {&facts.model, &facts.cpu})
        if (usable(*v))
            lines << v->trimmed();
    if (usable(facts.cores))
        lines << facts.cores.trimmed() + QStringLiteral(" cores");
    bool ok = false;
    // Memory arrives as decimal text in bytes. Empty or non-numeric text clears ok, and the line
    // is left out, as it is for zero.
    const qint64 ram = facts.ram.trimmed().toLongLong(&ok);
    if (ok && ram > 0)
        lines << formatBytes(ram);
    for (const QString *v : {&facts.os, &facts.qt, &facts.desktop})
        if (usable(*v))
            lines << v->trimmed();
    return lines.join(QLatin1Char('\n'));
}

MachineFacts readMachineFacts()
{
    MachineFacts f;
    const QString vendor = readSmallFile(QStringLiteral("/sys/class/dmi/id/sys_vendor"));
    const QString product = readSmallFile(QStringLiteral("/sys/class/dmi/id/product_name"));
    // The trim removes the joining space when either part is missing, and leaves an empty model
    // when both are.
    f.model = (vendor + QLatin1Char(' ') + product).trimmed();
    f.cpu = procField(readSmallFile(QStringLiteral("/proc/cpuinfo")), QStringLiteral("model name"));
    // Qt counts logical processors, so the figure can be higher than the number of physical cores.
    if (const int n = QThread::idealThreadCount(); n > 0)
        f.cores = QString::number(n);
    const QString memTotal = procField(readSmallFile(QStringLiteral("/proc/meminfo")), QStringLiteral("MemTotal"));
    // The kernel's kB here is 1024 bytes: "16303428 kB" becomes 16694710272, later shown as "16
    // GB". Text of another shape leaves the memory unknown.
    if (const auto m = QRegularExpression(QStringLiteral("^(\\d+)\\s*kB$")).match(memTotal); m.hasMatch())
        f.ram = QString::number(m.captured(1).toLongLong() * 1024);
    f.os = formatOsLine(QSysInfo::prettyProductName(), QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion());
    f.qt = QStringLiteral("Qt ") + QString::fromLatin1(qVersion());
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const QString session = qEnvironmentVariable("XDG_SESSION_TYPE");
    // Borrows the "<a> (<b>)" layout, as in "GNOME (wayland)"; with only the session type known it
    // gives "(wayland)".
    if (!desktop.isEmpty() || !session.isEmpty())
        f.desktop = formatOsLine(desktop, session);
    return f;
}

QString fallbackSpecs()
{
    QStringList lines;
    if (const QString os = QSysInfo::prettyProductName().trimmed(); !os.isEmpty())
        lines << os;
    if (const int n = QThread::idealThreadCount(); n > 0)
        lines << QString::number(n) + QStringLiteral(" cores");
    // Added without a condition, so the fallback has a line even when Qt knows neither the system
    // name nor the thread count.
    lines << feedbackArchLabel();
    return lines.join(QLatin1Char('\n'));
}

QString machineSpecs()
{
    const QString specs = formatSpecLines(readMachineFacts());
    return specs.isEmpty() ? fallbackSpecs() : specs;
}

QString feedbackArchLabel()
{
    // This is the architecture compiled for, so a 32-bit build on a 64-bit system still says
    // "x86".
    const QString arch = QSysInfo::buildCpuArchitecture();
    if (arch == QLatin1String("x86_64"))
        return QStringLiteral("x64");
    if (arch == QLatin1String("i386"))
        return QStringLiteral("x86");
    return arch; // "arm64", "riscv64", ...
}

// All four parameters are strings, so swapped arguments compile unnoticed; the version comes last
// here but first in the text.
QString feedbackDraft(const QString &archLabel, const QString &build, const QString &description,
                      const QString &version)
{
    QString text = version.trimmed();
    if (const QString b = build.trimmed(); !b.isEmpty())
        text += QLatin1Char('+') + b;
    text += QStringLiteral(" · linux · ") + archLabel.trimmed();
    const QString d = description.trimmed();
    // Both branches end in a newline. Version 1.4, build 77 and no description give "1.4+77 ·
    // linux · x64" and a line break.
    text += d.isEmpty() ? QStringLiteral("\n") : QLatin1Char('\n') + d + QLatin1Char('\n');
    return text;
}

} // namespace ostrel
