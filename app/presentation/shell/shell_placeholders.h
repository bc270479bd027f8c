// Stand-ins for the panes the shell holds when no factory provides them: a plain conversation list, an empty
// chat pane, a settings pane with save and cancel, and empty detail panes.
#pragma once

#include "presentation/shell/settings_contract.h"
#include "presentation/shell/shell_slots.h"

class QLabel;
class QPushButton;

namespace ostrel {

class VomoSearchField;
class VomoThemeLink;

// Holds the latest inputs and repaints from them. The children are placed in _place, not by a
// layout, so every resize must call it.
class PlaceholderRosterPanel : public VomoRosterSlot {
    Q_OBJECT
public:
    // Also the y position of the search field, and of the first row while that field is hidden.
    static constexpr int kHeaderHeight = 52;
    // Shared by drawing and hit testing; the offsets inside a row in paintEvent are written for 52
    // and do not scale with it.
    static constexpr int kRowHeight = 52;

    explicit PlaceholderRosterPanel(QWidget *parent = nullptr);
    void setInputs(const RosterPanelInputs &inputs) override;
    [[nodiscard]] const RosterPanelInputs &inputs() const { return _inputs; }
    [[nodiscard]] VomoSearchField *searchField() const { return _search; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    [[nodiscard]] QStringList _rowTitles() const;
    [[nodiscard]] qreal _listTop() const;
    void _place();

    // A full copy, replaced as a whole by setInputs; painting and the click handlers read it
    // directly.
    RosterPanelInputs _inputs;
    VomoSearchField *_search;
    // Owned by the panel as its parent, as is the theme button.
    QPushButton *_drawer;
    QPushButton *_theme;
    VomoThemeLink *_link;
};

class PlaceholderChatPane : public VomoChatPaneSlot {
    Q_OBJECT
public:
    explicit PlaceholderChatPane(QWidget *parent = nullptr);
    // Stores without repainting, since what is painted does not depend on the inputs.
    void setInputs(const ChatPaneInputs &inputs) override { _inputs = inputs; }
    [[nodiscard]] const ChatPaneInputs &inputs() const { return _inputs; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ChatPaneInputs _inputs;
    VomoThemeLink *_link;
};

// Changes nothing itself: save and cancel are passed on to the callbacks in the inputs.
class PlaceholderSettingsPane : public VomoSettingsPaneSlot {
    Q_OBJECT
public:
    explicit PlaceholderSettingsPane(QWidget *parent = nullptr);
    void setInputs(const VomoSettingsPaneInputs &inputs) override;
    [[nodiscard]] const VomoSettingsPaneInputs &inputs() const { return _inputs; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    VomoSettingsPaneInputs _inputs;
    QLabel *_title;
    QPushButton *_save;
    QPushButton *_cancel;
    VomoThemeLink *_link;
};

// One class serves both call and workspace details, keeping just a title from either.
class PlaceholderDetail : public VomoDetailSlot {
    Q_OBJECT
public:
    explicit PlaceholderDetail(QWidget *parent = nullptr);
    void setCallInputs(const CallDetailInputs &inputs) override;
    void setWorkspaceInputs(const WorkspaceDetailInputs &inputs) override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The peer's name for a call or the item's id for a workspace item; empty when there is
    // neither.
    QString _title;
    VomoThemeLink *_link;
};

} // namespace ostrel
