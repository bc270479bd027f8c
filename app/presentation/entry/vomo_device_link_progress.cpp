/*
 * Puts a link progress value into words and widgets. The body keeps the last value and derives its
 * whole look from it in _rebuild, which setProgress, a language change and the theme link all lead
 * to, so no widget carries state of its own. The dialog wraps a body, passes values on to it and
 * asks it whether the link has ended before it lets itself be closed.
 */
#include "presentation/entry/vomo_device_link_progress.h"

#include "l10n/app_localizations.h"
#include "presentation/entry/entry_card.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

QString text(std::string_view key)
{
    return AppLocalizationScope::instance().texts().text(key);
}

} // namespace

// The failure is looked at only in the failed phase; in other phases its value has no effect. The
// returned pointers are string literals and stay valid for the whole run.
const char *deviceLinkMainLineKey(const DeviceLinkProgress &progress)
{
    using Phase = DeviceLinkProgress::Phase;
    using Failure = DeviceLinkProgress::Failure;
    switch (progress.phase) {
    case Phase::idle:
    case Phase::preparing: return "linkDevice.idlePreparingMainLine";
    case Phase::restoring: return "linkDevice.restoringMainLine";
    case Phase::done: return "linkDevice.doneMainLine";
    case Phase::failed:
        switch (progress.failure) {
        case Failure::decrypt: return "linkDevice.failedMainLineCouldnTDecryptBackup";
        case Failure::stale: return "linkDevice.failedMainLineServerReturnedOlderCopy";
        case Failure::noBackup: return "linkDevice.failedMainLineNoBackupServerRestore";
        // This break leaves only the inner switch, so a failure without a stated cause gets the
        // general line below it.
        case Failure::none: break;
        }
        return "linkDevice.failedMainLine";
    }
    return "linkDevice.failedMainLine";
}

VomoDeviceLinkProgressBody::VomoDeviceLinkProgressBody(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("deviceLinkProgressBody"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    _main = new QLabel(this);
    _main->setObjectName(QStringLiteral("linkMainLine"));
    _main->setWordWrap(true);
    _bar = new QProgressBar(this);
    _bar->setObjectName(QStringLiteral("linkBar"));
    // An empty range makes QProgressBar show its busy animation; the actual numbers appear only in
    // the counter.
    _bar->setRange(0, 0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(4);
    _counter = new QLabel(this);
    _counter->setObjectName(QStringLiteral("linkCounter"));
    _hint = new QLabel(this);
    _hint->setObjectName(QStringLiteral("linkHint"));
    _hint->setWordWrap(true);
    col->addWidget(_main);
    // The layout's own spacing is 0, so these fixed gaps alone set the distances, and they stay in
    // place when the widgets between them are hidden.
    col->addSpacing(12);
    col->addWidget(_bar);
    col->addSpacing(8);
    col->addWidget(_counter);
    col->addSpacing(12);
    col->addWidget(_hint);
    // Must be set before the first _rebuild, which takes its colours from it.
    _theme = new VomoThemeLink(this, [this] { _rebuild(); });
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &VomoDeviceLinkProgressBody::_rebuild);
    _rebuild();
}

void VomoDeviceLinkProgressBody::setProgress(const DeviceLinkProgress &progress)
{
    _progress = progress;
    _rebuild();
}

void VomoDeviceLinkProgressBody::_rebuild()
{
    const VomoColors &c = _theme->colors();
    // Idle counts as running too, since only done and failed are ended.
    const bool running = !_progress.ended();
    _main->setText(text(deviceLinkMainLineKey(_progress)));
    styleEntryLabel(_main, 13, 600, c.text);
    _bar->setVisible(running);
    QPalette barColors = _bar->palette();
    // Highlight colours the moving part. Base and Window both get the track colour, because styles
    // differ in which role they use for it.
    barColors.setColor(QPalette::Highlight, c.accent);
    barColors.setColor(QPalette::Base, c.hoverBg);
    barColors.setColor(QPalette::Window, c.hoverBg);
    _bar->setPalette(barColors);
    // Without a known total the counter would read "0/0", so it stays hidden until total is at
    // least 1. With done = 3 and total = 12 it shows "3/12", and it goes away once restoring
    // begins.
    const bool counting = _progress.phase == DeviceLinkProgress::Phase::preparing && _progress.total >= 1;
    _counter->setVisible(counting);
    _counter->setText(QStringLiteral("%1/%2").arg(_progress.done).arg(_progress.total));
    styleEntryLabel(_counter, 12, 400, c.textSecondary);
    _hint->setVisible(running);
    _hint->setText(text("linkDevice.keepOpenHint"));
    styleEntryLabel(_hint, 11, 400, c.textMuted);
}

VomoDeviceLinkProgressDialog::VomoDeviceLinkProgressDialog(QWidget *parent) : QDialog(parent)
{
    QVBoxLayout *col = entryDialogColumn(this, QStringLiteral("deviceLinkProgressDialog"), 380);
    _title = new QLabel(text("linkDevice.progressTitle"), this);
    _body = new VomoDeviceLinkProgressBody(this);
    _ok = new QPushButton(text("linkDevice.ok"), this);
    _ok->setObjectName(QStringLiteral("linkOk"));
    // Push buttons in a QDialog are auto-default, so Return would otherwise press this one.
    _ok->setAutoDefault(false);
    col->addWidget(_title);
    col->addWidget(_body);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(_ok);
    col->addLayout(actions);
    connect(_ok, &QPushButton::clicked, this, &QDialog::accept);
    _theme = new VomoThemeLink(this, [this] { styleEntryLabel(_title, 17, 600, _theme->colors().text); });
    styleEntryLabel(_title, 17, 600, _theme->colors().text);
    // Applies the idle value so that OK starts hidden and agrees with the body before the first
    // real value arrives.
    setProgress({});
}

void VomoDeviceLinkProgressDialog::setProgress(const DeviceLinkProgress &progress)
{
    _body->setProgress(progress);
    _ok->setVisible(progress.ended());
}

void VomoDeviceLinkProgressDialog::reject()
{
    // QDialog sends both Escape and the window's close button through reject, so ignoring the call
    // keeps the dialog open while the link runs. OK is not held back by this, as it calls accept.
    // A caller must therefore deliver a done or failed value before the user can close the dialog.
    if (_body->progress().ended())
        QDialog::reject();
}

void VomoDeviceLinkProgressDialog::paintEvent(QPaintEvent *)
{
    paintEntryDialog(this);
}

} // namespace ostrel
