/*
 * Shows one settings tab at a time from a stored copy of the inputs, and reports Back, Cancel and
 * OK through the callbacks in that copy. The constructor builds the fixed parts once and leaves
 * the page empty until the first setInputs. Each setInputs refreshes the texts and visibility
 * around the page, then either rebuilds the tab content or only hands the existing content its new
 * inputs. A rebuild of the same tab carries the scroll offset and the focus position over. The
 * painted widgets read their colours from a theme link at paint time, while the text labels are
 * restyled through a callback.
 */
#include "presentation/settings/vomo_settings_pane.h"

#include "presentation/admin/vomo_admin_controls.h"

#include "l10n/app_localizations.h"
#include "presentation/common/vomo_localized.h"
#include "presentation/settings/settings_glyphs.h"
#include "presentation/settings/vomo_settings_nav.h"
#include "presentation/settings/vomo_settings_tab_content.h"
#include "presentation/theme/vomo_colors.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_scrollbar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The back chevron of the narrow layout, 24 × 24.
class BackButton : public QAbstractButton {
public:
    explicit BackButton(QWidget *parent) : QAbstractButton(parent), _theme(new VomoThemeLink(this))
    {
        setFixedSize(24, 24);
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("settingsBack"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        SettingsGlyphs::paint(p, QStringLiteral("chevronLeft"), QRectF(2, 2, 20, 20), _theme->colors().titleBarFg, 1.8);
    }

private:
    VomoThemeLink *_theme;
};

// A plain widget, not a button: it is decoration and no stop in the tab order.
class GearMark : public QWidget {
public:
    explicit GearMark(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) { setFixedSize(16, 16); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        SettingsGlyphs::paint(p, QStringLiteral("gear"), QRectF(0, 0, 16, 16), _theme->colors().titleBarFg, 1.4);
    }

private:
    VomoThemeLink *_theme;
};

// The title bar on the title gradient.
class TitleBar : public QWidget {
public:
    explicit TitleBar(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) { setFixedHeight(34); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        QLinearGradient fill(0, 0, 0, height());
        fill.setColorAt(0, c.gradTitleTop);
        fill.setColorAt(0.5, c.gradTitleMid);
        fill.setColorAt(1, c.gradTitleBottom);
        p.fillRect(rect(), fill);
        p.setPen(c.border);
        // The last row inside the widget: at the fixed height of 34 the line lies at y = 33, and
        // at y = 34 it would be clipped away.
        p.drawLine(0, height() - 1, width(), height() - 1);
    }

private:
    VomoThemeLink *_theme;
};

// "Ostrel" in the lower right corner behind the content; takes no pointer input.
class Watermark : public QWidget {
public:
    explicit Watermark(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // A bare field, so writing it repaints nothing; setInputs calls update() after setting it.
    bool compact = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor ink = _theme->colors().accent;
        ink.setAlphaF(0.07f);
        QFont font = VomoType::sansStyle(compact ? 44 : 64, 800, std::nullopt, 1.0).font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, -1.28);
        p.setFont(font);
        p.setPen(ink);
        const int right = compact ? 10 : 18;
        const int bottom = compact ? 10 : 12;
        // The margins come off the rectangle's far edges only, and the alignment pushes the text
        // into that corner: a full-size 400 × 300 area gives a 382 × 288 rectangle with the text
        // ending at its lower right.
        p.drawText(QRectF(0, 0, width() - right, height() - bottom), Qt::AlignRight | Qt::AlignBottom,
                   QStringLiteral("Ostrel"));
    }

private:
    VomoThemeLink *_theme;
};

// The bordered frame of the pane.
class Frame : public QWidget {
public:
    explicit Frame(QWidget *parent) : QWidget(parent), _theme(new VomoThemeLink(this)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const VomoColors &c = _theme->colors();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient fill(0, 0, 0, height());
        fill.setColorAt(0, c.panelBgTop);
        fill.setColorAt(1, c.panelBg);
        p.setBrush(fill);
        p.setPen(QPen(c.panelBorder, 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }

private:
    VomoThemeLink *_theme;
};

} // namespace

_CancelBtn::_CancelBtn(const QString &label, QWidget *parent) : QAbstractButton(parent), _theme(new VomoThemeLink(this))
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setMinimumSize(88, 32);
    setObjectName(QStringLiteral("settingsCancel"));
}

QSize _CancelBtn::sizeHint() const
{
    // Measured with the font paintEvent uses, or the label could outgrow the button. A 70-pixel
    // text gives 70 + 28 = 98, while a 50-pixel text gives 78 and is raised to 88.
    const QFontMetrics fm(VomoType::sansStyle(13, 600).font());
    return {std::max(88, fm.horizontalAdvance(text()) + 28), 32};
}

void _CancelBtn::enterEvent(QEnterEvent *)
{
    if (!_hover) {
        _hover = true;
        update();
    }
}

void _CancelBtn::leaveEvent(QEvent *)
{
    if (_hover) {
        _hover = false;
        update();
    }
}

void _CancelBtn::paintEvent(QPaintEvent *)
{
    const VomoColors &c = _theme->colors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(_hover ? c.hoverBg : c.cardBg);
    p.setPen(QPen(c.border, 1));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setPen(c.text);
    p.setFont(VomoType::sansStyle(13, 600).font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

// Leaves _content null and the Cancel label empty; setInputs has to run before the pane shows a
// tab. The encryption operations are kept because each rebuilt page is given them again.
VomoSettingsPane::VomoSettingsPane(VomoEncryptionOps encryption, QWidget *parent)
    : VomoSettingsPaneSlot(parent), _encryption(std::move(encryption))
{
    setObjectName(QStringLiteral("settingsPane"));
    _outer = new QVBoxLayout(this);
    _outer->setContentsMargins(12, 12, 12, 12);
    _frame = new Frame(this);
    _outer->addWidget(_frame);
    auto *column = new QVBoxLayout(_frame);
    // One pixel on each side keeps the children off the border that Frame paints.
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);

    _titleBar = new TitleBar(_frame);
    auto *bar = new QHBoxLayout(_titleBar);
    bar->setContentsMargins(10, 0, 12, 0);
    bar->setSpacing(8);
    _back = new BackButton(_titleBar);
    bar->addWidget(_back);
    bar->addWidget(new GearMark(_titleBar));
    _options = new QLabel(QStringLiteral("Options"), _titleBar);
    _options->setFont(VomoType::sansStyle(13, 700).font());
    bar->addWidget(_options);
    bar->addStretch(1);
    column->addWidget(_titleBar);

    // The content scrolls over the watermark.
    auto *area = new QWidget(_frame);
    _watermark = new Watermark(area);
    _scroll = new QScrollArea(area);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    _scroll->viewport()->setAutoFillBackground(false);
    // Tab goes through the page's controls, and the area scrolls to each; it is no stop of its own.
    _scroll->setFocusPolicy(Qt::NoFocus);
    auto *stack = new QGridLayout(area);
    stack->setContentsMargins(0, 0, 0, 0);
    // Both widgets share cell (0, 0), so the grid gives them the same rectangle. The watermark
    // shows through only because the scroll area, its viewport and the page all leave their
    // backgrounds unfilled.
    stack->addWidget(_watermark, 0, 0);
    stack->addWidget(_scroll, 0, 0);
    _watermark->lower();
    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    _body = new QVBoxLayout(page);
    _body->setContentsMargins(20, 16, 20, 20);
    _body->setSpacing(0);
    _title = new QLabel(page);
    _title->setObjectName(QStringLiteral("settingsPaneTitle"));
    _title->setFont(VomoType::sansStyle(15, 700).font());
    _body->addWidget(_title);
    _body->addSpacing(14);
    _scroll->setWidget(page);
    // Repeated because setWidget has just switched the fill on, which would cover the watermark.
    page->setAutoFillBackground(false);
    VomoScrollBehavior{}.apply(_scroll);
    // Every tab can raise a toast over the content area.
    column->addWidget(new VomoAdminToastHost(area, _frame), 1);

    _footer = new QWidget(_frame);
    _footer->setObjectName(QStringLiteral("settingsFooter"));
    auto *row = new QHBoxLayout(_footer);
    row->setContentsMargins(16, 10, 16, 12);
    row->setSpacing(8);
    row->addStretch(1);
    _cancel = new _CancelBtn(QString(), _footer);
    VomoGradientButtonStyle okStyle = VomoGradientButtonStyle::feedbackGuide();
    _ok = new VomoGlossyButton(QStringLiteral("OK"), okStyle, _footer);
    _ok->setObjectName(QStringLiteral("settingsOk"));
    _ok->setMinimumSize(88, 32);
    row->addWidget(_cancel);
    row->addWidget(_ok);
    column->addWidget(_footer);

    // The three handlers look the callback up in _in at click time, so setInputs can replace
    // callbacks without reconnecting. The test matters because calling an empty std::function
    // throws.
    connect(_back, &QAbstractButton::clicked, this, [this] {
        if (_in.onBack)
            _in.onBack();
    });
    connect(_cancel, &QAbstractButton::clicked, this, [this] {
        if (_in.onCancel)
            _in.onCancel();
    });
    connect(_ok, &QAbstractButton::clicked, this, [this] {
        if (_in.onSave)
            _in.onSave();
    });
    // Comes after the labels are built, since _restyle writes to _title and _options.
    _theme = new VomoThemeLink(this, [this] { _restyle(); });
    _restyle();
}

QAbstractButton *VomoSettingsPane::okButton() const
{
    return _ok;
}

QString VomoSettingsPane::paneTitle() const
{
    return _title->text();
}

// The two labels carry their colour inside a style sheet string, so it has to be written again for
// a new theme.
void VomoSettingsPane::_restyle()
{
    const VomoColors &c = _theme->colors();
    _title->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(c.heading.name()));
    _options->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(c.titleBarFg.name()));
    update();
}

void VomoSettingsPane::setInputs(const VomoSettingsPaneInputs &inputs)
{
    // The old inputs are kept for the comparison below, as _in must already hold the new ones when
    // _rebuildContent reads it.
    const VomoSettingsPaneInputs before = _in;
    _in = inputs;
    // The arrow shows only when there is a callback for it to call.
    _back->setVisible(bool(inputs.onBack));
    // The cast holds because the constructor stores a Watermark in this QWidget pointer.
    static_cast<Watermark *>(_watermark)->compact = inputs.compact;
    _watermark->update();
    _footer->setVisible(inputs.tab != VomoSettingsTab::account);
    _cancel->setText(vomoPick(AppLocalizations::of(this), "Cancel", "Отмена", "Скасувати"));
    _options->setText(vomoPick(AppLocalizations::of(this), "Options", "Параметры", "Параметри"));
    _title->setText(VomoSettingsTabs::paneTitle(AppLocalizations::of(this), inputs.tab));
    // The tab is rebuilt only when what it shows changed, so that a flow or an open menu survives the shell's
    // other updates.
    const bool same = _built && before.tab == inputs.tab && before.values == inputs.values
        && before.showDemoChrome == inputs.showDemoChrome && before.notificationStyle == inputs.notificationStyle
        && before.showInFocus == inputs.showInFocus && before.admin == inputs.admin
        && before.ownLocal == inputs.ownLocal && before.ownDomain == inputs.ownDomain
        && (inputs.tab != VomoSettingsTab::connection
            || (before.endpoint == inputs.endpoint && before.connectionStatus == inputs.connectionStatus
                && before.connectionError == inputs.connectionError));
    // Connection fields count only while the connection tab is open: a new connectionStatus on
    // another tab leaves the page standing. Callbacks cannot be compared, since std::function has
    // no equality between two functions, so they take no part in the test and reach a kept page
    // through refreshActions.
    if (!same)
        _rebuildContent();
    else if (_content)
        _content->refreshActions(inputs);
    // Until this is set, the first call builds the page even if its inputs equal the default ones.
    _built = true;
}

namespace {

// The widgets of a page that can take the focus, in the order they were made (top to bottom).
QList<QWidget *> focusables(QWidget *content)
{
    // Only the focus policy is tested, so hidden and disabled controls count too and keep their
    // place in the numbering.
    QList<QWidget *> out;
    for (QWidget *w : content->findChildren<QWidget *>())
        if (w->focusPolicy() != Qt::NoFocus)
            out << w;
    return out;
}

} // namespace

// Replaces the page in a fixed order: note scroll and focus, retire the old content, add the new,
// restore the scroll, link the tab order, then give the focus back. Scroll and focus are noted
// first because they can no longer be read from the old page once it is hidden.
void VomoSettingsPane::_rebuildContent()
{
    const bool sameTab = _content && _content->tab() == _in.tab;
    // Another tab starts at the top; an offset from a different page would mean nothing there.
    const int scrollY = sameTab ? _scroll->verticalScrollBar()->value() : 0;
    // A change made from the keyboard rebuilds the page: the focus goes to the same place on the new one.
    qsizetype focusAt = -1;
    // Focus outside the content, as on the footer buttons, leaves focusAt at -1 and is not touched
    // later.
    if (QWidget *focused = QApplication::focusWidget(); sameTab && focused && _content->isAncestorOf(focused))
        focusAt = focusables(_content).indexOf(focused);
    if (_content) {
        // Deletion waits for the event loop, so an old control whose signal led here outlives its
        // own handler. Until then the old content is still in the layout, and hiding it keeps it
        // from taking room beside the new one.
        _content->hide();
        _content->deleteLater();
    }
    _content = new VomoSettingsTabContent(_in, _encryption, _scroll->widget());
    _body->addWidget(_content, 1);
    // The page is resized before the offset is restored, because setValue clamps to the scroll
    // bar's current range and that depends on the page height.
    _scroll->widget()->adjustSize();
    _scroll->verticalScrollBar()->setValue(scrollY);
    // A new page's controls join the focus chain at its end; they belong between the header and the footer.
    QWidget *previous = _scroll;
    const QList<QWidget *> controls = focusables(_content);
    // Links each control behind the one before it: with controls A and B the chain is _scroll, A,
    // B, Cancel, OK. The scroll area takes no focus and serves only as the anchor; a page without
    // controls leads straight to Cancel.
    for (QWidget *w : controls) {
        QWidget::setTabOrder(previous, w);
        previous = w;
    }
    QWidget::setTabOrder(previous, _cancel);
    QWidget::setTabOrder(_cancel, _ok);
    // The position is matched by number, not by identity: focus on the fourth control (index 3)
    // returns to the fourth of the new page, and a page with only three controls gets none.
    if (focusAt >= 0 && focusAt < controls.size())
        controls[focusAt]->setFocus(Qt::OtherFocusReason);
}

// Left empty on purpose of layout: Frame paints the panel, and the 12-pixel margin around it gets
// no drawing from the pane.
void VomoSettingsPane::paintEvent(QPaintEvent *)
{
}

std::function<VomoSettingsPaneSlot *(QWidget *parent)> vomoSettingsPaneFactory(VomoEncryptionOps encryption)
{
    // The operations are captured by value, so the factory can be called repeatedly and after the
    // argument is gone; each pane receives its own copy.
    return [encryption](QWidget *parent) -> VomoSettingsPaneSlot * { return new VomoSettingsPane(encryption, parent); };
}

std::function<VomoSettingsNavSlot *(QWidget *parent)> vomoSettingsNavFactory()
{
    // Unlike the pane, the navigation lists its tabs at once from default inputs; the owner's
    // selection and callback arrive with setNavInputs.
    return [](QWidget *parent) -> VomoSettingsNavSlot * { return new VomoSettingsNav(parent); };
}

} // namespace ostrel
