// The hover bar of a message row (three quick reactions, more reactions, Reply, Forward, Copy, Edit and a
// two-click Delete) and the row's handlers behind it, which the reactions row under the bubble uses too.
#pragma once

#include "data/local/chat_message.h"
#include "presentation/message_rows/reactions/vomo_tween.h"
#include "presentation/message_rows/vomo_row_block.h"
#include "presentation/theme/vomo_colors.h"

#include <QMetaObject>
#include <QPointer>
#include <QRectF>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace ostrel {

class AppLocalizations;
class ChatBloc;
class VomoReactionPickerHandle;
class VomoReactionDetailsSheet;
using MessageRef = std::shared_ptr<const ChatMessage>;

class VomoHoverActions : public VomoRowBlock {
public:
    static constexpr qreal kButton = 26;
    static constexpr qreal kGap = 2;
    static constexpr int kFadeMs = 120;

    struct Options {
        bool canForward = false;
        bool canCopy = false;
        bool canEdit = false;
        bool canDelete = false;
        bool deleteArmed = false;
        QStringList myReactions;
        std::function<void(const QString &emoji, const QPointF &globalPos)> onReact;
        // The More button's rectangle in global coordinates.
        std::function<void(const QRectF &anchorGlobal)> onMore;
        std::function<void()> onReply, onForward, onCopy, onEdit, onDelete;
    };

    enum class Kind { React, More, Separator, Reply, Forward, Copy, Edit, Delete };
    struct Item {
        Kind kind;
        QString emoji; // React only
        QRectF rect;   // block coordinates
    };

    // The texts follow the active language from then on.
    VomoHoverActions(Options options, const AppLocalizations &texts, VomoColorsPtr colors = VomoColors::light(),
                     bool dark = false);
    ~VomoHoverActions() override;
    VomoHoverActions(const VomoHoverActions &) = delete;
    VomoHoverActions &operator=(const VomoHoverActions &) = delete;

    void setOptions(Options options);
    [[nodiscard]] const Options &options() const { return _options; }
    void setColors(VomoColorsPtr colors, bool dark);

    // Fades the bar in or out over 120 ms; a hidden bar takes no pointer input.
    void setShown(bool shown);
    [[nodiscard]] bool shown() const { return _opacity.target() > 0; }
    [[nodiscard]] qreal opacity() const { return _opacity.value(); }
    // Whether a press that started inside the bar is still down.
    [[nodiscard]] bool pointerDownInside() const { return _pressed >= 0; }
    void pointerLeft();

    [[nodiscard]] const std::vector<Item> &items() const { return _items; }
    [[nodiscard]] QRectF itemRect(Kind kind, const QString &emoji = {}) const;
    [[nodiscard]] QString tooltipFor(const Item &item) const;

    // Block coordinates to global ones; set from the block's place in the viewport, or by the holder.
    std::function<QPointF(const QPointF &)> toGlobal;
    // Runs with the host widget when the block is placed in a viewport.
    std::function<void(QWidget *)> onHost;
    void placeInViewport(QWidget *host, const std::optional<QRectF> &rect) override;

    QSizeF layout(qreal maxWidth) override;
    [[nodiscard]] QSizeF size() const override { return _size; }
    void paint(QPainter &painter, const QPointF &origin) const override;
    [[nodiscard]] Qt::CursorShape cursorAt(const QPointF &pos) const override;
    [[nodiscard]] QString tooltipAt(const QPointF &pos) const override;
    bool mousePress(const QPointF &pos, Qt::MouseButton button, Qt::KeyboardModifiers mods) override;
    bool mouseMove(const QPointF &pos, Qt::MouseButtons buttons) override;
    bool mouseRelease(const QPointF &pos, Qt::MouseButton button) override;

private:
    void _build();
    [[nodiscard]] int _itemAt(const QPointF &pos) const;
    void _setHovered(int index);
    [[nodiscard]] QPointF _global(const QPointF &p) const { return toGlobal ? toGlobal(p) : p; }

    Options _options;
    const AppLocalizations *_texts;
    QMetaObject::Connection _languageLink;
    VomoColorsPtr _colors;
    bool _dark;
    std::vector<Item> _items;
    std::vector<std::unique_ptr<VomoTween>> _hover; // per item, 200 ms
    VomoTween _danger{200, 0};
    VomoTween _opacity{kFadeMs, 0};
    QSizeF _size;
    int _hovered = -1;
    int _pressed = -1;
    QPointF _pressGlobal;
};

// The row's handlers for the hover bar and the reactions row: the delete confirmation, the reaction toggle
// with its burst, the picker it keeps open, and the details sheet. One per message row.
class VomoMessageRowActions {
public:
    struct Callbacks {
        std::function<void()> onReply{}, onForward{}, onCopy{}, onEdit{}, onDelete{};
        std::function<void(const QString &emoji)> onToggleReaction{};
    };
    // Subscribes a listener to the scroll position of the area the row lies in; returns the connection.
    using ScrollSubscription = std::function<QMetaObject::Connection(std::function<void()>)>;

    // The texts follow the active language from then on.
    VomoMessageRowActions(QWidget *context, const AppLocalizations &texts);
    ~VomoMessageRowActions();

    // The widget whose window holds the picker, the sheet and the effects (taken from the bar's viewport
    // when none was given).
    void setContext(QWidget *context) { _context = context; }
    void setMessage(const ChatMessage &message, bool room, QString chatTitle);
    void setCallbacks(Callbacks callbacks);
    void setScrollSubscription(ScrollSubscription subscribe) { _subscribe = std::move(subscribe); }
    [[nodiscard]] const ChatMessage &message() const { return _message; }
    [[nodiscard]] bool room() const { return _room; }
    [[nodiscard]] const QString &chatTitle() const { return _chatTitle; }
    [[nodiscard]] const Callbacks &callbacks() const { return _callbacks; }
    [[nodiscard]] QWidget *context() const { return _context; }
    [[nodiscard]] const AppLocalizations &texts() const { return *_texts; }

    // The bar, kept in step with the message and the confirmation; the row places and paints it.
    [[nodiscard]] VomoHoverActions &hoverBar() { return *_bar; }
    [[nodiscard]] const VomoHoverActions &hoverBar() const { return *_bar; }
    // Shows the bar while hovered, unless the row is exiting or the message retracted.
    void setHovered(bool hovered);
    [[nodiscard]] bool hovered() const { return _hovered; }

    [[nodiscard]] bool deleteArmed() const { return _deleteArmed; }
    void closeActions();
    void reply();
    void forward();
    void copy();
    void edit();
    void deletePressed();
    // A press outside the row: drops the confirmation unless a press inside the bar is down.
    void tapOutside();
    // The row starts leaving the list.
    void startExiting();
    [[nodiscard]] bool exiting() const { return _exiting; }

    void handleToggleReaction(const QString &emoji, const QPointF &globalPos);
    void openReactionPicker(const QRectF &anchorGlobal);
    void closeReactionPicker();
    void showReactionDetails(const QString &emoji);
    [[nodiscard]] bool pickerOpen() const;
    [[nodiscard]] VomoReactionDetailsSheet *detailsSheet() const;

    // The bar's actions as menu items with their keys, for the context menu, the keyboard and assistive
    // technology. Choosing Delete here confirms it; the picker opens at `anchorGlobal`.
    [[nodiscard]] std::vector<VomoBlockMenuItem> menuItems(const QRectF &anchorGlobal);
    // The key of each action where the row is used from the keyboard.
    [[nodiscard]] static QString keyFor(VomoHoverActions::Kind kind);

    // Runs after the confirmation or the message changed (the row repaints).
    std::function<void()> onChanged;

private:
    void _syncBar();
    void _stopListening();

    QPointer<QWidget> _context;
    const AppLocalizations *_texts;
    QMetaObject::Connection _languageLink;
    ChatMessage _message;
    bool _room = false;
    QString _chatTitle;
    Callbacks _callbacks;
    ScrollSubscription _subscribe;
    QMetaObject::Connection _scrollConnection;
    std::unique_ptr<VomoHoverActions> _bar;
    std::shared_ptr<VomoReactionPickerHandle> _picker;
    QPointer<VomoReactionDetailsSheet> _sheet;
    bool _deleteArmed = false;
    bool _hovered = false;
    bool _exiting = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// A block that shows the bar of shared row actions and keeps them alive, for rows that own their blocks.
[[nodiscard]] std::unique_ptr<VomoRowBlock> makeHoverBarBlock(std::shared_ptr<VomoMessageRowActions> actions);
// The reactions block of a message wired to the row actions (toggle, picker, details).
[[nodiscard]] std::unique_ptr<VomoRowBlock> makeReactionsBlock(const std::shared_ptr<VomoMessageRowActions> &actions,
                                                               VomoColorsPtr colors, bool dark);

// The row callbacks that go to the chat state manager: reactions as ToggleReaction, Delete as DeleteMessage
// (a retraction), Reply as ReplyMessage and Edit as StartEdit. Copy and Forward belong to the list.
[[nodiscard]] VomoMessageRowActions::Callbacks chatBlocRowCallbacks(ChatBloc &bloc, const MessageRef &message);

} // namespace ostrel
