// The settings pane: the "Options" title bar, the tab's title and content in a scrolling area over the
// product watermark, and the Cancel / OK footer (not on the account tab). The shell owns every value.
#pragma once

#include "presentation/settings/vomo_encryption_actions.h"
#include "presentation/shell/settings_contract.h"

#include <QAbstractButton>
#include <QPointer>

#include <functional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace ostrel {

class VomoGlossyButton;
class VomoSettingsTabContent;
class VomoThemeLink;

class _CancelBtn : public QAbstractButton {
    Q_OBJECT
public:
    explicit _CancelBtn(const QString &label, QWidget *parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] bool hovered() const { return _hover; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    bool _hover = false;
    VomoThemeLink *_theme;
};

class VomoSettingsPane : public VomoSettingsPaneSlot {
    Q_OBJECT
public:
    explicit VomoSettingsPane(VomoEncryptionOps encryption = {}, QWidget *parent = nullptr);

    void setInputs(const VomoSettingsPaneInputs &inputs) override;
    [[nodiscard]] const VomoSettingsPaneInputs &inputs() const { return _in; }
    [[nodiscard]] QString paneTitle() const;
    [[nodiscard]] VomoSettingsTabContent *content() const { return _content; }
    [[nodiscard]] QWidget *footer() const { return _footer; }
    [[nodiscard]] QAbstractButton *okButton() const;
    [[nodiscard]] QAbstractButton *cancelButton() const { return _cancel; }
    [[nodiscard]] QAbstractButton *backButton() const { return _back; }
    [[nodiscard]] QScrollArea *scrollArea() const { return _scroll; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _rebuildContent();
    void _restyle();

    VomoEncryptionOps _encryption;
    VomoSettingsPaneInputs _in;
    bool _built = false;
    QWidget *_frame;
    QWidget *_titleBar;
    QAbstractButton *_back;
    QLabel *_options;
    QScrollArea *_scroll;
    QWidget *_watermark;
    QLabel *_title;
    QVBoxLayout *_body;
    VomoSettingsTabContent *_content = nullptr;
    QWidget *_footer;
    _CancelBtn *_cancel;
    VomoGlossyButton *_ok;
    QVBoxLayout *_outer;
    VomoThemeLink *_theme;
};

// The factory the root view hands the shell.
[[nodiscard]] std::function<VomoSettingsPaneSlot *(QWidget *parent)> vomoSettingsPaneFactory(VomoEncryptionOps encryption);
// The navigation the roster column shows in the settings view.
[[nodiscard]] std::function<VomoSettingsNavSlot *(QWidget *parent)> vomoSettingsNavFactory();

} // namespace ostrel
