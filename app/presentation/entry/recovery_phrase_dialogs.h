// The recovery-code dialogs: the backup dialog shows a new code once (only "I saved it" closes it); the restore
// dialog asks for a code and has it checked. Neither keeps the code once it is closed.
#pragma once

#include <QDialog>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;

namespace ostrel {

class VomoThemeLink;
class VomoLoginTextInput;

class RecoveryPhraseBackupDialog : public QDialog {
    Q_OBJECT
public:
    explicit RecoveryPhraseBackupDialog(const QString &phrase, QWidget *parent = nullptr);
    ~RecoveryPhraseBackupDialog() override;

    [[nodiscard]] bool copied() const { return _copied; }
    [[nodiscard]] QPushButton *copyButton() const { return _copy; }
    [[nodiscard]] QPushButton *savedButton() const { return _saved; }
    [[nodiscard]] QLabel *codeLabel() const { return _code; }

    // Puts the code on the clipboard as plain text; the button then reads "Copied".
    void copy();
    // Back and Escape do nothing: "I saved it" is the only way out.
    void reject() override {}
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _restyle();
    void _forget();

    QString _phrase;
    bool _copied = false;
    QLabel *_title;
    QLabel *_explanation;
    QLabel *_code;
    QPushButton *_copy;
    QLabel *_warning;
    QPushButton *_saved;
    VomoThemeLink *_theme;
};

// Tells the user that the account's device list was published under a master key that is not the account's,
// who can have done it and what to do. "OK" closes it.
class OwnKeyReplacedDialog : public QDialog {
    Q_OBJECT
public:
    explicit OwnKeyReplacedDialog(QWidget *parent = nullptr);

    [[nodiscard]] QLabel *titleLabel() const { return _title; }
    [[nodiscard]] QLabel *explanationLabel() const { return _explanation; }
    [[nodiscard]] QPushButton *okButton() const { return _ok; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _restyle();

    QLabel *_title;
    QLabel *_explanation;
    QPushButton *_ok;
    VomoThemeLink *_theme;
};

class RecoveryPhraseRestoreDialog : public QDialog {
    Q_OBJECT
public:
    // Checks a code against the account's secret storage: true when this device is now provisioned.
    using Check = std::function<QCoro::Task<bool>(QString code)>;

    explicit RecoveryPhraseRestoreDialog(Check check, QWidget *parent = nullptr);
    ~RecoveryPhraseRestoreDialog() override;

    [[nodiscard]] bool busy() const { return _busy; }
    [[nodiscard]] bool failed() const { return _failed; }
    [[nodiscard]] QLineEdit *codeField() const;
    [[nodiscard]] QPushButton *okButton() const { return _ok; }
    [[nodiscard]] QPushButton *cancelButton() const { return _cancel; }
    [[nodiscard]] QLabel *failureLine() const { return _failure; }

    // Closes with Accepted (code taken) or Rejected (cancelled); nothing while a check runs.
    void reject() override;
    void done(int result) override;
    QCoro::Task<> _submit();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _restyle();
    void _setBusy(bool busy);

    Check _check;
    bool _busy = false;
    bool _failed = false;
    bool _closed = false;
    QLabel *_title;
    QLabel *_explanation;
    VomoLoginTextInput *_field;
    QLabel *_failure;
    QPushButton *_cancel;
    QPushButton *_ok;
    QProgressBar *_spinner;
    VomoThemeLink *_theme;
};

} // namespace ostrel
