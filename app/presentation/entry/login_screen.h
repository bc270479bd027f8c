// The signed-out home: one card with the sign-in form, or the invite registration form while an invite
// token is present. It never connects by itself: it validates, completes and hands over through callbacks.
#pragma once

#include "presentation/entry/entry_card.h"

#include <QPointer>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace ostrel {

class VomoGlossyButton;
class VomoLoginTextInput;
class VomoThemeLink;

class LoginScreen : public EntryPage {
    Q_OBJECT
public:
    static constexpr char kDefaultResource[] = "ostrel-desktop";

    explicit LoginScreen(QWidget *parent = nullptr);

    // --- inputs
    std::function<void(const QString &address, const QString &password, const QString &host)> onLogin;
    std::function<void(const QString &code)> onLanguage;
    std::function<void(const QString &text)> onPasteInvite;
    std::function<void(const QString &username, const QString &password, const QString &token)> onRegister;
    std::function<void()> onCancelInvite;
    void setBusy(bool busy);
    void setError(const std::optional<QString> &error);
    void setInitialJid(const QString &jid);
    // After a sign-out: the password fields emptied and hidden again; after a wipe also the user name.
    void clearForm(bool alsoName);
    void setDomain(const QString &domain);
    void setLanguagePref(const QString &pref) { _languagePref = pref; }
    void setInviteToken(const std::optional<QString> &token);
    // The web address shown in the paste dialog's example link.
    void setWebHost(const QString &host);

    [[nodiscard]] bool busy() const { return _busy; }
    [[nodiscard]] bool registering() const { return _inviteToken.has_value(); }
    [[nodiscard]] bool obscure() const { return _obscure; }
    // The message shown on the card: the state's error, else the local validation message.
    [[nodiscard]] std::optional<QString> message() const { return _error ? _error : _localError; }

    [[nodiscard]] QLineEdit *userField() const;
    [[nodiscard]] QLineEdit *passwordField() const;
    [[nodiscard]] QLineEdit *confirmField() const;
    [[nodiscard]] QLineEdit *resourceField() const;
    [[nodiscard]] QAbstractButton *submitButton() const;
    // The submit button's label as shown (the busy label while busy).
    [[nodiscard]] QString submitLabel() const;
    [[nodiscard]] QAbstractButton *textButton() const;
    [[nodiscard]] QAbstractButton *eyeButton() const;
    [[nodiscard]] QLabel *messageLine() const { return _message; }

    void _submit();
    void _submitRegister();
    // Opens the paste dialog; its result reaches onPasteInvite when not blank.
    void _pasteInvite();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _rebuildTexts();
    void _restyle();
    void _applyLayout();
    void _enter();

    bool _busy = false;
    std::optional<QString> _error;
    std::optional<QString> _localError;
    std::optional<QString> _inviteToken;
    QString _domain;
    QString _webHost;
    QString _languagePref;
    bool _obscure = true;

    QLabel *_wordmark;
    QLabel *_title;
    QLabel *_subtitle;
    QLabel *_message;
    QLabel *_labels[3];
    VomoLoginTextInput *_jid;
    VomoLoginTextInput *_password;
    VomoLoginTextInput *_confirm;
    VomoLoginTextInput *_resource;
    QWidget *_field3Resource;
    QWidget *_field3Confirm;
    QToolButton *_eye;
    VomoGlossyButton *_submitButton;
    QPushButton *_textButton;
    QLabel *_endpoint;
    QPushButton *_langEn;
    QPushButton *_langRu;
    QLabel *_langSeparator;
    VomoThemeLink *_themeLink;
    QPointer<QWidget> _pasteDialog;
};

// Sign-in address: the trimmed user name, completed with "@" and the domain when it holds no "@".
[[nodiscard]] QString loginAddressFor(const QString &typed, const QString &domain);
// The registration checks in order; the text key of the first failure, or none.
[[nodiscard]] std::optional<const char *> registrationProblem(const QString &username, const QString &password,
                                                              const QString &confirm);

} // namespace ostrel
