/*
 * Builds three entry dialogs that share one pattern: the constructor creates and lays out the
 * widgets, attaches a theme link, then calls _restyle(), which fills in the strings and colours
 * and runs again as the link's callback. The two dialogs that handle a recovery code also override
 * done(), the point through which accept and reject pass, to empty their text before the dialog
 * closes. The restore dialog hands the typed code to an asynchronous check and tracks it with the
 * busy, failed and closed flags, which decide what is enabled, what is shown and whether a late
 * result still counts.
 */
#include "presentation/entry/recovery_phrase_dialogs.h"

#include "data/feedback/uncaught_errors.h"
#include "l10n/app_localizations.h"
#include "presentation/entry/entry_card.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_login_text_input.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// Looks the string up on every call instead of caching it, so each _restyle() shows the texts that
// are current at that moment.
QString text(std::string_view key)
{
    return AppLocalizationScope::instance().texts().text(key);
}

QLabel *wrapped(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    return label;
}

QPushButton *dialogAction(const QString &name, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    // QDialog makes push buttons auto-default, and Enter would then click one of them. With this
    // off, Enter in the restore dialog's field reaches only the returnPressed handler.
    button->setAutoDefault(false);
    return button;
}

// Overwrites the characters of a text before dropping it, so no copy of the code stays in this object's memory.
void scrub(QString &s)
{
    s.fill(QLatin1Char(' '));
    s.clear();
}

} // namespace

// --- backup

RecoveryPhraseBackupDialog::RecoveryPhraseBackupDialog(const QString &phrase, QWidget *parent)
    : QDialog(parent), _phrase(phrase)
{
    QVBoxLayout *col = entryDialogColumn(this, QStringLiteral("recoveryBackupDialog"));
    _title = new QLabel(this);
    _explanation = wrapped(this);
    _code = new QLabel(this);
    _code->setObjectName(QStringLiteral("recoveryCode"));
    _code->setAlignment(Qt::AlignCenter);
    _code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _code->setMargin(12);
    // Stops QLabel from guessing the format, so a code that happens to look like markup is still
    // shown character by character.
    _code->setTextFormat(Qt::PlainText);
    _copy = entryTextButton(QStringLiteral("recoveryCopy"), this);
    _warning = wrapped(this);
    _saved = dialogAction(QStringLiteral("recoverySaved"), this);
    col->addWidget(_title);
    col->addWidget(_explanation);
    col->addWidget(_code);
    col->addWidget(_copy, 0, Qt::AlignRight);
    col->addWidget(_warning);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(_saved);
    col->addLayout(actions);
    _code->setText(_phrase);
    connect(_copy, &QPushButton::clicked, this, &RecoveryPhraseBackupDialog::copy);
    connect(_saved, &QPushButton::clicked, this, &QDialog::accept);
    // _restyle() reads its colours through _theme and writes to all the widgets, so the first call
    // must come after both exist.
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

RecoveryPhraseBackupDialog::~RecoveryPhraseBackupDialog() { _forget(); }

void RecoveryPhraseBackupDialog::copy()
{
    // The phrase is empty once _forget() has run, so a late call leaves the clipboard as it is.
    if (_phrase.isEmpty())
        return;
    QApplication::clipboard()->setText(_phrase, QClipboard::Clipboard);
    _copied = true;
    // _restyle() picks the button's label and icon from _copied, so the copied state also survives
    // a later theme change.
    _restyle();
}

void RecoveryPhraseBackupDialog::done(int result)
{
    // Runs before the base call, which hides the dialog and emits its signals; handlers of those
    // signals already find an empty label. A dialog shown again after this has no code to display.
    _forget();
    QDialog::done(result);
}

void RecoveryPhraseBackupDialog::_forget()
{
    // The label holds the code as well as the member, so both are emptied. This can run twice,
    // from done() and then from the destructor, and the second run changes nothing.
    scrub(_phrase);
    if (_code)
        _code->setText(QString());
}

void RecoveryPhraseBackupDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        event->accept();
        return;
    }
    // Enter presses the button that has the focus, not the dialog's default one.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // A push button that is not auto-default leaves Enter unhandled, so the key arrives here.
        // The keypad flag is masked out above, so both Enter keys work, while Ctrl+Enter goes on
        // to QDialog.
        if (auto *button = qobject_cast<QPushButton *>(focusWidget()); button && button->isEnabled()) {
            button->click();
            event->accept();
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

void RecoveryPhraseBackupDialog::paintEvent(QPaintEvent *) { paintEntryDialog(this); }

void RecoveryPhraseBackupDialog::_restyle()
{
    const VomoColors &c = _theme->colors();
    _title->setText(text("recovery.title"));
    styleEntryLabel(_title, 17, 600, c.text);
    _explanation->setText(text("recovery.explanation"));
    styleEntryLabel(_explanation, 13, 400, c.text);
    VomoMonoArgs mono;
    mono.height = 1.5;
    mono.letterSpacing = 1.2;
    mono.weight = 600;
    QFont codeFont = VomoType::monoStyle(c.text, 16, mono).font();
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    _code->setFont(codeFont);
    _code->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %3; border-radius: 8px; }")
                             .arg(c.inputBg.name(), c.text.name(), c.inputBorder.name()));
    _copy->setText(text(_copied ? "recovery.copyButtonIconCopied" : "recovery.copyButtonIcon"));
    _copy->setIcon(entryIcon(_copied ? EntryIcon::check : EntryIcon::copy, c.textSecondary));
    _copy->setIconSize(QSize(16, 16));
    setEntryButtonStyle(_copy, c.textSecondary);
    _warning->setText(text("recovery.warning"));
    styleEntryLabel(_warning, 12, 400, c.textSecondary);
    _saved->setText(text("recovery.action"));
}

// --- own key replaced

OwnKeyReplacedDialog::OwnKeyReplacedDialog(QWidget *parent) : QDialog(parent)
{
    QVBoxLayout *col = entryDialogColumn(this, QStringLiteral("ownKeyReplacedDialog"));
    _title = wrapped(this);
    _explanation = wrapped(this);
    _ok = dialogAction(QStringLiteral("ownKeyReplacedOk"), this);
    col->addWidget(_title);
    col->addWidget(_explanation);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(_ok);
    col->addLayout(actions);
    // reject() is not overridden in this dialog, so Escape closes it too, with the Rejected
    // result.
    connect(_ok, &QPushButton::clicked, this, &QDialog::accept);
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

void OwnKeyReplacedDialog::paintEvent(QPaintEvent *) { paintEntryDialog(this); }

void OwnKeyReplacedDialog::_restyle()
{
    const VomoColors &c = _theme->colors();
    _title->setText(text("ownKey.replacedTitle"));
    styleEntryLabel(_title, 17, 600, c.text);
    _explanation->setText(text("ownKey.replacedExplanation"));
    styleEntryLabel(_explanation, 13, 400, c.text);
    _ok->setText(text("ownKey.replacedOk"));
}

// --- restore

RecoveryPhraseRestoreDialog::RecoveryPhraseRestoreDialog(Check check, QWidget *parent)
    : QDialog(parent), _check(std::move(check))
{
    QVBoxLayout *col = entryDialogColumn(this, QStringLiteral("recoveryRestoreDialog"));
    _title = new QLabel(this);
    _explanation = wrapped(this);
    _field = new VomoLoginTextInput(QString(), text("recovery.codeHint"), false, true, this);
    _field->setObjectName(QStringLiteral("recoveryField"));
    _field->lineEdit()->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText);
    _failure = wrapped(this);
    _failure->setObjectName(QStringLiteral("recoveryFailure"));
    _failure->hide();
    _cancel = dialogAction(QStringLiteral("recoveryCancel"), this);
    _ok = dialogAction(QStringLiteral("recoveryOk"), this);
    _spinner = new QProgressBar(this);
    _spinner->setObjectName(QStringLiteral("recoverySpinner"));
    // An equal minimum and maximum turns the bar into a busy indicator without a percentage.
    _spinner->setRange(0, 0);
    _spinner->setTextVisible(false);
    _spinner->setFixedSize(16, 16);
    _spinner->hide();
    col->addWidget(_title);
    col->addWidget(_explanation);
    col->addWidget(_field);
    col->addWidget(_failure);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    actions->addWidget(_cancel);
    actions->addWidget(_spinner);
    actions->addWidget(_ok);
    col->addLayout(actions);
    connect(_cancel, &QPushButton::clicked, this, &RecoveryPhraseRestoreDialog::reject);
    // The button and Enter in the field start the same coroutine; its _busy test drops a second
    // start while a check is running.
    connect(_ok, &QPushButton::clicked, this, [this] { spawn(_submit(), QStringLiteral("[e2e]")); });
    connect(_field->lineEdit(), &QLineEdit::returnPressed, this, [this] { spawn(_submit(), QStringLiteral("[e2e]")); });
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

// Covers a dialog destroyed without done() having run. The field is a child widget, deleted only
// after this body, so it can still be used here.
RecoveryPhraseRestoreDialog::~RecoveryPhraseRestoreDialog() { _field->lineEdit()->setText(QString()); }

QLineEdit *RecoveryPhraseRestoreDialog::codeField() const { return _field->lineEdit(); }

void RecoveryPhraseRestoreDialog::reject()
{
    // Cancel, Escape and the window's close button all arrive here, so none of them closes the
    // dialog during a check.
    if (_busy)
        return;
    QDialog::reject();
}

void RecoveryPhraseRestoreDialog::done(int result)
{
    // Set first, so that a check finishing after the close finds it and leaves the dialog alone.
    _closed = true;
    // setText drops the editor's undo history too.
    _field->lineEdit()->setText(QString());
    QDialog::done(result);
}

QCoro::Task<> RecoveryPhraseRestoreDialog::_submit()
{
    QString code = _field->lineEdit()->text().trimmed();
    // A code of spaces only is empty after trimming and returns without showing the failure line.
    if (code.isEmpty() || _busy || _closed)
        co_return;
    _failed = false;
    _setBusy(true);
    // The dialog may be deleted while the check is awaited. After the await, self must be tested
    // before any member is touched.
    QPointer<RecoveryPhraseRestoreDialog> self(this);
    bool accepted = false;
    try {
        // With no check function set, every code counts as refused.
        accepted = _check ? co_await _check(code) : false;
    } catch (...) {
        accepted = false; // an error is a code that did not work
    }
    scrub(code);
    if (!self || self->_closed)
        co_return;
    if (accepted) {
        _busy = false;
        accept();
        co_return;
    }
    // Must precede _setBusy(), which reads _failed to decide on the failure line. A retry clears
    // the flag first, so the old message disappears while the new check runs.
    _failed = true;
    _setBusy(false);
}

void RecoveryPhraseRestoreDialog::_setBusy(bool busy)
{
    _busy = busy;
    _field->setEnabled(!busy);
    _cancel->setEnabled(!busy);
    _ok->setEnabled(!busy);
    _ok->setVisible(!busy);
    _spinner->setVisible(busy);
    _failure->setVisible(_failed && !busy);
    // Disabling the field took its focus away, and a disabled widget cannot receive it, so this
    // comes after the field is enabled again.
    if (!busy)
        _field->lineEdit()->setFocus();
}

void RecoveryPhraseRestoreDialog::paintEvent(QPaintEvent *) { paintEntryDialog(this); }

void RecoveryPhraseRestoreDialog::_restyle()
{
    const VomoColors &c = _theme->colors();
    _title->setText(text("recovery.titleRestoreFromRecoveryCode"));
    styleEntryLabel(_title, 17, 600, c.text);
    _explanation->setText(text("recovery.explanationUseThisFreshDevice"));
    styleEntryLabel(_explanation, 13, 400, c.text);
    // Sets only the text; whether the line is visible is left to _setBusy(), so a theme change
    // never reveals it.
    _failure->setText(text("recovery.failureLineThemeS"));
    styleEntryLabel(_failure, 12, 400, c.danger);
    _cancel->setText(text("recovery.actions"));
    _ok->setText(text("recovery.ok"));
}

} // namespace ostrel
