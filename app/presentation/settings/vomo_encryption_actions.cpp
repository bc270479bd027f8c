/*
 * Drives the recovery code, device link and history restore dialogs as coroutines that suspend
 * while a dialog or an account operation is pending. A flow hands showVomoDialog a builder that
 * creates the widgets and wires them to the route; a button closes the route with a value, and the
 * flow decides its next step from that value. The tab can vanish during a wait, so a flow checks a
 * QPointer to its own object and then _onScreen before it goes on. Operations are copied out of
 * _ops before they are awaited, and exceptions from awaited operations are logged and turned into
 * a fallback outcome.
 */
#include "presentation/settings/vomo_encryption_actions.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/entry/vomo_device_link_panel.h"
#include "presentation/entry/vomo_device_link_scanner.h"
#include "presentation/settings/settings_alert.h"
#include "presentation/settings/settings_glyphs.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_dialog.h"
#include "presentation/widgets/vomo_glossy_button.h"

#include <QAbstractButton>
#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

#include <memory>

namespace ostrel {

namespace {

constexpr auto kTag = "[settings]";

// The language is looked up on each call, so a dialog's texts are settled when its builder runs,
// not when the flow starts.
QString tr3(const char *en, const char *ru, const char *uk)
{
    return vomoPick(AppLocalizations::of(), en, ru, uk);
}

// One row of the link sheet: an icon and a label.
class SheetRow : public QAbstractButton {
public:
    // The label is stored as the button's own text, which paintEvent reads back; the theme link is
    // a child of the row and is deleted with it.
    SheetRow(const QString &icon, const QString &label, QWidget *parent)
        : QAbstractButton(parent), _icon(icon), _theme(new VomoThemeLink(this))
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
        setMinimumHeight(44);
        // The fixed vertical policy holds the row at the 44 px of sizeHint, while the width
        // follows the sheet.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return {300, 44}; }

protected:
    // QAbstractButton draws nothing itself, so the hover background, the icon and the label all
    // have to be painted here.
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.hoverBg);
            p.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        // Centres the 20 px icon vertically: at a height of 44 it starts at (44 - 20) / 2 = 12 and
        // ends at 32.
        SettingsGlyphs::paint(p, _icon, QRectF(12, (height() - 20) / 2.0, 20, 20), c.textSecondary, 1.6);
        p.setPen(c.text);
        p.setFont(VomoType::sansStyle(13, 600).font());
        // The text starts at 44, which is the 12 px margin, the 20 px icon and a 12 px gap. Taking
        // 52 off the width leaves 8 px free on the right, so a 300 px row gives the label 248 px.
        p.drawText(QRectF(44, 0, width() - 52, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    QString _icon;
    VomoThemeLink *_theme;
};

// Adds the confirming button of a plain message dialog; a click closes the route with true, a
// value the flows here don't read.
QPushButton *addOk(VomoSettingsAlert *alert, VomoDialogRoute &route)
{
    // The click handler outlives this call, so it holds the route weakly and does nothing once the
    // route is gone.
    QPointer<VomoDialogRoute> r = &route;
    auto *ok = alert->addFilledAction(QStringLiteral("OK"), QStringLiteral("ok"));
    QObject::connect(ok, &QAbstractButton::clicked, alert, [r] {
        if (r)
            r->close(true);
    });
    return nullptr;
}

} // namespace

// Only the success text uses rows; a failure is described by its kind alone. The switch has no
// default, so compilers that warn about unhandled enumerators can point out a new Failure value.
QString historyRestoreText(const VomoHistoryRestore &result)
{
    switch (result.failure) {
    case VomoHistoryRestore::Failure::none:
        // Every translation must keep its %1, because arg fills in the count after the language is
        // picked: with 120 rows the English text reads "Restored 120 messages from the server
        // backup."
        return tr3("Restored %1 messages from the server backup.", "Восстановлено сообщений из резервной копии: %1.",
                   "Відновлено повідомлень із резервної копії: %1.")
            .arg(result.rows);
    case VomoHistoryRestore::Failure::wrongCode:
        return tr3("This recovery code doesn't open the backup. Check the code and try again.",
                   "Этот код восстановления не открывает резервную копию. Проверьте код и попробуйте ещё раз.",
                   "Цей код відновлення не відкриває резервну копію. Перевірте код і спробуйте ще раз.");
    case VomoHistoryRestore::Failure::noBackup:
        return tr3("The server holds no history backup for this account.",
                   "На сервере нет резервной копии истории для этого аккаунта.",
                   "На сервері немає резервної копії історії для цього облікового запису.");
    case VomoHistoryRestore::Failure::stale:
        return tr3("The server's history backup is older than this device's history; nothing was restored.",
                   "Резервная копия истории на сервере старее истории на этом устройстве; ничего не восстановлено.",
                   "Резервна копія історії на сервері старіша за історію на цьому пристрої; нічого не відновлено.");
    case VomoHistoryRestore::Failure::unavailable:
        return tr3("The history couldn't be restored: the server didn't answer. Try again later.",
                   "Не удалось восстановить историю: сервер не ответил. Попробуйте позже.",
                   "Не вдалося відновити історію: сервер не відповів. Спробуйте пізніше.");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

// The tab becomes the QObject parent, so deleting the tab deletes this object too, even while one
// of its coroutines is suspended.
VomoEncryptionActions::VomoEncryptionActions(VomoEncryptionOps ops, QWidget *tab)
    : QObject(tab), _ops(std::move(ops)), _tab(tab)
{
}

// isVisible is false when any ancestor is hidden, so a tab on a page that was switched away counts
// as off screen although it still exists.
bool VomoEncryptionActions::_onScreen() const
{
    return _tab && _tab->isVisible();
}

// The strings are taken by value because a coroutine keeps reference parameters as references, and
// these could dangle after the first suspension.
QCoro::Task<> VomoEncryptionActions::_showMessage(QString title, QString text, QString name)
{
    QPointer<QWidget> tab = _tab;
    if (!tab)
        co_return;
    // Captures copies, so the builder relies on no local of this coroutine.
    VomoDialogBuilder builder = [title, text, name](VomoDialogRoute &route) -> QWidget * {
        auto *alert = new VomoSettingsAlert(title, vomoSettingsAlertText(text));
        alert->setObjectName(name);
        addOk(alert, route);
        return alert;
    };
    co_await showVomoDialog(tab, std::move(builder));
}

QCoro::Task<> VomoEncryptionActions::_manageRecovery()
{
    QPointer<VomoEncryptionActions> self(this);
    // The copy lives in the coroutine frame and keeps the callable and its captures alive during
    // the wait, even if this object and its _ops are destroyed meanwhile.
    auto read = _ops.recoveryPhrase;
    std::optional<QString> phrase;
    if (read) {
        try {
            phrase = co_await read();
        } catch (const std::exception &e) {
            qWarning().noquote() << kTag << "recovery code read failed:" << e.what();
            phrase.reset();
        }
    }
    // The order matters: self must be tested first, since _onScreen reads a member of an object
    // that may be gone.
    if (!self || !self->_onScreen())
        co_return;
    // A missing operation, a failed read, no value and an empty string all count as having no
    // code, and lead to the explanatory text instead of an empty label.
    const bool has = phrase && !phrase->isEmpty();
    const QString shown = has ? *phrase : QString();
    phrase.reset();
    VomoDialogBuilder builder = [has, shown](VomoDialogRoute &route) -> QWidget * {
        QLabel *body = nullptr;
        if (has) {
            body = new QLabel(shown);
            body->setObjectName(QStringLiteral("recoveryCode"));
            body->setWordWrap(true);
            // Lets the user select and copy the code with mouse or keyboard while the label stays
            // read-only.
            body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
            body->setFont(VomoType::monoStyle(std::nullopt, 16).font());
            auto *theme = new VomoThemeLink(body);
            body->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(theme->colors().text.name()));
        } else {
            body = vomoSettingsAlertText(tr3(
                "This device was linked from another device and doesn't store the recovery code. Open Settings → "
                "Manage recovery code on the device that created this account to see it.",
                "Это устройство привязано к другому и не хранит код восстановления. Чтобы увидеть его, откройте "
                "Настройки → Код восстановления на устройстве, где был создан аккаунт.",
                "Цей пристрій прив'язано до іншого і він не зберігає код відновлення. Щоб побачити його, відкрийте "
                "Налаштування → Код відновлення на пристрої, де було створено обліковий запис."));
            body->setObjectName(QStringLiteral("noRecoveryCode"));
        }
        auto *alert = new VomoSettingsAlert(tr3("Manage recovery code…", "Код восстановления…", "Код відновлення…"), body);
        alert->setObjectName(QStringLiteral("recoveryCodeDialog"));
        addOk(alert, route);
        return alert;
    };
    co_await showVomoDialog(_tab, std::move(builder));
}

QCoro::Task<> VomoEncryptionActions::_linkDevice()
{
    QPointer<VomoEncryptionActions> self(this);
    if (!_onScreen())
        co_return;
    // The sheet only reports which row was pressed; the chosen flow starts after the sheet has
    // closed, so its dialog doesn't open on top of this one.
    VomoDialogBuilder builder = [](VomoDialogRoute &route) -> QWidget * {
        auto *body = new QWidget;
        auto *column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        column->addWidget(vomoSettingsAlertText(
            tr3("Show the code on the device without a camera; scan it on the device with a camera.",
                "Покажите код на устройстве без камеры; отсканируйте его на устройстве с камерой.",
                "Покажіть код на пристрої без камери; відскануйте його на пристрої з камерою.")));
        column->addSpacing(8);
        QPointer<VomoDialogRoute> r = &route;
        auto *show = new SheetRow(QStringLiteral("qr"), tr3("Show a QR code", "Показать QR-код", "Показати QR-код"), body);
        show->setObjectName(QStringLiteral("linkShow"));
        auto *scan = new SheetRow(QStringLiteral("scan"), tr3("Scan a QR code", "Сканировать QR-код", "Сканувати QR-код"),
                                  body);
        scan->setObjectName(QStringLiteral("linkScan"));
        QObject::connect(show, &QAbstractButton::clicked, body, [r] {
            // The strings "show" and "scan" are the contract between the rows and the comparison
            // after the wait; both ends must change together.
            if (r)
                r->close(QStringLiteral("show"));
        });
        QObject::connect(scan, &QAbstractButton::clicked, body, [r] {
            if (r)
                r->close(QStringLiteral("scan"));
        });
        column->addWidget(show);
        column->addWidget(scan);
        auto *alert = new VomoSettingsAlert(tr3("Link a device…", "Привязать устройство…", "Прив'язати пристрій…"), body);
        alert->setObjectName(QStringLiteral("linkSheet"));
        return alert;
    };
    const std::optional<QVariant> choice = co_await showVomoDialog(_tab, std::move(builder));
    if (!self || !self->_onScreen() || !choice)
        co_return;
    // Any other value ends the flow without a further dialog. Nothing touches self after these
    // awaits, so no further check is needed.
    if (choice->toString() == QLatin1String("show"))
        co_await self->_showDeviceLinkQr();
    else if (choice->toString() == QLatin1String("scan"))
        co_await self->_scanDeviceLink();
}

QCoro::Task<> VomoEncryptionActions::_showDeviceLinkQr()
{
    QPointer<VomoEncryptionActions> self(this);
    auto start = _ops.startDeviceLink;
    if (!start)
        co_return;
    std::optional<QString> payload;
    try {
        // If this throws, payload stays unset and the check below ends the flow without opening a
        // dialog.
        payload = co_await start();
    } catch (const std::exception &e) {
        qWarning().noquote() << kTag << "linking offer failed:" << e.what();
    }
    if (!self || !self->_onScreen() || !payload || payload->isEmpty())
        co_return;
    auto watch = self->_ops.watchLinkProgress;
    const QString qr = *payload;
    // Shared between the builder, which fills it in when the panel is created, and this coroutine,
    // which calls it after the dialog ends. A plain local captured by copy would leave the
    // coroutine with an empty function.
    auto stop = std::make_shared<std::function<void()>>();
    VomoDialogBuilder builder = [qr, watch, stop](VomoDialogRoute &route) -> QWidget * {
        auto *panel = new VomoDeviceLinkPanel(qr);
        panel->setObjectName(QStringLiteral("deviceLinkPanel"));
        panel->setTitleKey("linkDevice.qrTitle");
        panel->setMaximumWidth(360);
        QPointer<VomoDialogRoute> r = &route;
        panel->onCancel = [r] {
            if (r)
                r->dismiss();
        };
        if (watch) {
            // A progress report may arrive after the panel has been deleted, so the callback
            // checks a weak pointer first.
            QPointer<VomoDeviceLinkPanel> shown = panel;
            *stop = watch([shown](const DeviceLinkProgress &progress) {
                if (shown)
                    shown->setProgress(progress);
            });
        }
        return panel;
    };
    co_await showVomoDialog(_tab, std::move(builder));
    // Ends the progress subscription however the dialog was closed. It uses only the shared
    // function and not self, so it also works when this object was deleted meanwhile; the function
    // is empty when there was no watch operation.
    if (*stop)
        (*stop)();
}

QCoro::Task<> VomoEncryptionActions::_scanDeviceLink()
{
    QPointer<VomoEncryptionActions> self(this);
    const bool camera = _ops.scannerUsesCamera;
    VomoDialogBuilder builder = [camera](VomoDialogRoute &route) -> QWidget * {
        auto *scanner = new VomoDeviceLinkScanner(nullptr, camera);
        scanner->setObjectName(QStringLiteral("deviceLinkScanner"));
        QPointer<VomoDialogRoute> r = &route;
        // A read code closes the route with its text as the result, while cancelling dismisses it
        // without passing a value.
        scanner->onCode = [r](const QString &text) {
            if (r)
                r->close(text);
        };
        scanner->onCancel = [r] {
            if (r)
                r->dismiss();
        };
        return scanner;
    };
    const std::optional<QVariant> read = co_await showVomoDialog(_tab, std::move(builder));
    if (!self || !self->_onScreen() || !read)
        co_return;
    const QString code = read->toString();
    // Trimming serves only this test, so text of nothing but spaces ends the flow; otherwise the
    // text goes on exactly as it was read.
    if (code.trimmed().isEmpty())
        co_return;
    // Copies the whole set, because the steps below need several operations across waits and the
    // link itself may outlast this object.
    const VomoEncryptionOps ops = self->_ops;
    // Without an isLinkOffer operation the check is skipped and the text goes straight to the link
    // step.
    if (ops.isLinkOffer && !ops.isLinkOffer(code)) {
        qWarning().noquote() << kTag << "scanned text is not a linking offer";
        co_await self->_showMessage(
            tr3("Link a device…", "Привязать устройство…", "Прив'язати пристрій…"),
            tr3("This QR code isn't a device-link code. Scan the code shown under Settings → Encryption → Link a "
                "device on your other device.",
                "Этот QR-код не является кодом привязки. Отсканируйте код, показанный в Настройки → Шифрование → "
                "Привязать устройство на другом устройстве.",
                "Цей QR-код не є кодом прив'язки. Відскануйте код, показаний у Налаштування → Шифрування → "
                "Прив'язати пристрій на іншому пристрої."),
            QStringLiteral("invalidLinkCodeDialog"));
        co_return;
    }
    // Stays false when the operation is missing or throws, so in doubt this device asks for
    // secrets instead of sending its own.
    bool provisioned = false;
    if (ops.isProvisioned) {
        try {
            provisioned = co_await ops.isProvisioned();
        } catch (const std::exception &e) {
            qWarning().noquote() << kTag << "provisioning check failed:" << e.what();
        }
    }
    if (!self || !self->_onScreen())
        co_return;
    // The progress dialog follows the link; a tap outside does not close it and the flow does not wait.
    auto *progress = new VomoDeviceLinkProgressDialog(self->_tab->window());
    progress->setObjectName(QStringLiteral("deviceLinkProgressDialog"));
    // The dialog deletes itself when closed, which is why the reports below reach it through a
    // QPointer.
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setWindowModality(Qt::WindowModal);
    // open returns at once, unlike exec, so the link starts while the dialog is already showing.
    progress->open();
    QPointer<VomoDeviceLinkProgressDialog> shown = progress;
    auto report = [shown](const DeviceLinkProgress &value) {
        if (shown)
            shown->setProgress(value);
    };
    // The direction depends on this device: with provisioned true it sends its secrets to the
    // device showing the code, with false it requests them from that device.
    auto link = provisioned ? ops.completeDeviceLink : ops.requestDeviceLink;
    if (!link) {
        // The dialog is already open, so a missing operation is shown there as a failed link
        // instead of leaving it without an outcome.
        report(DeviceLinkProgress{DeviceLinkProgress::Phase::failed});
        co_return;
    }
    try {
        // From here on only locals are used, so closing the tab or the dialog doesn't stop the
        // link; later reports are dropped once the dialog is gone.
        co_await link(code, report);
    } catch (const std::exception &e) {
        qWarning().noquote() << kTag << "device link failed:" << e.what();
        report(DeviceLinkProgress{DeviceLinkProgress::Phase::failed});
    }
}

QCoro::Task<> VomoEncryptionActions::_restoreHistory()
{
    QPointer<VomoEncryptionActions> self(this);
    if (!_onScreen())
        co_return;
    VomoDialogBuilder builder = [](VomoDialogRoute &route) -> QWidget * {
        auto *field = new VomoSettingsAlertField;
        field->setObjectName(QStringLiteral("restoreCodeField"));
        field->setPlaceholderText(QStringLiteral("ABCD-EFGH-…"));
        auto *alert = new VomoSettingsAlert(tr3("Restore history…", "Восстановить историю…", "Відновити історію…"), field);
        alert->setObjectName(QStringLiteral("restoreHistoryDialog"));
        QPointer<VomoDialogRoute> r = &route;
        QPointer<QLineEdit> f = field;
        QObject::connect(alert->addTextAction(tr3("Cancel", "Отмена", "Скасувати"), QStringLiteral("cancel")),
                         &QPushButton::clicked, alert, [r] {
                             if (r)
                                 r->dismiss();
                         });
        // Shared by the OK button and the Enter key, so both close with the same trimmed text. An
        // empty field closes the dialog as well, and the flow then ends below without a restore.
        auto submit = [r, f] {
            if (r && f)
                r->close(f->text().trimmed());
        };
        QObject::connect(alert->addFilledAction(QStringLiteral("OK"), QStringLiteral("ok")), &QAbstractButton::clicked,
                         alert, submit);
        QObject::connect(field, &QLineEdit::returnPressed, alert, submit);
        field->setFocus();
        return alert;
    };
    const std::optional<QVariant> typed = co_await showVomoDialog(_tab, std::move(builder));
    if (!self || !self->_onScreen() || !typed)
        co_return;
    const QString code = typed->toString().trimmed();
    if (code.isEmpty())
        co_return;
    auto restore = self->_ops.restoreHistory;
    // Starts as unavailable, so a missing restore operation gives the user the same message as one
    // that throws.
    VomoHistoryRestore result{VomoHistoryRestore::Failure::unavailable, 0};
    if (restore) {
        try {
            result = co_await restore(code);
        } catch (const std::exception &e) {
            qWarning().noquote() << kTag << "history restore failed:" << e.what();
            result = {VomoHistoryRestore::Failure::unavailable, 0};
        }
    }
    // If the tab went away during the restore, its outcome is not shown, but the restore itself
    // has already run.
    if (!self || !self->_onScreen())
        co_return;
    // The object name tells success from failure, while the text tells the failures apart.
    co_await self->_showMessage(tr3("Restore history…", "Восстановить историю…", "Відновити історію…"),
                                historyRestoreText(result),
                                result.failure == VomoHistoryRestore::Failure::none ? QStringLiteral("restoreDoneDialog")
                                                                                    : QStringLiteral("restoreFailedDialog"));
}

} // namespace ostrel
