// The safety-number panel floats over the top of the message viewport: the pair's safety number in lines of
// four groups, to be compared with the peer's, and the action that marks the peer's key verified.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace ostrel {

class ChatIconButton;
class ChatPaneModel;
class VomoThemeLink;

namespace SafetyTexts {
[[nodiscard]] QString verifyKey();
[[nodiscard]] QString compareSubtitle();
[[nodiscard]] QString explanation();
[[nodiscard]] QString verified();
// The banner's line while messages to a verified contact wait for the new key to be accepted.
[[nodiscard]] QString heldUntilVerified();
} // namespace SafetyTexts

// "…" for no number; else the groups (split at blanks) four to a line, lines joined by line breaks.
[[nodiscard]] QString safetyNumberLines(const std::optional<QString> &number);

class VomoSafetyNumberPanel : public QWidget {
    Q_OBJECT
public:
    VomoSafetyNumberPanel(ChatPaneModel *model, QString jid, std::function<void()> onClose, QWidget *parent = nullptr);
    ~VomoSafetyNumberPanel() override;

    [[nodiscard]] const QString &jid() const { return _jid; }
    [[nodiscard]] bool loading() const { return _loading; }
    [[nodiscard]] const std::optional<QString> &number() const { return _number; }
    // The peer's current key is marked verified: the panel says so and offers no second verification.
    [[nodiscard]] bool verified() const { return _verified; }
    [[nodiscard]] QLabel *verifiedMark() const { return _verifiedMark; }
    // The number box's text as shown.
    [[nodiscard]] QString shownNumber() const;
    [[nodiscard]] QPushButton *verifyButton() const { return _verify; }
    [[nodiscard]] ChatIconButton *closeButton() const { return _close; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void loaded();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _applyNumber();
    void _restyle();
    void _runVerify();

    ChatPaneModel *_model;
    QString _jid;
    std::function<void()> _onClose;
    VomoThemeLink *_theme;
    ChatIconButton *_close;
    QLabel *_title;
    QLabel *_subtitle;
    QWidget *_box;
    QLabel *_numberLabel;
    QLabel *_explain;
    QLabel *_verifiedMark;
    QPushButton *_verify;
    std::optional<QString> _number;
    bool _loading = true;
    bool _verified = false;
    bool _verifying = false;
};

} // namespace ostrel
