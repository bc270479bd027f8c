// The Account tab: who is signed in, this device's resource, and the guarded sign-out and wipe actions.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>

class QLineEdit;

namespace ostrel {

class VomoGlossyButton;
class VomoSettingsTextInput;
class VomoThemeLink;

// The confirmation word of the active language ("DELETE", "УДАЛИТЬ", "ВИДАЛИТИ").
[[nodiscard]] QString wipeConfirmWord();
// True when the typed text, trimmed and upper-cased, equals the word likewise trimmed and upper-cased.
[[nodiscard]] bool wipeWordMatches(const QString &typed, const QString &word);

// True only when the user pressed "Sign out"; the barrier or Escape give false.
QCoro::Task<bool> showSignOutConfirmDialog(QWidget *context);
// True only when the user pressed "Wipe everything", enabled while the typed word matches.
QCoro::Task<bool> showWipeAllConfirmDialog(QWidget *context);

// The wipe dialog's panel: its field and confirming button.
class _WipeAllConfirmDialog : public QWidget {
    Q_OBJECT
public:
    explicit _WipeAllConfirmDialog(QWidget *parent = nullptr);
    // The alert's confirming button, enabled while the typed word matches.
    void setConfirmButton(VomoGlossyButton *button);
    [[nodiscard]] QLineEdit *field() const { return _field; }
    [[nodiscard]] VomoGlossyButton *confirmButton() const { return _confirm; }
    [[nodiscard]] bool _matches() const;

private:
    QString _typed;
    QString _word;
    QLineEdit *_field;
    VomoGlossyButton *_confirm = nullptr;
};

class VomoAccountContent : public QWidget {
    Q_OBJECT
public:
    VomoAccountContent(const QString &username, const QString &domain, const QString &resource,
                       std::function<void()> onSignOut, std::function<void()> onWipeAll, QWidget *parent = nullptr);

    // Shown name, full address and initial as the card shows them.
    [[nodiscard]] static QString shownName(const QString &username);
    [[nodiscard]] static QString fullAddress(const QString &username, const QString &domain);
    [[nodiscard]] static QString initial(const QString &username);

    [[nodiscard]] QWidget *signOutButton() const { return _signOut; }
    [[nodiscard]] QWidget *wipeButton() const { return _wipe; }
    [[nodiscard]] VomoSettingsTextInput *resourceField() const { return _resource; }

    QCoro::Task<> _confirmAndSignOut();
    QCoro::Task<> _confirmAndWipe();

private:
    std::function<void()> _onSignOut;
    std::function<void()> _onWipeAll;
    QWidget *_signOut;
    QWidget *_wipe;
    VomoSettingsTextInput *_resource;
};

} // namespace ostrel
