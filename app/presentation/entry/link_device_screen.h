// Shown instead of the shell while this device must be linked: this device's offer as a QR code for a signed-in
// device to scan, "Scan a QR code" and "Restore from recovery code" for when that is not possible, and sign-out.
#pragma once

#include "presentation/entry/entry_card.h"

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class VomoQrBox;
class VomoThemeLink;

class LinkDeviceScreen : public EntryPage {
    Q_OBJECT
public:
    explicit LinkDeviceScreen(QWidget *parent = nullptr);

    std::function<void()> onSignOut;
    // Both take the screen, under which their dialogs open.
    std::function<void(QWidget *context)> onScanInstead;
    std::function<void(QWidget *context)> onRestore;
    // The QR text of this device's offer; none until it is ready (a spinner shows meanwhile).
    void setQrPayload(const std::optional<QString> &payload);
    void setDomain(const QString &domain);

    [[nodiscard]] VomoQrBox *qrBox() const { return _qr; }
    // The same offer as text, for a device without a camera to paste; empty until the offer is ready.
    [[nodiscard]] QLineEdit *codeField() const { return _code; }
    [[nodiscard]] QPushButton *copyCodeButton() const { return _copyCode; }
    [[nodiscard]] QPushButton *scanButton() const { return _scan; }
    [[nodiscard]] QPushButton *restoreButton() const { return _restore; }
    [[nodiscard]] QPushButton *signOutButton() const { return _signOut; }

private:
    void _restyle();
    QString _domain = QStringLiteral("ostrel.chat");
    QLabel *_wordmark;
    QLabel *_title;
    QLabel *_instructions;
    VomoQrBox *_qr;
    QLabel *_codeLine;
    QLineEdit *_code;
    QPushButton *_copyCode;
    QLabel *_scanLine;
    QPushButton *_scan;
    QLabel *_restoreLine;
    QPushButton *_restore;
    QPushButton *_signOut;
    VomoThemeLink *_theme;
};

} // namespace ostrel
