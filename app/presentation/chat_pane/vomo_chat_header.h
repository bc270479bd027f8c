// The bar above the conversation: avatar, title with the peer's status, subtitle, and the icon buttons
// close, nudge, members, search, call and more.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace ostrel {

class ChatIconButton;
class ChatPaneModel;
class VomoThemeLink;

// What the "More" menu offers; each entry closes the menu before its action runs.
struct VomoChatMenuInputs {
    std::function<void()> onDelete;
    bool verifyShown = false;
    std::function<void()> onVerify;
    bool callShown = false;
    std::function<void()> onCall;
};

// The "More" button and the chat action menu it opens in the window's overlay.
class VomoMoreChatMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMenuWidth = 212;
    static constexpr int kMenuGap = 6;
    // Builds the menu panel; the default lists Call, Verify key and Delete chat (delete asks for a second click).
    using MenuFactory = std::function<QWidget *(const VomoChatMenuInputs &, std::function<void()> close, QWidget *parent)>;
    static void setMenuFactory(MenuFactory factory);

    explicit VomoMoreChatMenu(QWidget *parent = nullptr);
    ~VomoMoreChatMenu() override;

    void setInputs(VomoChatMenuInputs inputs) { _inputs = std::move(inputs); }
    [[nodiscard]] bool isOpen() const { return _open; }
    [[nodiscard]] QWidget *menu() const { return _menu; }
    [[nodiscard]] QWidget *barrier() const { return _barrier; }
    [[nodiscard]] ChatIconButton *button() const { return _button; }
    void toggle();
    void close();

private:
    void _insertOverlay();
    void _removeOverlay();

    VomoChatMenuInputs _inputs;
    ChatIconButton *_button;
    bool _open = false;
    QPointer<QWidget> _barrier;
    QPointer<QWidget> _menu;
};

struct VomoChatHeaderInputs {
    QString title;
    std::function<void()> onClose;
    std::function<void()> onNudge;  // empty: no nudge button
    std::function<void()> onVerify; // empty: not offered
    std::function<void()> onCall;   // empty: no call button
    std::function<void()> onSearch;
    std::function<void()> onMembers;
    bool searchOpen = false;
    // The peer's key is marked verified: a shield mark after the title.
    bool verified = false;
};

class VomoChatHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 52;
    static constexpr int kCloseBelowWidth = 1024;

    VomoChatHeader(ChatPaneModel *model, VomoChatHeaderInputs inputs, QWidget *parent = nullptr);

    void setInputs(VomoChatHeaderInputs inputs);
    [[nodiscard]] const VomoChatHeaderInputs &inputs() const { return _inputs; }

    // What a user sees, for checks: the title as shown, the subtitle, and the buttons shown left to right.
    [[nodiscard]] QString shownTitle() const { return _shownTitle; }
    [[nodiscard]] QString subtitle() const { return _subtitle; }
    [[nodiscard]] QStringList visibleButtons() const;
    [[nodiscard]] ChatIconButton *button(const QString &glyph) const;
    [[nodiscard]] VomoMoreChatMenu *moreMenu() const { return _more; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _refresh();
    void _updateCloseVisibility();

    ChatPaneModel *_model;
    VomoChatHeaderInputs _inputs;
    VomoThemeLink *_theme;
    ChatIconButton *_close;
    QWidget *_avatar;
    QWidget *_titleBlock;
    ChatIconButton *_nudge;
    ChatIconButton *_members;
    ChatIconButton *_search;
    ChatIconButton *_call;
    VomoMoreChatMenu *_more;
    QString _shownTitle;
    QString _subtitle;
    QString _initial;
    bool _isSelf = false;
    bool _isRoom = false;
    // The chat the More menu was armed for; the menu closes when the open chat changes.
    QString _menuJid;
    QPointer<QWidget> _watchedWindow;
};

} // namespace ostrel
