// The texts a person can read or hear on a screen, and the checks that they are all of the chosen language
// and speak of this desktop only.
#pragma once

#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/widgets/vomo_search_field.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSet>
#include <QTextEdit>
#include <QWidget>

namespace ostrel::test {

inline void addShownText(QSet<QString> &out, QString text)
{
    text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    text.remove(QRegularExpression(QStringLiteral("&(?=\\S)"))); // mnemonics
    text = text.trimmed();
    if (!text.isEmpty())
        out.insert(text);
}

// Names, descriptions and action names of an accessible interface and of its painted children (rows of a
// list, cells of a tree) that have no widget of their own.
inline void addAccessibleTexts(QSet<QString> &out, QAccessibleInterface *iface, int depth = 0)
{
    if (!iface || !iface->isValid() || depth > 3)
        return;
    addShownText(out, iface->text(QAccessible::Name));
    addShownText(out, iface->text(QAccessible::Description));
    if (QAccessibleActionInterface *actions = iface->actionInterface())
        for (const QString &name : actions->actionNames())
            addShownText(out, actions->localizedActionName(name));
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface *child = iface->child(i);
        if (child && !qobject_cast<QWidget *>(child->object()))
            addAccessibleTexts(out, child, depth + 1);
    }
}

inline void addWidgetTexts(QSet<QString> &out, const QWidget *w)
{
    if (auto *label = qobject_cast<const QLabel *>(w))
        addShownText(out, label->text());
    if (auto *button = qobject_cast<const QAbstractButton *>(w))
        addShownText(out, button->text());
    if (auto *hint = qobject_cast<const VomoSettingsHint *>(w))
        addShownText(out, hint->text());
    if (auto *search = qobject_cast<const VomoSearchField *>(w))
        addShownText(out, search->hint());
    if (auto *line = qobject_cast<const QLineEdit *>(w))
        addShownText(out, line->placeholderText());
    if (auto *plain = qobject_cast<const QPlainTextEdit *>(w))
        addShownText(out, plain->placeholderText());
    if (auto *rich = qobject_cast<const QTextEdit *>(w))
        addShownText(out, rich->placeholderText());
    if (auto *menu = qobject_cast<const QMenu *>(w)) {
        addShownText(out, menu->title());
        for (const QAction *action : menu->actions()) {
            addShownText(out, action->text());
            if (action->toolTip() != action->text().remove(QLatin1Char('&')))
                addShownText(out, action->toolTip());
        }
    }
    addShownText(out, w->accessibleName());
    addShownText(out, w->accessibleDescription());
    addShownText(out, w->toolTip());
    if (w->isWindow())
        addShownText(out, w->windowTitle());
    if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(const_cast<QWidget *>(w)))
        for (int i = 0; i < iface->childCount(); ++i) {
            QAccessibleInterface *child = iface->child(i);
            if (child && !qobject_cast<QWidget *>(child->object()))
                addAccessibleTexts(out, child);
        }
}

// Every text a person can read or hear under the widget: labels, buttons, hints, placeholders, menus, tool
// tips, accessibility names and the painted rows that the accessibility interfaces expose.
inline QSet<QString> shownTexts(const QWidget *root)
{
    QSet<QString> out;
    addWidgetTexts(out, root);
    for (const QWidget *w : root->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(root))
            continue;
        addWidgetTexts(out, w);
    }
    return out;
}

// The Latin words of a text that are neither names, addresses, numbers nor terms every language keeps;
// `names` adds the names a screen shows (people, files) in lower case.
inline QStringList englishWords(const QString &text, const QSet<QString> &names = {})
{
    static const QSet<QString> kept{
        "ostrel", "vomo", "glint", "neon", "http", "socks5", "ok", "e2e", "xmpp", "url", "websocket", "dtls",
        "srtp", "p2p", "mitm", "qr", "wi", "fi", "push", "english", "alice", "hunter2", "proxy", "jid", "gif",
        "png", "jpg", "pdf", "mp4",
        // key names, printed on the keys themselves
        "ctrl", "shift", "alt", "esc", "enter", "tab"};
    QStringList words;
    for (const QString &token : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        if (token.contains(QLatin1Char('@')) || token.contains(QStringLiteral("://")) || token.contains(QLatin1Char('.'))
            || token.contains(QLatin1Char('-')))
            continue; // an address, a host or a resource name
        for (const QString &word : token.split(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), Qt::SkipEmptyParts))
            if (word.size() >= 2 && word.contains(QRegularExpression(QStringLiteral("[A-Za-z]")))
                && !kept.contains(word.toLower()) && !names.contains(word.toLower()))
                words << word;
    }
    return words;
}

// Names of another platform, its services or keys, and the backticks of unfinished texts.
inline const QRegularExpression &otherPlatformPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\b(macOS|iOS|Android|APNs|CallKit|Telecom|Dock)\\b|⌘|`"));
    return pattern;
}

// The texts of `shown` (one screen in another language) that are also among the English texts of the same
// screen and still hold English words once the phrases that stay English in every language (`fixed`) are
// taken out.
inline QStringList stillEnglish(const QSet<QString> &english, const QSet<QString> &shown,
                                const QSet<QString> &names = {}, const QStringList &fixed = {})
{
    QStringList out;
    for (const QString &text : shown) {
        if (!english.contains(text))
            continue;
        QString rest = text;
        for (const QString &phrase : fixed)
            rest.replace(phrase, QStringLiteral(" "));
        if (!englishWords(rest, names).isEmpty())
            out << text;
    }
    out.sort();
    return out;
}

} // namespace ostrel::test
