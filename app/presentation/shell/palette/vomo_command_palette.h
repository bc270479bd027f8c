// The command palette overlay: a scrim over the window and a card with the query field, the grouped items and
// a footer of key hints. Arrow keys move the selection without wrapping, Enter opens the selected item, the
// mouse selects the row it enters; message bodies are searched 80 ms after the last change of the query and
// only the latest search's result is applied.
#pragma once

#include "l10n/app_localizations.h"
#include "presentation/shell/global_key_router.h"
#include "presentation/shell/palette/command_palette_model.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QLineEdit;
class QScrollArea;
class QTimer;

namespace ostrel {

class VomoSearchField;
class VomoThemeLink;

struct VomoCommandPaletteProps {
    QList<ChatSession> conversations; // roster order
    QList<CmdkContact> contacts;
    std::optional<QString> ownJid;
    std::optional<QString> activeJid;
    bool messagesView = true;
    bool showDemo = false;
    bool isAdmin = false;
    // The chats whose messages hold the text: with `complete` false the chats of the newest hits (fast), with
    // true every chat.
    std::function<QCoro::Task<QSet<QString>>(QString text, bool complete)> searchBodies;
    std::function<void(const CmdkItem &)> onActivate;
    std::function<void()> onClose;
};

class VomoCommandPalette : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kBodySearchDelay{80};
    static constexpr int kMaxWidth = 560;
    static constexpr int kMaxHeight = 520;

    explicit VomoCommandPalette(VomoCommandPaletteProps props, QWidget *parent = nullptr);
    ~VomoCommandPalette() override;

    // The shell's newest snapshot.
    void setProps(VomoCommandPaletteProps props);
    // Key-down events while open; true when the palette took the key.
    bool handleKey(const ShellKey &key);

    [[nodiscard]] const CommandPaletteModel &model() const;
    // The model's items in order; the selection counts positions here.
    [[nodiscard]] const QList<CmdkItem> &flat() const;
    [[nodiscard]] int selected() const;
    [[nodiscard]] bool keyboardNav() const { return _keyboardNav; }
    [[nodiscard]] const QSet<QString> &bodyHits() const { return _bodyHits; }
    [[nodiscard]] QLineEdit *queryField() const;
    [[nodiscard]] QWidget *card() const { return _card; }
    [[nodiscard]] QScrollArea *scrollArea() const { return _scroll; }
    // The list row of a position in the flat item list, in list coordinates.
    [[nodiscard]] QRect rowRect(int position) const;
    [[nodiscard]] QWidget *listWidget() const { return _list; }

    void move(int step);
    void hover(int position);
    void run(int position);

    // The own chat's title.
    [[nodiscard]] static QString savedMessagesTitle();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    [[nodiscard]] CommandPaletteModel _buildModel() const;
    void _onQuery();
    void _scheduleBody();
    void _refresh(bool itemsChanged = true);
    void _reveal();
    void _layoutCard();

    VomoCommandPaletteProps _props;
    QWidget *_card;
    VomoSearchField *_field;
    QWidget *_escCap;
    QScrollArea *_scroll;
    QWidget *_list;
    QTimer *_bodyTimer;
    quint64 _bodyGen = 0;
    QSet<QString> _bodyHits;
    struct Derived {
        AppLanguage language;
        QHash<QString, QString> previews; // by JID
        QList<CmdkRoom> rooms;
    };
    mutable std::optional<Derived> _derived;
    mutable std::optional<CommandPaletteModel> _model;
    mutable QList<CmdkItem> _flat;
    int _selected = 0;
    bool _keyboardNav = true;
    VomoThemeLink *_theme;
    friend class PaletteList;
};

} // namespace ostrel
