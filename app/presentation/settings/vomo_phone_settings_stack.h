// The single-pane settings layout: the tab list fills the window and the chosen tab's pane slides in over it
// from the right; a tap on the scrim or the pane's back action slides it out again.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace ostrel {

class VomoPhoneSettingsStack : public QWidget {
    Q_OBJECT
public:
    static constexpr int kForwardMs = 200;
    static constexpr int kReverseMs = 170;
    static constexpr qreal kRosterShift = 0.3; // of the width

    VomoPhoneSettingsStack(bool detailOpen, QWidget *roster, QWidget *detail, std::function<void()> onDetailClosed,
                           QWidget *parent = nullptr);

    // Plays forward when it turns true and in reverse when it turns false.
    void setDetailOpen(bool open);
    [[nodiscard]] bool detailOpen() const { return _open; }
    [[nodiscard]] qreal value() const { return _value; }
    [[nodiscard]] bool animating() const;
    // Slides the pane out, then runs onDetailClosed (at once when nothing is shown).
    void closeDetail();
    [[nodiscard]] QWidget *scrim() const { return _scrim; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _animateTo(qreal target, std::function<void()> done = {});
    void _setValue(qreal v);
    void _layout();

    bool _open;
    QWidget *_roster;
    QPointer<QWidget> _detail;
    std::function<void()> _onDetailClosed;
    QWidget *_scrim;
    QWidget *_detailHost;
    QVariantAnimation *_c;
    qreal _value;
};

} // namespace ostrel
