/*
 * Builds one page that shows the themed controls and some stock Qt widgets side by side in three
 * grid columns. The constructor first attaches the theme controller to the page and styles the
 * application, then fills each column from top to bottom. Two small sample widgets paint
 * themselves with colours read from a theme link at each paint. Widgets are created without a
 * parent and become children of the page when their column joins the grid. Only the search field
 * and the login input are kept in members.
 */
#include "vomo_gallery.h"

#include "presentation/theme/vomo_box.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/theme/vomo_theme_link.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/widgets/ostrel_logo.h"
#include "presentation/widgets/vomo_feedback_guide.h"
#include "presentation/widgets/vomo_glossy_button.h"
#include "presentation/widgets/vomo_inset_shadow.h"
#include "presentation/widgets/vomo_lime_orb.h"
#include "presentation/widgets/vomo_login_text_input.h"
#include "presentation/widgets/vomo_orb_glyph.h"
#include "presentation/widgets/vomo_phone_floating.h"
#include "presentation/widgets/vomo_scrollbar.h"
#include "presentation/widgets/vomo_search_field.h"
#include "presentation/widgets/vomo_section.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel::test {

namespace {

// A floating panel drawn with VomoPhoneFloating's decoration.
class FloatingSample : public QWidget {
public:
    // Paints a floating panel inside a fixed area larger than the panel, so that the shadow has
    // room within the widget's own bounds.
    explicit FloatingSample(QWidget *parent = nullptr) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setFixedSize(220, 72);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // Leaves a box of 192 by 44 in the 220 by 72 widget. The radius of 22 used below is half
        // that height, which makes the ends fully round. The bottom gap is the largest because the
        // shadow is shifted downwards.
        const QRectF box = QRectF(rect()).adjusted(14, 6, -14, -22);
        paintVomoBox(p, box, VomoPhoneFloating::decoration(this, 22));
        p.setPen(_theme->colors().textSecondary);
        p.setFont(VomoType::sansStyle(12).font());
        p.drawText(box, Qt::AlignCenter, QStringLiteral("Floating panel"));
    }

private:
    // Created with this widget as its parent, so Qt deletes it along with the widget.
    VomoThemeLink *_theme;
};

// A 34 px icon box with the stand-alone inset shadow, as the command palette's button uses it.
class InsetBox : public QWidget {
public:
    // The size must be fixed before the shadow takes rect(), because its geometry is set once here
    // and never updated. The fixed size keeps the two aligned.
    explicit InsetBox(QWidget *parent = nullptr) : QWidget(parent), _theme(new VomoThemeLink(this))
    {
        setFixedSize(34, 34);
        auto *shadow = new VomoInsetShadow(6, this);
        shadow->setGeometry(rect());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const VomoColors &c = _theme->colors();
        // The corner radius of 6 equals the one given to the inset shadow; change both together.
        // The shadow is a child widget, so it is drawn over this box.
        paintVomoBox(p, rect(), {c.cardBg, c.panelBorder, 1, 6});
    }

private:
    VomoThemeLink *_theme;
};

// Makes a small heading for a group of controls. Its colour comes from a palette role instead of a
// fixed value, so it follows the palette. The caller must place the label in a layout, which gives
// it an owner.
QLabel *caption(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFont(VomoType::sansStyle(11, 600).font());
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

VomoGallery::VomoGallery(VomoThemeController *theme, QWidget *parent) : QWidget(parent)
{
    // Lets the page fill itself with the palette's window colour, which a plain child widget does
    // not do by default.
    setAutoFillBackground(true);
    theme->attach(this);
    theme->styleApplication();

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(20, 16, 20, 16);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(10);

    // Column 0: brand, buttons, orbs, inputs.
    auto *col0 = new QVBoxLayout;
    col0->setSpacing(8);
    auto *brand = new QHBoxLayout;
    brand->addWidget(new OstrelLogo);
    auto *title = new QLabel(QStringLiteral("Ostrel controls"));
    title->setFont(VomoType::sansStyle(18, 700).font());
    brand->addWidget(title);
    brand->addStretch();
    col0->addLayout(brand);

    col0->addWidget(caption(QStringLiteral("Glossy button")));
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(new VomoGlossyButton(QStringLiteral("Send")));
    buttons->addWidget(new VomoGlossyButton(QStringLiteral("Add contact")));
    buttons->addStretch();
    col0->addLayout(buttons);

    col0->addWidget(caption(QStringLiteral("Orbs")));
    auto *orbs = new QHBoxLayout;
    auto *play36 = new VomoLimeOrb(new VomoOrbGlyph(QStringLiteral("play"), 16), 36);
    // An empty action still counts as an action, so this orb takes taps. The 52 pixel one and the
    // pause orb get none, which puts both states on the page.
    play36->setTapAction([] {});
    auto *play52 = new VomoLimeOrb(new VomoOrbGlyph(QStringLiteral("play"), 24), 52);
    auto *send40 = new VomoLimeOrb(new VomoOrbGlyph(QStringLiteral("send"), 18), 40);
    send40->setTapAction([] {});
    auto *disabled = new VomoLimeOrb(new VomoOrbGlyph(QStringLiteral("send"), 18), 40);
    // Has an action like the enabled send orb, so the difference between the two comes from
    // setOrbEnabled alone.
    disabled->setTapAction([] {});
    disabled->setOrbEnabled(false);
    auto *pause = new VomoLimeOrb(new VomoOrbGlyph(QStringLiteral("pause"), 16), 36);
    for (QWidget *w : {static_cast<QWidget *>(play36), static_cast<QWidget *>(play52), static_cast<QWidget *>(send40),
                       static_cast<QWidget *>(disabled), static_cast<QWidget *>(pause)})
        orbs->addWidget(w);
    orbs->addStretch();
    col0->addLayout(orbs);

    col0->addWidget(caption(QStringLiteral("Search field")));
    searchField = new VomoSearchField(QStringLiteral("Search contacts"));
    col0->addWidget(searchField);
    auto *searchRow = new QHBoxLayout;
    // Sets aside 52 units at the trailing end of the field; the sample text shows the filled state
    // next to the empty field above.
    VomoSearchField::Options reserve;
    reserve.trailingReserve = 52;
    auto *filled = new VomoSearchField(QStringLiteral("Search"), reserve);
    filled->lineEdit()->setText(QStringLiteral("anna"));
    searchRow->addWidget(filled);
    searchRow->addWidget(new InsetBox);
    col0->addLayout(searchRow);

    col0->addWidget(caption(QStringLiteral("Inputs")));
    // Starts with an empty value so that the hint is visible; the two inputs below show the filled
    // state.
    loginInput = new VomoLoginTextInput({}, QStringLiteral("Display name"));
    col0->addWidget(loginInput);
    col0->addWidget(new VomoLoginTextInput(QStringLiteral("alice@ostrel.chat"), QStringLiteral("Address")));
    col0->addWidget(new VomoLoginTextInput(QStringLiteral("secret"), QStringLiteral("Password"), true));
    // The decoration is passed as a function of the colours, not as a finished value, so it can be
    // worked out for whichever colour set is in use.
    auto *status = new VomoDecoratedLineEdit([](const VomoColors &c) {
        return VomoInputDecorations::statusDescription(c, QStringLiteral("What are you up to?"));
    });
    status->setTextStyle(VomoType::sansStyle(12));
    col0->addWidget(status);
    // Takes up the spare height, so the controls keep their natural size at the top; the other
    // columns end the same way.
    col0->addStretch();
    grid->addLayout(col0, 0, 0);

    // Column 1: section, guide, floating panel.
    auto *col1 = new QVBoxLayout;
    col1->setSpacing(8);
    col1->addWidget(caption(QStringLiteral("Section")));
    auto *header = new QLabel(QStringLiteral("Notifications"));
    header->setFont(VomoType::sansStyle(13, 700).font());
    auto *row1 = new QLabel(QStringLiteral("Show message previews"));
    auto *row2 = new QLabel(QStringLiteral("Play a sound for nudges"));
    // Adds a gap of 6 above the first row only, separating it from the header.
    row1->setContentsMargins(0, 6, 0, 0);
    col1->addWidget(new VomoSection(header, {row1, row2}, QMargins(14, 12, 14, 12), QMargins(0, 0, 0, 2)));
    col1->addWidget(caption(QStringLiteral("Empty section")));
    // With no header or rows the section still draws its frame, at least 28 wide and 26 high: 14 +
    // 14 across, 12 + 12 + 2 down.
    col1->addWidget(new VomoSection(nullptr, {}, QMargins(14, 12, 14, 12), QMargins(0, 0, 0, 2)));
    col1->addWidget(caption(QStringLiteral("Feedback guide")));
    // The first line becomes the title without its colon, and the four marked lines become steps.
    // The empty action is needed, since a label alone gives no button.
    col1->addWidget(new VomoFeedbackGuide(
        QStringLiteral("Worth trying:\n• Send a photo or a voice note\n• Reply to a message and react to it\n"
                       "• Nudge a friend\n• Switch between light and dark"),
        QStringLiteral("Tell us what felt wrong or slow; the log is attached for you."),
        QStringLiteral("Write to us"), [] {}));
    col1->addWidget(caption(QStringLiteral("Floating panel")));
    col1->addWidget(new FloatingSample);
    col1->addStretch();
    grid->addLayout(col1, 0, 1);

    // Column 2: scrolling and stock widgets under the generated style sheet.
    auto *col2 = new QVBoxLayout;
    col2->setSpacing(8);
    col2->addWidget(caption(QStringLiteral("Scrollbars")));
    auto *list = new QListWidget;
    // Forty rows cannot fit in a height of 150, so the scrollbar has something to scroll.
    for (int i = 1; i <= 40; ++i)
        list->addItem(QStringLiteral("Conversation %1").arg(i));
    list->setCurrentRow(2);
    list->setFixedHeight(150);
    list->setFrameShape(QFrame::NoFrame);
    vomoScrollArea(list);
    col2->addWidget(list);
    auto *thinList = new QListWidget;
    for (int i = 1; i <= 30; ++i)
        thinList->addItem(QStringLiteral("Rail item %1").arg(i));
    thinList->setFixedHeight(90);
    thinList->setFrameShape(QFrame::NoFrame);
    // Uses the behaviour object directly, with its flag set, where the list above goes through the
    // helper with default settings.
    VomoScrollBehavior{true}.apply(thinList);
    col2->addWidget(thinList);
    auto *rawRow = new QHBoxLayout;
    // Stands in for a scroll area's own bar. It belongs to the page but to no layout, so without
    // hide() it would appear in the page's top left corner.
    auto *controller = new QScrollBar(Qt::Vertical, this);
    controller->hide();
    // The range has to be set before the value: a new QScrollBar ends at 99 and would cut 120 down
    // to that. With these numbers the thumb covers 100 of 400 and starts 40 percent along its
    // travel.
    controller->setRange(0, 300);
    controller->setPageStep(100);
    controller->setValue(120);
    auto *raw = new VomoRawScrollbar(controller);
    raw->setFixedHeight(80);
    rawRow->addWidget(new QLabel(QStringLiteral("Raw scrollbar")));
    rawRow->addWidget(raw);
    rawRow->addStretch();
    col2->addLayout(rawRow);

    col2->addWidget(caption(QStringLiteral("Stock widgets")));
    auto *stockButtons = new QHBoxLayout;
    // From here on plain Qt classes are used, so their look comes from the application's style
    // sheet and palette.
    stockButtons->addWidget(new QPushButton(QStringLiteral("Save")));
    auto *flat = new QPushButton(QStringLiteral("Cancel"));
    flat->setFlat(true);
    stockButtons->addWidget(flat);
    stockButtons->addStretch();
    col2->addLayout(stockButtons);
    auto *stockEdit = new QLineEdit;
    stockEdit->setPlaceholderText(QStringLiteral("Plain line edit"));
    col2->addWidget(stockEdit);
    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    col2->addWidget(divider);
    auto *progress = new QProgressBar;
    progress->setValue(60);
    col2->addWidget(progress);
    // QLabel detects the tag and switches to rich text, which shows the link colour within
    // ordinary text.
    auto *body = new QLabel(QStringLiteral("Body text in the base font, and a <a href=\"#\">link</a>."));
    body->setWordWrap(true);
    col2->addWidget(body);
    auto *mono = new QLabel(QStringLiteral("Safety number 12345 67890 13579"));
    mono->setFont(VomoType::monoStyle(std::nullopt, 12).font());
    col2->addWidget(mono);
    col2->addStretch();
    grid->addLayout(col2, 0, 2);
    // Equal factors share any extra width evenly among the three columns.
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 3);
    grid->setColumnStretch(2, 3);
}

} // namespace ostrel::test
