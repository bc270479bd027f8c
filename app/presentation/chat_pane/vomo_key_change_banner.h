// The key-change banner stands in the viewport's top slot while the peer's identity key changed and is not
// verified again; its button and its cross both open the safety-number panel.
#pragma once

#include <QWidget>

#include <functional>

class QPushButton;

namespace ostrel {

class ChatIconButton;
class VomoThemeLink;

class VomoKeyChangeBanner : public QWidget {
    Q_OBJECT
public:
    VomoKeyChangeBanner(QString peerTitle, std::function<void()> onVerify, std::function<void()> onDismiss,
                        QWidget *parent = nullptr);

    // "Verify E2E key · " and the peer's title; while messages are held, the line that says so.
    [[nodiscard]] QString text() const;
    // Messages to the peer wait for the new key to be accepted (a verified contact whose key changed).
    void setHeld(bool held);
    [[nodiscard]] bool held() const { return _held; }
    [[nodiscard]] QPushButton *verifyButton() const { return _verify; }
    [[nodiscard]] ChatIconButton *dismissButton() const { return _dismiss; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _restyle();

    QString _title;
    bool _held = false;
    QWidget *_line = nullptr;
    std::function<void()> _onVerify;
    std::function<void()> _onDismiss;
    VomoThemeLink *_theme;
    QPushButton *_verify;
    ChatIconButton *_dismiss;
};

} // namespace ostrel
