// Controls shared by the administration tabs: the toast host, the dialog frame and the kick dialog, the
// primary, outline and icon buttons, the status badge, the danger zone, the help lines, a spinner and the inline error.
#pragma once

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QVariantAnimation;
class QVBoxLayout;

namespace ostrel {

class VomoDialogRoute;
class VomoThemeLink;
struct VomoColors;
class XmppAdminService;

// Picks the text of the active language.
[[nodiscard]] QString adminTr(const char *en, const char *ru, const char *uk);

// Line icons of the administration screens on a 24-unit grid: "ban", "userCheck", "logout", "key", "trash",
// "refresh", "copy", "alertCircle", "checkCircle". Empty for any other name.
namespace AdminGlyphs {
[[nodiscard]] QPainterPath outline(const QString &name);
void paint(QPainter &painter, const QString &name, const QRectF &square, const QColor &color, qreal strokeWidth);
} // namespace AdminGlyphs

class _VomoAdminToast;

// Wraps the settings content; at most one toast at a time floats over its bottom edge.
class VomoAdminToastHost : public QWidget {
    Q_OBJECT
public:
    static constexpr int kShowMs = 2600;
    static constexpr int kClearMs = 220;

    explicit VomoAdminToastHost(QWidget *child, QWidget *parent = nullptr);
    ~VomoAdminToastHost() override;

    // The nearest host at or above the widget, or none.
    [[nodiscard]] static VomoAdminToastHost *of(const QWidget *place);
    void show(const QString &message, bool error = false);

    [[nodiscard]] QWidget *child() const { return _child; }
    [[nodiscard]] std::optional<QString> message() const { return _message; }
    [[nodiscard]] bool error() const { return _error; }
    [[nodiscard]] bool visibleToast() const { return _visible; }
    [[nodiscard]] bool timersRunning() const { return _hide.isActive() || _clear.isActive(); }
    [[nodiscard]] QWidget *toast() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _place();
    void _animate(bool in);

    QWidget *_child;
    _VomoAdminToast *_toast;
    std::optional<QString> _message;
    bool _error = false;
    bool _visible = false;
    QTimer _hide;
    QTimer _clear;
    QVariantAnimation *_motion;
};

// Shows the message in the nearest toast host; else as a floating snack bar of the window for 3 s.
void showVomoAdminToast(QWidget *place, const QString &message, bool error = false);

// The filled accent button; without onPressed it ignores clicks and looks the same.
// A button that runs onPressed when clicked; inert, with the arrow cursor, without one.
class VomoAdminPressable : public QAbstractButton {
    Q_OBJECT
public:
    void setOnPressed(std::function<void()> onPressed);
    [[nodiscard]] bool active() const { return bool(_onPressed); }

protected:
    VomoAdminPressable(std::function<void()> onPressed, QWidget *parent);
    [[nodiscard]] const VomoColors &colors() const;

private:
    std::function<void()> _onPressed;
    VomoThemeLink *_theme;
};

// A labelled admin button: 13 px bold text with 14 px of room each side.
class VomoAdminTextButton : public VomoAdminPressable {
    Q_OBJECT
public:
    [[nodiscard]] QSize sizeHint() const override;

protected:
    VomoAdminTextButton(const QString &label, std::function<void()> onPressed, bool expand, QWidget *parent);
};

class VomoAdminPrimaryButton : public VomoAdminTextButton {
    Q_OBJECT
public:
    VomoAdminPrimaryButton(const QString &label, std::function<void()> onPressed, bool expand = false,
                           QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

class VomoAdminOutlineButton : public VomoAdminTextButton {
    Q_OBJECT
public:
    VomoAdminOutlineButton(const QString &label, std::function<void()> onPressed, bool danger = false,
                           QWidget *parent = nullptr);
    [[nodiscard]] bool danger() const { return _danger; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _danger;
};

// A 28 square with a 14 line icon and a tooltip; faded and inert without onPressed.
class VomoAdminIconBtn : public VomoAdminPressable {
    Q_OBJECT
public:
    VomoAdminIconBtn(const QString &icon, const QString &tooltip, std::function<void()> onPressed, bool danger = false,
                     QWidget *parent = nullptr);
    [[nodiscard]] QString icon() const { return _icon; }
    [[nodiscard]] QColor iconColor() const;
    [[nodiscard]] QSize sizeHint() const override { return {28, 28}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _icon;
    bool _danger;
};

class VomoAdminStatusBadge : public QWidget {
    Q_OBJECT
public:
    VomoAdminStatusBadge(bool online, bool banned, QWidget *parent = nullptr);
    [[nodiscard]] static QString textFor(bool online, bool banned);
    [[nodiscard]] QString text() const { return textFor(_online, _banned); }
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool _online;
    bool _banned;
    VomoThemeLink *_theme;
};

class VomoAdminDangerZone : public QWidget {
    Q_OBJECT
public:
    VomoAdminDangerZone(const QString &title, const QString &heading, const QString &description,
                        const QString &buttonLabel, std::function<void()> onPressed, QWidget *parent = nullptr);
    [[nodiscard]] VomoAdminOutlineButton *button() const { return _button; }

private:
    VomoAdminOutlineButton *_button;
};

class VomoAdminCommandHints : public QWidget {
    Q_OBJECT
public:
    explicit VomoAdminCommandHints(QWidget *parent = nullptr);
    [[nodiscard]] static QStringList lines();
};

// A busy spinner.
class VomoAdminSpinner : public QWidget {
    Q_OBJECT
public:
    explicit VomoAdminSpinner(QWidget *parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer _tick;
    int _angle = 0;
    VomoThemeLink *_theme;
};

// A label painted in one of the theme's colours.
class VomoAdminText : public QLabel {
    Q_OBJECT
public:
    enum class Tone { text, secondary, muted, danger, heading };
    VomoAdminText(const QString &text, Tone tone, qreal size, int weight = 400, QWidget *parent = nullptr);
    void setTone(Tone tone);
    [[nodiscard]] Tone tone() const { return _tone; }

private:
    void _restyle();
    Tone _tone;
    VomoThemeLink *_theme;
};

// The inline error of a tab: the text in the danger colour and a "Retry" text button.
class VomoAdminErrorBlock : public QWidget {
    Q_OBJECT
public:
    explicit VomoAdminErrorBlock(std::function<void()> onRetry, QWidget *parent = nullptr);
    void setError(const std::optional<QString> &error);
    [[nodiscard]] QString text() const { return _text->text(); }
    [[nodiscard]] QAbstractButton *retry() const { return _retry; }

private:
    VomoAdminText *_text;
    QAbstractButton *_retry;
};

// The frame of the administration dialogs: upper-cased title, 360-wide content, an error line and the
// "Cancel" and confirm outline buttons (both off while busy; confirm also off while its condition fails).
class _AdminDialogShell : public QWidget {
    Q_OBJECT
public:
    _AdminDialogShell(VomoDialogRoute &route, const QString &title, QWidget *content, const QString &confirmLabel,
                      bool danger, QWidget *parent = nullptr);

    // Runs when confirm is pressed while the dialog can confirm.
    void setOnConfirm(std::function<void()> onConfirm);
    void setCanConfirm(bool can);
    void setBusy(bool busy);
    void setError(const std::optional<QString> &error);
    [[nodiscard]] bool busy() const { return _busy; }
    [[nodiscard]] QString error() const { return _errorText->isHidden() ? QString() : _errorText->text(); }
    [[nodiscard]] VomoAdminOutlineButton *cancelButton() const { return _cancel; }
    [[nodiscard]] VomoAdminOutlineButton *confirmButton() const { return _confirm; }
    [[nodiscard]] QLabel *titleLabel() const { return _title; }
    [[nodiscard]] VomoDialogRoute *route() const;
    // Closes with success.
    void succeed();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _refresh();

    QPointer<VomoDialogRoute> _route;
    QLabel *_title;
    VomoAdminText *_errorText;
    VomoAdminOutlineButton *_cancel;
    VomoAdminOutlineButton *_confirm;
    std::function<void()> _onConfirm;
    bool _busy = false;
    bool _can = true;
    VomoThemeLink *_theme;
};

// Runs one administration command for a dialog: busy while it runs, success closes the dialog, an
// AdminException shows its message; a result after the dialog closed is dropped.
QCoro::Task<> runAdminDialogCommand(QPointer<_AdminDialogShell> shell, std::function<QCoro::Task<>()> command);

// Asks, ends the sessions of the JID (bare or full) and is true only when that succeeded.
QCoro::Task<bool> showVomoAdminKickDialog(QWidget *context, XmppAdminService *service, QString jid);

// A "Copy"/"Copied" button and "OK" dialog showing an invite link.
QCoro::Task<> showAdminInviteLinkDialog(QWidget *context, QString link, QString forEmail = {});

} // namespace ostrel
