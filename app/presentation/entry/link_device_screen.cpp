/*
 * Builds the card shown while a device waits to be linked and keeps it in step with the offer, the
 * domain, the theme and the language. The constructor creates the widgets and wires the buttons to
 * callbacks the owner may set later. The offer arrives through setQrPayload, which feeds the QR
 * box and the text row alike. Texts, fonts, colours and icons come from _restyle, which runs at
 * construction and again when theme or language changes.
 */
#include "presentation/entry/link_device_screen.h"

#include "l10n/app_localizations.h"
#include "presentation/entry/vomo_qr_code.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// Gives the text as it is at the call; a widget keeps that copy until _restyle sets it again.
QString text(std::string_view key)
{
    return AppLocalizationScope::instance().texts().text(key);
}

} // namespace

LinkDeviceScreen::LinkDeviceScreen(QWidget *parent) : EntryPage(parent)
{
    setObjectName(QStringLiteral("linkDeviceScreen"));
    QWidget *c = card();
    QVBoxLayout *col = card()->content();
    col->setSpacing(12);
    col->addLayout(entryBrandRow(c, _wordmark));
    _title = new QLabel(c);
    _instructions = new QLabel(c);
    _instructions->setWordWrap(true);
    _qr = new VomoQrBox(c);
    _codeLine = new QLabel(c);
    _codeLine->setWordWrap(true);
    _codeLine->setAlignment(Qt::AlignHCenter);
    _code = new QLineEdit(c);
    _code->setObjectName(QStringLiteral("linkCodeText"));
    _code->setReadOnly(true);
    _copyCode = entryTextButton(QStringLiteral("linkCopyCode"), c);
    // Shown with the offer, as the QR code is.
    for (QWidget *w : std::initializer_list<QWidget *>{_codeLine, _code, _copyCode})
        w->setVisible(false);
    _scanLine = new QLabel(c);
    _scan = entryTextButton(QStringLiteral("linkScan"), c);
    _restoreLine = new QLabel(c);
    _restore = entryTextButton(QStringLiteral("linkRestore"), c);
    _signOut = entryTextButton(QStringLiteral("linkSignOut"), c);
    col->addWidget(_title);
    col->addWidget(_instructions);
    col->addWidget(_qr, 0, Qt::AlignHCenter);
    col->addWidget(_codeLine);
    auto *codeRow = new QHBoxLayout;
    codeRow->setSpacing(8);
    codeRow->addWidget(_code, 1);
    codeRow->addWidget(_copyCode);
    col->addLayout(codeRow);
    for (auto [line, button] : {std::pair{_scanLine, _scan}, std::pair{_restoreLine, _restore}}) {
        col->addWidget(line, 0, Qt::AlignHCenter);
        col->addWidget(button, 0, Qt::AlignHCenter);
    }
    col->addWidget(_signOut, 0, Qt::AlignHCenter);
    connect(_copyCode, &QPushButton::clicked, this, [this] {
        // The code row is hidden while there is no offer, and this check also keeps an empty code
        // from replacing what is on the clipboard.
        if (_code->text().isEmpty())
            return;
        QGuiApplication::clipboard()->setText(_code->text());
        _copyCode->setText(text("linkDevice.codeCopied"));
    });
    // The callbacks are looked up at the click, so they can be set after construction; an unset
    // one makes its button do nothing.
    connect(_scan, &QPushButton::clicked, this, [this] {
        if (onScanInstead)
            onScanInstead(this);
    });
    connect(_restore, &QPushButton::clicked, this, [this] {
        if (onRestore)
            onRestore(this);
    });
    connect(_signOut, &QPushButton::clicked, this, [this] {
        if (onSignOut)
            onSignOut();
    });
    // Comes after the widgets because _restyle touches nearly all of them. The direct call below
    // gives the first styling.
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    connect(&AppLocalizationScope::instance(), &AppLocalizationScope::changed, this, &LinkDeviceScreen::_restyle);
    _restyle();
}

void LinkDeviceScreen::setQrPayload(const std::optional<QString> &payload)
{
    if (payload != _qr->payload())
        _qr->setPayload(payload);
    const QString code = payload.value_or(QString());
    // The same offer set again changes nothing here, so a selection and the "copied" label stay. A
    // new code brings back the copy label, since the clipboard holds the old one at best. The
    // cursor goes to the start because setText leaves it at the end, which would show the tail of
    // a long code.
    if (_code->text() != code) {
        _code->setText(code);
        _code->setCursorPosition(0);
        _copyCode->setText(text("linkDevice.copyCode"));
    }
    // A payload that is present but empty hides the row just as none does.
    for (QWidget *w : std::initializer_list<QWidget *>{_codeLine, _code, _copyCode})
        w->setVisible(!code.isEmpty());
}

void LinkDeviceScreen::setDomain(const QString &domain)
{
    if (domain == _domain)
        return;
    _domain = domain;
    _wordmark->setText(brandWordmark(_domain, _theme->colors(), _theme->dark()));
}

void LinkDeviceScreen::_restyle()
{
    const VomoColors &c = _theme->colors();
    _wordmark->setFont(VomoType::sansStyle(22, 700, std::nullopt, 1.0).font());
    _wordmark->setText(brandWordmark(_domain, c, _theme->dark()));
    _title->setText(text("linkDevice.title"));
    styleEntryLabel(_title, 17, 600, c.text);
    _instructions->setText(text("linkDevice.instructions"));
    styleEntryLabel(_instructions, 13, 400, c.textSecondary);
    _codeLine->setText(text("linkDevice.codeTextLine"));
    styleEntryLabel(_codeLine, 12, 400, c.textSecondary);
    _code->setFont(VomoType::monoStyle(std::nullopt, 12).font());
    _code->setStyleSheet(QStringLiteral("QLineEdit{color:%1;background:%2;border:1px solid %3;border-radius:6px;"
                                        "padding:4px 6px;}")
                             .arg(c.text.name(), c.inputBg.name(), c.border.name()));
    // This also ends a "copied" label, as nothing records that the code was copied.
    _copyCode->setText(text("linkDevice.copyCode"));
    // entryIcon draws the colour into the icon, so a new accent needs new icons.
    _copyCode->setIcon(entryIcon(EntryIcon::copy, entryAccent(c, _theme->dark())));
    _scanLine->setText(text("linkDevice.lineThenTextButton"));
    _restoreLine->setText(text("linkDevice.lineThenTextButtonNoOtherDeviceLink"));
    for (QLabel *line : {_scanLine, _restoreLine})
        styleEntryLabel(line, 12, 400, c.textSecondary);
    const QColor accent = entryAccent(c, _theme->dark());
    _scan->setText(text("linkDevice.lineThenTextButtonScanQrCode"));
    _scan->setIcon(entryIcon(EntryIcon::qrScanner, accent));
    _restore->setText(text("linkDevice.lineThenTextButtonRestoreFromRecoveryCode"));
    _restore->setIcon(entryIcon(EntryIcon::key, accent));
    _signOut->setText(text("linkDevice.textButton"));
    for (QPushButton *button : {_copyCode, _scan, _restore, _signOut}) {

        // Matches the size entryIcon draws, so that the icons are not scaled.
        button->setIconSize(QSize(18, 18));
        setEntryButtonStyle(button, accent, 13, 600);
    }
}

} // namespace ostrel
