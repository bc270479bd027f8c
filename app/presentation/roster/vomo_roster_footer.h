// The bottom of the roster panel: the connection chip, the optional promotional strip, and the own status
// card with the extended-status card, which open the status popups and dispatch what the user picks.
#pragma once

#include "data/network/presence/own_presence.h"
#include "data/local/status_tables.h"
#include "presentation/chat_bloc/chat_event.h"
#include "presentation/chat_bloc/chat_state.h"

#include <QString>
#include <QWidget>

class QLabel;

#include <functional>
#include <optional>

namespace ostrel {

class VomoThemeLink;

// What the footer dispatches for each popup answer; every value not chosen keeps what the presence held
// when the popup opened.
[[nodiscard]] SetOwnPresence ownPresenceWithStandard(const StoredPresence &presence, const StandardStatus &picked);
[[nodiscard]] SetOwnPresence ownPresenceWithXStatus(const StoredPresence &presence,
                                                    const std::optional<XStatusAsset> &asset, const QString &caption,
                                                    bool birthday, const QString &description);
[[nodiscard]] SetOwnPresence ownPresenceWithoutXStatus(const StoredPresence &presence);
// The editor's caption seed: the stored caption unless it is the icon's stock caption.
[[nodiscard]] QString xStatusCaptionSeed(const StoredPresence &presence);
// The own name on the status card: the local part of the own JID, else "Ostrel".
[[nodiscard]] QString footerOwnName(const std::optional<QString> &ownJid);

class VomoRosterFooter : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCardHeight = 56;
    static constexpr int kPromoMinWidth = 768;

    explicit VomoRosterFooter(QWidget *parent = nullptr);

    // showPromo: none means automatic (shown when the window is at least 768 px wide).
    void setConnection(bool connecting, const std::optional<QString> &connectionError,
                       std::function<void()> onRetryConnect);
    void setShowPromo(std::optional<bool> showPromo);
    // A notice about the message store (a full disk) above the connection chip; none hides it.
    void setStoreNotice(const std::optional<QString> &notice);
    void setChatState(const ChatStatePtr &state);
    std::function<void(const ChatEvent &)> dispatch;

    [[nodiscard]] QWidget *statusCard() const { return _statusCard; }
    [[nodiscard]] QWidget *xStatusCard() const { return _xCard; }
    [[nodiscard]] QWidget *connectionChip() const { return _chip; }
    [[nodiscard]] QLabel *storeNoticeLabel() const { return _storeNoticeLabel; }
    [[nodiscard]] bool promoShown() const;
    [[nodiscard]] QString statusCaption() const;
    [[nodiscard]] QString ownName() const;
    [[nodiscard]] QString chipText() const;

    void openStandardStatusPicker();
    void openXStatusPicker();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    [[nodiscard]] StoredPresence presence() const;
    void refresh();

    ChatStatePtr _state;
    bool _connecting = false;
    std::optional<QString> _error;
    std::function<void()> _onRetry;
    std::optional<bool> _showPromo;
    std::optional<QString> _storeNotice;
    QLabel *_storeNoticeLabel = nullptr;
    QWidget *_chip;
    QWidget *_promo;
    QWidget *_statusCard;
    QWidget *_xCard;
    VomoThemeLink *_theme;
};

} // namespace ostrel
