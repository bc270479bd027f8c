/*
 * Builds the page shown for one settings tab as a single column of controls. The constructor keeps
 * a copy of the inputs, picks one builder method by tab, and that method fills the layout from top
 * to bottom. Controls take their starting state from _in.values; edits to those values go through
 * patch, which hands a changed copy to onChanged, while settings outside the values call a
 * callback of their own. Handlers look up their callbacks in _in when they run, so refreshActions
 * can replace them without rebuilding the page. Call options also write to CallPrefs, which is
 * shared beyond this widget.
 */
#include "presentation/settings/vomo_settings_tab_content.h"

#include "data/feedback/uncaught_errors.h"
#include "data/network/call/call_state.h"
#include "l10n/app_localizations.h"
#include "presentation/admin/vomo_admin_controls.h"
#include "presentation/admin/vomo_admin_screens.h"
#include "presentation/admin/vomo_admin_users.h"
#include "presentation/app_state/package_version.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/settings/vomo_account_content.h"
#include "presentation/settings/vomo_settings_controls.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_feedback_guide.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The language is read at the moment of the call and the result is a plain string. Nothing here
// translates a widget again later, so a change of language shows up once the page is built anew.
QString tr3(const char *en, const char *ru, const char *uk)
{
    return vomoPick(AppLocalizations::of(), en, ru, uk);
}

using Options = QList<VomoSettingsSelect::Option>;

// Pairs an untranslated id with a label in the interface language. The ids stay fixed so that a
// stored themePref means the same whichever language is active; changing one would orphan
// preferences that already hold it.
Options themeOptions()
{
    return {{QStringLiteral("light"), tr3("Light (VOMO Glint)", "Светлая (VOMO Glint)", "Світла (VOMO Glint)")},
            {QStringLiteral("dark"), tr3("Dark (Neon)", "Тёмная (Neon)", "Темна (Neon)")},
            {QStringLiteral("system"), tr3("Match system", "Как в системе", "Як у системі")}};
}

// The three languages are written in their own script and skip tr3, so a user who cannot read the
// current interface can still find a familiar one. The system entry is the one label here that is
// translated.
Options languageOptions()
{
    return {{QStringLiteral("system"), tr3("Match system", "Как в системе", "Як у системі")},
            {QStringLiteral("en"), QStringLiteral("English")},
            {QStringLiteral("ru"), QStringLiteral("Русский")},
            {QStringLiteral("uk"), QStringLiteral("Українська")}};
}

// The page layout has zero spacing, so extra room between blocks comes from these fixed-height
// widgets. The result has no parent yet; the caller has to put it into a layout, which gives it an
// owner.
QWidget *gap(int height)
{
    auto *w = new QWidget;
    w->setFixedHeight(height);
    return w;
}

} // namespace

// Giving the layout this widget as its parent installs it as the page's layout, so the builders
// can add to _layout at once. The whole page is built inside the constructor, which means the
// inputs must be complete before it is called.
VomoSettingsTabContent::VomoSettingsTabContent(const VomoSettingsPaneInputs &inputs, VomoEncryptionOps encryption,
                                               QWidget *parent)
    : QWidget(parent), _in(inputs), _ops(std::move(encryption)), _layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("settingsTabContent"));
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(0);
    // There is no default branch, so a compiler that checks enum switches can report a tab added
    // later without a case. Such a tab would otherwise yield a blank page holding nothing but the
    // final stretch.
    switch (_in.tab) {
    case VomoSettingsTab::general: _general(); break;
    case VomoSettingsTab::appearance: _appearance(); break;
    case VomoSettingsTab::notifications: _notifications(); break;
    case VomoSettingsTab::messages: _messages(); break;
    case VomoSettingsTab::privacy: _privacy(); break;
    case VomoSettingsTab::calls: _calls(); break;
    case VomoSettingsTab::encryption: _encryption(); break;
    case VomoSettingsTab::history: _history(); break;
    case VomoSettingsTab::connection: _connection(); break;
    case VomoSettingsTab::updates: _updates(); break;
    case VomoSettingsTab::advanced: _advanced(); break;
    case VomoSettingsTab::account:
        // The two account actions are wrapped by _current, because the account widget keeps them
        // itself and would otherwise hold on to the callbacks from build time after refreshActions
        // has replaced them.
        _add(new VomoAccountContent(_in.ownLocal, _in.ownDomain, _in.values.resource, _current(&VomoSettingsPaneInputs::onSignOut),
                                    _current(&VomoSettingsPaneInputs::onWipeAll)));
        break;
    // The five admin tabs share one builder that switches on _in.tab a second time. A new admin
    // tab therefore needs a case here and another in _adminPanel.
    case VomoSettingsTab::adminUsers:
    case VomoSettingsTab::adminRequests:
    case VomoSettingsTab::adminOnline:
    case VomoSettingsTab::adminServer:
    case VomoSettingsTab::adminHost: _adminPanel(); break;
    }
    // The stretch has to come after the builder's widgets: it takes up the spare height at the
    // bottom and keeps the controls packed at the top. It is also reached when a builder returns
    // early, as _updates and _adminPanel can.
    _layout->addStretch(1);
}

// Swaps in new callbacks and data but builds nothing. Handlers that read _in when clicked pick up
// the change at once, while text, options and enabled states worked out at build time stay as they
// are. Passing inputs with another tab does not switch the page.
void VomoSettingsTabContent::refreshActions(const VomoSettingsPaneInputs &inputs)
{
    // This must be a copy taken before the assignment. A reference to _in.values would already
    // show the incoming values by the time they are put back, and the state the controls were
    // built from would be lost.
    const VomoSettingsValues values = _in.values;
    _in = inputs;
    _in.values = values;
    // _adminUsers is assigned in one place, the adminUsers branch of _adminPanel, so on other tabs
    // this step is skipped. The users page keeps its own copy of these two inputs' roles and has
    // to be told about new ones directly.
    if (_adminUsers)
        _adminUsers->setInputs(inputs.onlineContacts, inputs.inviteDialogRequests);
}

// Takes a pointer to the member and not the function itself, so the choice of callback is put off
// until the returned function runs. An unset callback turns the call into a no-op.
std::function<void()> VomoSettingsTabContent::_current(std::function<void()> VomoSettingsPaneInputs::*field)
{
    // The action in force when it runs; the one given at build time once this tab is gone.
    QPointer<VomoSettingsTabContent> self(this);
    auto built = _in.*field;
    return [self, field, built] {
        // action is a local copy of the function. If the call replaces _in or destroys this tab,
        // the function object being executed stays alive until it returns.
        const auto action = self ? self->_in.*field : built;
        if (action)
            action();
    };
}

// Common route for edits to the settings values. The edit receives the held values and returns a
// changed copy, naming just the fields it touches: ticking read receipts passes a patch with
// readReceipts set and no other member. With no onChanged set, the edit is not even run.
void VomoSettingsTabContent::patch(const std::function<VomoSettingsValues(const VomoSettingsValues &)> &edit)
{
    if (_in.onChanged)
        _in.onChanged(edit(_in.values));
}

// Dims the group and returns the same pointer, so the call can sit inside _add. It works on one
// widget, which is why the builders gather their controls with _column first. The callbacks of the
// controls inside stay connected to patch.
QWidget *VomoSettingsTabContent::_inert(QWidget *group)
{
    vomoSettingsDim(group, 0.55);
    return group;
}

// Puts a v before the version, so 1.4.0 becomes v1.4.0. An empty version gives v… so that the
// field still shows something while no version is known.
QString VomoSettingsTabContent::versionText(const QString &version)
{
    return QStringLiteral("v") + (version.isEmpty() ? QStringLiteral("…") : version);
}

// Gives the widget to this page, which then deletes it under Qt's parent rule. That is why the
// builders may create controls without a parent. The order of the _add calls is the order on
// screen.
void VomoSettingsTabContent::_add(QWidget *widget)
{
    widget->setParent(this);
    _layout->addWidget(widget);
}

// Stacks the widgets in list order inside one box with no margins or spacing. Adding them to the
// layout makes the box their parent, so the box alone needs an owner afterwards; here it gets one
// through _add or a group box.
QWidget *VomoSettingsTabContent::_column(const QList<QWidget *> &widgets)
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget *w : widgets)
        column->addWidget(w);
    return box;
}

void VomoSettingsTabContent::_general()
{
    // v is used while the page is being built. The handlers capture this and go through patch,
    // which reads _in.values at the time of the edit and not at the time of the build.
    const auto &v = _in.values;
    _add(_inert(_column({
        new VomoSettingsField(tr3("Resource name", "Имя ресурса", "Ім'я ресурсу"),
                              new VomoSettingsTextInput(v.resource, [this](const QString &text) {
                                  patch([text](const auto &r) { return r.copyWith({.resource = text}); });
                              })),
        new VomoSettingsCheck(tr3("Launch Ostrel at login", "Запускать Ostrel при входе", "Запускати Ostrel під час входу"),
                              v.launchAtLogin,
                              [this](bool on) { patch([on](const auto &r) { return r.copyWith({.launchAtLogin = on}); }); }),
        new VomoSettingsHint(tr3("Resource identifies this device on the XMPP network (e.g. ostrel-desktop, ostrel-phone).",
                                 "Ресурс обозначает это устройство в сети XMPP (например, ostrel-desktop, ostrel-phone).",
                                 "Ресурс позначає цей пристрій у мережі XMPP (наприклад, ostrel-desktop, ostrel-phone).")),
    })));
}

// Both choices go into the settings values through patch, and nothing in this method applies a
// theme or language. The saving on OK that the hint describes is up to the receiver of onChanged.
void VomoSettingsTabContent::_appearance()
{
    const auto &v = _in.values;
    auto *theme = new VomoSettingsSelect(v.themePref, themeOptions(), [this](const QString &value) {
        patch([value](const auto &r) { return r.copyWith({.themePref = value}); });
    });
    // Object names make a control reachable through findChild or a style sheet selector. They are
    // plain ids, independent of the translated labels, so changing one breaks lookups by that
    // name.
    theme->setObjectName(QStringLiteral("themeSelect"));
    auto *language = new VomoSettingsSelect(v.languagePref, languageOptions(), [this](const QString &value) {
        patch([value](const auto &r) { return r.copyWith({.languagePref = value}); });
    });
    language->setObjectName(QStringLiteral("languageSelect"));
    _add(new VomoSettingsField(tr3("Theme", "Тема", "Тема"), theme));
    _add(new VomoSettingsField(tr3("Language", "Язык", "Мова"), language));
    _add(new VomoSettingsHint(tr3("Theme and language are saved when you click OK. The sun and moon button on the rail "
                                  "toggles light and dark.",
                                  "Тема и язык сохраняются по OK. Кнопка солнца и луны на рейке переключает светлую и "
                                  "тёмную тему.",
                                  "Тема і мова зберігаються після OK. Кнопка сонця і місяця на рейці перемикає світлу і "
                                  "темну тему.")));
}

// Mixes two kinds of settings. The style and the in-focus switch come from _in itself and report
// through callbacks of their own, while the dimmed group below belongs to the settings values and
// goes through patch.
void VomoSettingsTabContent::_notifications()
{
    const auto &v = _in.values;
    // The ids native and custom are what the select works with; the labels are for display. The
    // handler tests onNotificationStyle when a choice is made, so a missing callback means the
    // choice is dropped without an error.
    auto *style = new VomoSettingsSelect(
        _in.notificationStyle,
        {{QStringLiteral("native"), tr3("System notifications", "Системные", "Системні")},
         {QStringLiteral("custom"), tr3("In-app banners", "Всплывающие в приложении", "Спливаючі в програмі")}},
        [this](const QString &value) {
            if (_in.onNotificationStyle)
                _in.onNotificationStyle(value);
        });
    style->setObjectName(QStringLiteral("notificationStyleSelect"));
    _add(new VomoSettingsField(tr3("Notification style", "Стиль уведомлений", "Стиль сповіщень"), style));
    _add(new VomoSettingsHint(tr3("System notifications go through the operating system's notification center; "
                                  "in-app banners are drawn by Ostrel itself.",
                                  "Системные уведомления проходят через центр уведомлений системы; всплывающие баннеры "
                                  "рисует само приложение.",
                                  "Системні сповіщення проходять через центр сповіщень системи; спливаючі банери "
                                  "малює сама програма.")));
    // showInFocus is not part of the settings values, so this switch bypasses patch and onChanged.
    // A receiver that listens to onChanged alone will not hear about it.
    auto *focus = new VomoSettingsCheck(tr3("Show notifications while the app is in focus",
                                            "Показывать уведомления, когда приложение в фокусе",
                                            "Показувати сповіщення, коли програма у фокусі"),
                                        _in.showInFocus, [this](bool on) {
                                            if (_in.onShowInFocus)
                                                _in.onShowInFocus(on);
                                        });
    focus->setObjectName(QStringLiteral("showInFocusCheck"));
    _add(focus);
    _add(gap(10));
    _add(_inert(_column({
        new VomoSettingsCheck(tr3("Desktop notifications", "Уведомления на рабочем столе", "Сповіщення на робочому столі"),
                              v.desktopNotifs,
                              [this](bool on) { patch([on](const auto &r) { return r.copyWith({.desktopNotifs = on}); }); }),
        new VomoSettingsCheck(tr3("Play notification sounds", "Звуки уведомлений", "Звуки сповіщень"), v.soundNotifs,
                              [this](bool on) { patch([on](const auto &r) { return r.copyWith({.soundNotifs = on}); }); }),
        new VomoSettingsHint(tr3("There is no push service on this computer: Ostrel receives messages while it runs, also "
                                 "with its window closed, and shows them as desktop notifications or in-app banners.",
                                 "Службы push на этом компьютере нет: Ostrel получает сообщения, пока запущен, в том "
                                 "числе с закрытым окном, и показывает их как уведомления рабочего стола или баннеры в "
                                 "приложении.",
                                 "Служби push на цьому комп'ютері немає: Ostrel отримує повідомлення, поки запущений, "
                                 "зокрема із закритим вікном, і показує їх як сповіщення робочого столу або банери в "
                                 "програмі.")),
    })));
}

// Both controls record a choice in the settings values and do no more than that here.
// autoDownloadMedia is a string id, one of never, wifi or always, so code that reads it has to
// compare text and not a flag.
void VomoSettingsTabContent::_messages()
{
    const auto &v = _in.values;
    _add(_inert(_column({
        new VomoSettingsCheck(tr3("Show link previews in chats", "Показывать превью ссылок в чатах",
                                  "Показувати попередній перегляд посилань у чатах"),
                              v.previewLinks,
                              [this](bool on) { patch([on](const auto &r) { return r.copyWith({.previewLinks = on}); }); }),
        new VomoSettingsField(
            tr3("Auto-download media", "Автозагрузка медиа", "Автозавантаження медіа"),
            new VomoSettingsSelect(v.autoDownloadMedia,
                                   {{QStringLiteral("never"), tr3("Never", "Никогда", "Ніколи")},
                                    {QStringLiteral("wifi"), tr3("On Wi‑Fi only", "Только по Wi‑Fi", "Лише через Wi‑Fi")},
                                    {QStringLiteral("always"), tr3("Always", "Всегда", "Завжди")}},
                                   [this](const QString &value) {
                                       patch([value](const auto &r) { return r.copyWith({.autoDownloadMedia = value}); });
                                   })),
    })));
}

// Edits lastSeen and readReceipts in the settings values. Nothing in this method tells the server
// about a new choice; unlike the switches in _calls, these have no second place they are written
// to.
void VomoSettingsTabContent::_privacy()
{
    const auto &v = _in.values;
    _add(_inert(_column({
        new VomoSettingsField(
            tr3("Last seen & online", "Был в сети", "Був у мережі"),
            new VomoSettingsSelect(v.lastSeen,
                                   {{QStringLiteral("everyone"), tr3("Everyone", "Все", "Усі")},
                                    {QStringLiteral("contacts"), tr3("Contacts only", "Только контакты", "Лише контакти")},
                                    {QStringLiteral("nobody"), tr3("Nobody", "Никто", "Ніхто")}},
                                   [this](const QString &value) {
                                       patch([value](const auto &r) { return r.copyWith({.lastSeen = value}); });
                                   })),
        new VomoSettingsCheck(tr3("Send read receipts", "Отправлять уведомления о прочтении",
                                  "Надсилати сповіщення про прочитання"),
                              v.readReceipts,
                              [this](bool on) { patch([on](const auto &r) { return r.copyWith({.readReceipts = on}); }); }),
    })));
}

// The page has two kinds of controls. The choice of who may call goes into the settings values
// alone, while the three switches are also written to CallPrefs. None of them sits in a dimmed
// group.
void VomoSettingsTabContent::_calls()
{
    const auto &v = _in.values;
    auto *who = new VomoSettingsSelect(v.callsWho,
                                       {{QStringLiteral("everyone"), tr3("Everyone", "Все", "Усі")},
                                        {QStringLiteral("contacts"), tr3("My contacts", "Мои контакты", "Мої контакти")},
                                        {QStringLiteral("nobody"), tr3("Nobody", "Никто", "Ніхто")}},
                                       [this](const QString &value) {
                                           patch([value](const auto &r) { return r.copyWith({.callsWho = value}); });
                                       });
    who->setObjectName(QStringLiteral("callsWhoSelect"));
    _add(new VomoSettingsField(tr3("Who can call me", "Кто может мне звонить", "Хто може мені телефонувати"), who));
    // Each call option goes into the draft and, in the same step, into the run's call preferences.
    auto p2p = new VomoSettingsCheck(tr3("Allow peer-to-peer audio", "Разрешить P2P-аудио", "Дозволити P2P-аудіо"),
                                     v.callsP2p, [this](bool on) {
                                         // Reads the whole struct, changes one flag and writes it
                                         // back, so the other two switches survive. If lowData is
                                         // on and this one is turned off, the result is allowP2p
                                         // false with lowData still true. Building a fresh
                                         // CallPrefsData instead would reset the rest.
                                         CallPrefsData prefs = CallPrefs::value();
                                         prefs.allowP2p = on;
                                         // CallPrefs is set before patch runs, so code called
                                         // through onChanged already sees the new flag there. It
                                         // is also set when no onChanged is present.
                                         CallPrefs::setValue(prefs);
                                         patch([on](const auto &r) { return r.copyWith({.callsP2p = on}); });
                                     });
    p2p->setObjectName(QStringLiteral("callsP2pCheck"));
    auto low = new VomoSettingsCheck(tr3("Use less data on calls", "Экономить трафик в звонках",
                                         "Економити трафік у дзвінках"),
                                     v.callsLowData, [this](bool on) {
                                         // Starts from the stored preferences again and not from
                                         // values captured at build time, because one of the other
                                         // two switches may have been changed since.
                                         CallPrefsData prefs = CallPrefs::value();
                                         prefs.lowData = on;
                                         CallPrefs::setValue(prefs);
                                         patch([on](const auto &r) { return r.copyWith({.callsLowData = on}); });
                                     });
    low->setObjectName(QStringLiteral("callsLowDataCheck"));
    auto native = new VomoSettingsCheck(tr3("Integrate with system calls", "Интеграция с системными звонками",
                                            "Інтеграція із системними дзвінками"),
                                        v.callsNative, [this](bool on) {
                                            // Same read, change and write order as for the two
                                            // switches above. A further call option needs all
                                            // three parts: its flag in CallPrefsData, its field in
                                            // the settings values, and a handler that updates
                                            // both.
                                            CallPrefsData prefs = CallPrefs::value();
                                            prefs.native = on;
                                            CallPrefs::setValue(prefs);
                                            patch([on](const auto &r) { return r.copyWith({.callsNative = on}); });
                                        });
    native->setObjectName(QStringLiteral("callsNativeCheck"));
    // Until this point the three switches have no parent. These calls give them their owner and
    // fix their order on screen, whatever the order in which they were created.
    _add(p2p);
    _add(low);
    _add(native);
    _add(new VomoSettingsHint(tr3("This desktop has no system call screen: calls show in Ostrel's own call window and "
                                  "as desktop notifications.",
                                  "На этом рабочем столе нет системного экрана звонков: звонки показываются в окне звонка "
                                  "Ostrel и уведомлениями рабочего стола.",
                                  "На цьому робочому столі немає системного екрана дзвінків: дзвінки показуються у вікні "
                                  "дзвінка Ostrel і сповіщеннями робочого столу.")));
    _add(gap(10));
    _add(new VomoSettingsHint(tr3("Calls are end-to-end encrypted (DTLS-SRTP). The server relays signaling and sees call "
                                  "metadata (who, when, duration) — never the audio.",
                                  "Звонки защищены сквозным шифрованием (DTLS-SRTP). Сервер передаёт сигналинг и видит "
                                  "метаданные звонка (кто, когда, длительность) — но не сам звук.",
                                  "Дзвінки захищені наскрізним шифруванням (DTLS-SRTP). Сервер передає сигналінг і бачить "
                                  "метадані дзвінка (хто, коли, тривалість) — але не сам звук.")));
}

// This page edits no settings values. Its buttons start tasks on a VomoEncryptionActions object
// that is built from the operations given to the constructor.
void VomoSettingsTabContent::_encryption()
{
    // Created with this page as parent, so it is deleted along with the page. It has to exist
    // before the guarded pointer below is taken from it.
    _actions = new VomoEncryptionActions(_ops, this);
    _add(new VomoSettingsHint(tr3("Every chat is end-to-end encrypted — only you and the recipient can read it; the server "
                                  "stores ciphertext only. The feedback@ address is a plain support inbox and is not "
                                  "encrypted.",
                                  "Каждый чат защищён сквозным шифрованием — читать его можете только вы и получатель, "
                                  "сервер хранит лишь шифртекст. Адрес feedback@ — обычный ящик поддержки, он не "
                                  "шифруется.",
                                  "Кожен чат захищено наскрізним шифруванням — читати його можете лише ви й отримувач, "
                                  "сервер зберігає тільки шифротекст. Адреса feedback@ — звичайна скринька підтримки, вона "
                                  "не шифрується.")));
    _add(gap(10));
    auto *row = new QWidget;
    auto *flow = new VomoFlowLayout(8, 8, row);
    // A guarded pointer becomes null when the object is deleted. The click handlers hold a copy of
    // it and check it first, so a click that comes after the object is gone does nothing.
    QPointer<VomoEncryptionActions> actions = _actions;
    // Turns a pointer to a member coroutine into a click handler. A click cannot wait for the
    // task, so the task is passed to spawn along with the tag [settings].
    const auto run = [actions](QCoro::Task<> (VomoEncryptionActions::*step)()) {
        return [actions, step] {
            if (actions)
                spawn(((*actions).*step)(), QStringLiteral("[settings]"));
        };
    };
    // One row for each button: label, object name and the step it starts. Adding a button means
    // adding a row, and the order of the rows is the order in the flow layout.
    const struct {
        QString label;
        const char *name;
        QCoro::Task<> (VomoEncryptionActions::*step)();
    } buttons[] = {
        {tr3("Manage recovery code…", "Код восстановления…", "Код відновлення…"), "manageRecoveryButton",
         &VomoEncryptionActions::_manageRecovery},
        {tr3("Link a device…", "Привязать устройство…", "Прив'язати пристрій…"), "linkDeviceButton",
         &VomoEncryptionActions::_linkDevice},
        {tr3("Restore history…", "Восстановить историю…", "Відновити історію…"), "restoreHistoryButton",
         &VomoEncryptionActions::_restoreHistory},
    };
    // run copies the step pointer into the handler, so nothing refers to the local table after the
    // method returns. The names are decoded as Latin-1 and should therefore stay plain ASCII.
    for (const auto &b : buttons) {
        auto *button = new VomoAdminOutlineButton(b.label, run(b.step), false, row);
        button->setObjectName(QString::fromLatin1(b.name));
        flow->addWidget(button);
    }
    _add(row);
}

// historyDays is text, not a number: either a count of days such as 90, or the word forever. Code
// that converts it must deal with forever first, since it does not parse as a number. The choice
// is recorded through patch, and no cached message is removed here.
void VomoSettingsTabContent::_history()
{
    _add(_inert(_column({
        new VomoSettingsField(
            tr3("Keep message history", "Хранить историю сообщений", "Зберігати історію повідомлень"),
            new VomoSettingsSelect(_in.values.historyDays,
                                   {{QStringLiteral("forever"), tr3("Forever", "Всегда", "Завжди")},
                                    {QStringLiteral("365"), tr3("1 year", "1 год", "1 рік")},
                                    {QStringLiteral("90"), tr3("90 days", "90 дней", "90 днів")},
                                    {QStringLiteral("30"), tr3("30 days", "30 дней", "30 днів")}},
                                   [this](const QString &value) {
                                       patch([value](const auto &r) { return r.copyWith({.historyDays = value}); });
                                   })),
        new VomoSettingsHint(tr3("This applies to the message cache on this device; the server's message archive may "
                                 "still keep copies.",
                                 "Это касается кэша сообщений на этом устройстве; архив сообщений на сервере может "
                                 "хранить копии.",
                                 "Це стосується кешу повідомлень на цьому пристрої; архів повідомлень на сервері може "
                                 "зберігати копії.")),
    })));
}

void VomoSettingsTabContent::_connection()
{
    const auto &v = _in.values;
    // Worked out once for this build and passed to the controls as their enabled state. Nothing in
    // this method looks at it again, so a switch between automatic and manual shows in the fields
    // when the page is next built.
    const bool manual = v.manualConnection();
    // Shared factory for the seven text inputs on this page. field is a pointer to the patch
    // member that the input edits, so a call has to pair a value with its own member: v.proxyHost
    // with proxyHost, not with host. Note that the input's constructor takes enabled and obscure
    // before width, an order that differs from this one.
    auto text = [this](const QString &value, bool enabled, auto field, int width, bool obscure = false) {
        return new VomoSettingsTextInput(
            value,
            [this, field](const QString &typed) {
                // The member is chosen at run time, which a designated initializer cannot do, so
                // an otherwise untouched patch is created and one member is assigned through the
                // pointer.
                patch([field, typed](const auto &r) {
                    VomoSettingsPatch p;
                    p.*field = typed;
                    return r.copyWith(p);
                });
            },
            enabled, obscure, width);
    };
    // Both radios use this one handler and differ in the id they are given, auto or manual. The
    // two also receive the same connectionMode, so they agree on which one is selected.
    auto setMode = [this](const QString &mode) {
        patch([mode](const auto &r) { return r.copyWith({.connectionMode = mode}); });
    };
    auto *radios = new VomoSettingsRadioRow({
        new VomoSettingsRadio(tr3("Automatic connection settings", "Автоматические параметры подключения",
                                  "Автоматичні параметри з'єднання"),
                              v.connectionMode, QStringLiteral("auto"), setMode),
        new VomoSettingsRadio(tr3("Manual settings", "Вручную", "Вручну"), v.connectionMode, QStringLiteral("manual"),
                              setMode),
    });
    const QString hostLabel = tr3("Host", "Хост", "Хост");
    const QString portLabel = tr3("Port", "Порт", "Порт");
    auto *server = _column({
        new VomoSettingsRow({new VomoSettingsField(hostLabel, text(v.host, manual, &VomoSettingsPatch::host, 200)),
                             new VomoSettingsField(portLabel, text(v.port, manual, &VomoSettingsPatch::port, 200))}),
        new VomoSettingsField(tr3("WebSocket URL", "URL WebSocket", "URL WebSocket"),
                              text(v.wsUrl, manual, &VomoSettingsPatch::wsUrl, 360)),
    });
    // The login fields need both conditions. With manual on and proxyAuth off, the proxy address
    // can be edited but the user name and password cannot; in automatic mode they stay disabled
    // even if proxyAuth is ticked.
    const bool auth = manual && v.proxyAuth;
    // Apart from the login pair, these controls depend on manual alone. Choosing none as the proxy
    // type does not disable the address fields, and what they hold is kept. The password input is
    // the one created with obscure set to true.
    auto *proxy = _column({
        new VomoSettingsField(tr3("Define your proxy server", "Укажите прокси-сервер", "Вкажіть проксі-сервер"),
                              new VomoSettingsSelect(v.proxyType,
                                                     {{QStringLiteral("none"), tr3("None", "Нет", "Немає")},
                                                      {QStringLiteral("http"), QStringLiteral("HTTP")},
                                                      {QStringLiteral("socks5"), QStringLiteral("SOCKS5")}},
                                                     [this](const QString &value) {
                                                         patch([value](const auto &r) {
                                                             return r.copyWith({.proxyType = value});
                                                         });
                                                     },
                                                     manual)),
        new VomoSettingsRow(
            {new VomoSettingsField(hostLabel, text(v.proxyHost, manual, &VomoSettingsPatch::proxyHost, 200)),
             new VomoSettingsField(portLabel, text(v.proxyPort, manual, &VomoSettingsPatch::proxyPort, 200))}),
        new VomoSettingsCheck(tr3("Authentication required", "Требуется авторизация", "Потрібна автентифікація"),
                              v.proxyAuth,
                              [this](bool on) { patch([on](const auto &r) { return r.copyWith({.proxyAuth = on}); }); },
                              manual),
        new VomoSettingsRow(
            {new VomoSettingsField(tr3("User name", "Имя пользователя", "Ім'я користувача"),
                                   text(v.proxyUser, auth, &VomoSettingsPatch::proxyUser, 200)),
             new VomoSettingsField(tr3("Password", "Пароль", "Пароль"),
                                   text(v.proxyPass, auth, &VomoSettingsPatch::proxyPass, 200, true))}),
    });
    auto *restore = new VomoSettingsLink(tr3("Restore default settings", "Восстановить настройки по умолчанию",
                                             "Відновити типові налаштування"),
                                         [this] {
                                             // The endpoint is copied from _in when the link is
                                             // clicked, not when the page is built, so one
                                             // delivered by refreshActions in the meantime is the
                                             // one used for the defaults.
                                             patch([endpoint = _in.endpoint](const auto &r) {
                                                 return r.restoreConnectionDefaults(endpoint);
                                             });
                                         });
    restore->setObjectName(QStringLiteral("restoreConnectionDefaults"));
    // With status none, the line and the gap after it are left out entirely, and the page starts
    // with the dimmed group.
    if (_in.connectionStatus != VomoConnectionStatus::none) {
        QString status;
        switch (_in.connectionStatus) {
        case VomoConnectionStatus::connected:
            status = tr3("Connected to %1", "Подключено к %1", "Під'єднано до %1");
            break;
        case VomoConnectionStatus::connecting:
            status = tr3("Connecting to %1…", "Подключение к %1…", "З'єднання з %1…");
            break;
        // none was ruled out by the enclosing test, so this branch serves disconnected and would
        // also take in a status that has no case of its own.
        default:
            status = tr3("Not connected to %1", "Нет подключения к %1", "Немає з'єднання з %1");
            break;
        }
        // Shows the address of the endpoint when there is one and falls back to the URL in the
        // settings values. Each translation must keep its %1 for this. The error text is appended
        // afterwards, so a percent sign in it is not mistaken for a placeholder.
        status = status.arg(_in.endpoint ? _in.endpoint->wsUrl : v.wsUrl);
        // An error is shown for the disconnected state alone. One still present while a new
        // attempt is connecting stays hidden.
        if (_in.connectionStatus == VomoConnectionStatus::disconnected && _in.connectionError)
            status += QStringLiteral(" — ") + *_in.connectionError;
        auto *line = new VomoSettingsHint(status);
        line->setObjectName(QStringLiteral("connectionStatus"));
        // The status goes straight into the page and not into the group below, so it keeps full
        // strength while the settings under it are dimmed.
        _add(line);
        _add(gap(10));
    }
    _add(_inert(_column({
        radios,
        new VomoSettingsGroupBox(tr3("Ostrel server", "Сервер Ostrel", "Сервер Ostrel"), server, manual),
        new VomoSettingsGroupBox(tr3("Proxy server", "Прокси-сервер", "Проксі-сервер"), proxy, manual),
        restore,
    })));
}

// The automatic check is a settings value and goes through patch; the version field shows the
// running package. The feedback part comes last because one kind of account leaves the method
// before it.
void VomoSettingsTabContent::_updates()
{
    _add(_inert(_column({new VomoSettingsCheck(
        tr3("Check for updates automatically", "Проверять обновления автоматически", "Перевіряти оновлення автоматично"),
        _in.values.checkUpdates,
        [this](bool on) { patch([on](const auto &r) { return r.copyWith({.checkUpdates = on}); }); })})));
    // The interval is written out in the three texts and not taken from a constant, so a change to
    // the real interval has to be repeated here by hand.
    _add(new VomoSettingsHint(tr3("The version badge checks for updates at start and every 8 hours.",
                                  "Значок версии проверяет обновления при запуске и каждые 8 часов.",
                                  "Значок версії перевіряє оновлення під час запуску і кожні 8 годин.")));
    _add(gap(10));
    // Shown in a text input for the look of a field, but created disabled and with an empty
    // handler, so it cannot start an edit. A version that is not known yet appears as v….
    auto *version = new VomoSettingsTextInput(versionText(runningPackageVersion().first), {}, false, false, 280);
    version->setObjectName(QStringLiteral("versionField"));
    _add(new VomoSettingsField(tr3("Current version", "Текущая версия", "Поточна версія"), version));
    // The account named feedback is the one the link below would open a chat with, so it gets no
    // link, steps or inbox hint. Lower-casing makes Feedback match too. Whatever every account
    // should see has to be added above this test.
    if (_in.ownLocal.toLower() == QLatin1String("feedback"))
        return;
    auto *feedback = new VomoSettingsLink(tr3("Send feedback", "Написать отзыв", "Написати відгук"), [this] {
        if (_in.onOpenFeedback)
            _in.onOpenFeedback();
    });
    feedback->setObjectName(QStringLiteral("sendFeedbackLink"));
    _add(feedback);
    _add(gap(8));
    // The whole list is a single string: line breaks and bullets are part of the text. A
    // translation has to carry them itself, at the same places, to read as a list.
    const QString steps =
        tr3("Worth trying:\n• Send a message, then a photo\n• Reply, edit, and send a voice message\n• Set a status and "
            "check it on another device\n• Close the app and see if the notification arrives",
            "Что проверить:\n• Отправьте сообщение, затем фото\n• Ответьте, отредактируйте и отправьте голосовое\n• "
            "Поставьте статус и посмотрите его с другого устройства\n• Закройте приложение и проверьте, пришло ли "
            "уведомление",
            "Що перевірити:\n• Надішліть повідомлення, потім фото\n• Дайте відповідь, відредагуйте і надішліть "
            "голосове\n• Поставте статус і подивіться його з іншого пристрою\n• Закрийте застосунок і перевірте, чи "
            "прийшло сповіщення");
    const QString note = tr3(
        "If something fails, say what you clicked. Drop a screenshot on the chat, or use Attach. Version, machine specs, "
        "and a log file are added for you.",
        "Если что-то сломалось, напишите, что нажимали. Перетащите скриншот в чат или нажмите «Вложение». Версия, "
        "параметры компьютера и файл лога подставятся сами.",
        "Якщо щось зламалось, напишіть, що натискали. Перетягніть знімок у чат або натисніть «Вкладення». Версія, "
        "параметри комп’ютера і файл журналу підставляться самі.");
    auto *guide = new VomoFeedbackGuide(steps, note);
    _add(guide);
    // Has to follow _add, since a layout can align just a widget it already contains. Left
    // alignment lets the guide keep its preferred width, where it would otherwise be stretched
    // across the page.
    _layout->setAlignment(guide, Qt::AlignLeft);
    // The inbox is on the user's own domain, so the address in the hint changes with the server
    // the account belongs to.
    const QString inbox = QStringLiteral("feedback@") + _in.ownDomain;
    _add(new VomoSettingsHint(tr3("Opens a chat with ", "Открывает чат с ", "Відкриває чат із ") + inbox + QStringLiteral(".")));
}

// None of the controls here touch the settings values. The demo switch and the window reset call
// their own callbacks directly, so they do not pass through onChanged.
void VomoSettingsTabContent::_advanced()
{
    auto *demo = new VomoSettingsCheck(tr3("Show demo content and stub controls", "Показать демо и заглушки",
                                           "Показати демо і заглушки"),
                                       _in.showDemoChrome, [this](bool on) {
                                           if (_in.onShowDemoChrome)
                                               _in.onShowDemoChrome(on);
                                       });
    demo->setObjectName(QStringLiteral("demoCheck"));
    _add(demo);
    _add(new VomoSettingsHint(tr3("Reveals demo workspaces, placeholder buttons, and the ad strip. Nothing here is deleted.",
                                  "Показывает демо-разделы, кнопки-заглушки и рекламную полосу. Ничего не удаляется.",
                                  "Показує демо-розділи, кнопки-заглушки і рекламну смугу. Нічого не видаляється.")));
    _add(gap(10));
    auto *reset = new VomoSettingsLink(tr3("Reset window size and position", "Сбросить размер и положение окна",
                                           "Скинути розмір і положення вікна"),
                                       [this] {
                                           // Looked up at the click, so a callback supplied later
                                           // by refreshActions is used. Without one the link does
                                           // nothing.
                                           if (_in.onResetWindowGeometry)
                                               _in.onResetWindowGeometry();
                                       });
    reset->setObjectName(QStringLiteral("resetWindowLink"));
    _add(reset);
    _add(new VomoSettingsHint(tr3("Restores the default window size and centers it on the current display.",
                                  "Возвращает размер окна по умолчанию и центрирует его на текущем экране.",
                                  "Повертає типовий розмір вікна і центрує його на поточному екрані.")));
    _add(gap(10));
    // The two debug switches are placeholders: unticked, disabled and wired to this empty handler.
    // Making one work takes a real starting value, a handler and an enabled state of true.
    auto noop = [](bool) {};
    _add(new VomoSettingsCheck(tr3("Enable debug logging (demo)", "Отладочный журнал (демо)", "Журнал налагодження (демо)"),
                               false, noop, false));
    _add(new VomoSettingsCheck(tr3("Verbose XMPP trace (demo)", "Подробная трассировка XMPP (демо)",
                                   "Детальне трасування XMPP (демо)"),
                               false, noop, false));
    _add(new VomoSettingsHint(tr3("Developer options are not available in this build; they are shown only to keep the "
                                  "page's layout.",
                                  "Параметры разработчика недоступны в этой сборке; они показаны только для сохранения "
                                  "вида страницы.",
                                  "Параметри розробника недоступні в цій збірці; вони показані лише для збереження "
                                  "вигляду сторінки.")));
}

// Called for the five admin tabs. It checks for the admin service first, then adds the one page
// that matches the tab.
void VomoSettingsTabContent::_adminPanel()
{
    // Returning here keeps the pages below from being created without a service. The message is
    // settled at build time: a service that arrives through refreshActions does not replace it.
    if (!_in.admin) {
        auto *hint = new QLabel(tr3("Admin service unavailable.", "Служба администрирования недоступна.",
                                    "Служба адміністрування недоступна."));
        hint->setObjectName(QStringLiteral("adminUnavailable"));
        hint->setFont(VomoType::sansStyle(12).font());
        auto *theme = new VomoThemeLink(hint);
        // The colour is read once and written into the style sheet as text. name() gives the form
        // #rrggbb, so any transparency in the theme colour is dropped.
        hint->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(theme->colors().textMuted.name()));
        _add(hint);
        return;
    }
    switch (_in.tab) {
    case VomoSettingsTab::adminUsers: {
        auto *users = new VomoAdminUsersContent(_in.admin, _in.ownDomain, _in.ownLocal, _in.onlineContacts,
                                                _in.inviteDialogRequests);
        // Kept so that refreshActions can pass on new contacts and dialog requests; the arguments
        // above cover just the state at build time.
        _adminUsers = users;
        _add(users);
        break;
    }
    case VomoSettingsTab::adminRequests: {
        // The count is forwarded through _in, read at the time of each report, so the page can
        // outlive a change of callback. With no callback set the count is dropped.
        _add(new VomoAdminRequestsContent(_in.admin, [this](int count) {
            if (_in.onInviteCount)
                _in.onInviteCount(count);
        }));
        break;
    }
    case VomoSettingsTab::adminOnline: _add(new VomoAdminOnlineContent(_in.admin)); break;
    case VomoSettingsTab::adminServer: _add(new VomoAdminServerContent(_in.admin)); break;
    case VomoSettingsTab::adminHost: _add(new VomoAdminHostContent(_in.admin)); break;
    // Not reached from the constructor, which calls this method for the admin tabs alone. It
    // covers the remaining enum values, so adding an ordinary tab needs no change here.
    default: break;
    }
}

} // namespace ostrel
