/*
 * Puts the chat pane together from a message list, header, composer and viewport, and keeps them
 * in line with the model's state. buildStep() makes the parts stage by stage, either all at once
 * from the constructor or one piece of work per call. After that _onState() cuts each new state
 * into a header, a viewport and a composer slice and passes on only the slices that changed. The
 * search and safety panels hang on two flags, which _applyHeader() and _applyViewport() read, so a
 * flag is set before these run. Answers about the peer's key arrive later and are dropped if the
 * viewport was rebuilt in the meantime.
 */
#include "presentation/chat_pane/vomo_chat_pane.h"
#include "presentation/chat_pane/vomo_forward_target_dialog.h"

#include "data/feedback/uncaught_errors.h"
#include "data/local/roster_order.h"
#include "l10n/app_localizations.h"
#include "presentation/chat_pane/chat_pane_model.h"
#include "presentation/chat_pane/chat_pane_texts.h"
#include "presentation/chat_pane/chat_row_blocks.h"
#include "presentation/chat_pane/message_list_scroll.h"
#include "presentation/chat_pane/message_list_view.h"
#include "presentation/chat_pane/send_handoff.h"
#include "presentation/chat_pane/vomo_chat_header.h"
#include "presentation/chat_pane/vomo_chat_motion.h"
#include "presentation/chat_pane/vomo_chat_search.h"
#include "presentation/chat_pane/vomo_group_members.h"
#include "presentation/chat_pane/vomo_key_change_banner.h"
#include "presentation/chat_pane/vomo_no_device_notice.h"
#include "presentation/chat_pane/vomo_plain_composer.h"
#include "presentation/chat_pane/vomo_safety_number_panel.h"
#include "presentation/composer/vomo_attach_controller.h"
#include "presentation/media/vomo_media_lightbox.h"
#include "presentation/theme/vomo_font_list.h"
#include "presentation/theme/vomo_layout.h"
#include "presentation/theme/vomo_type.h"
#include "presentation/theme/vomo_theme_controller.h"
#include "presentation/widgets/vomo_draw_ahead.h"
#include "presentation/widgets/vomo_dialog.h"

#include <QPointer>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPainter>
#include <QTextDocument>
#include <QTimer>

namespace ostrel {

namespace {

constexpr int kFindKeyId = Qt::Key_F;

// What a process sets up once for its first text fields, ahead of the first pane's composer: once the fonts are
// listed (on a worker), the engines of the pane's type sizes and the text layout are made in a turn of their own.
struct TextWarmth {
    bool done = false;
    // The first pane's parts have been drawn once off screen (glyphs, icons, style pieces are cached).
    bool drawn = false;
};

// Shared by the panes of the process, so the work it records is done for the first one only.
TextWarmth &textWarmth()
{
    static TextWarmth w;
    return w;
}

// The results are thrown away: asking for a height makes Qt load the font engine, and asking for
// the document's size makes it run a layout.
void warmTextLayout()
{
    for (const qreal px : {11.0, 13.0, 15.0})
        (void)QFontMetricsF(VomoType::sansStyle(px).font()).height();
    QTextDocument doc;
    doc.setDefaultFont(VomoType::sansStyle(15).font());
    doc.setPlainText(QStringLiteral("Ostrel"));
    (void)doc.documentLayout()->documentSize();
    textWarmth().done = true;
}

// The header with the pane's header wrap around it.
class HeaderWrap : public QWidget {
public:
    // Takes the header over as a child, which also makes this wrap responsible for deleting it.
    HeaderWrap(QWidget *header, QWidget *parent) : QWidget(parent), _header(header) { header->setParent(this); }
    QSize sizeHint() const override
    {
        // VomoChatEnterMotion gives the header exactly this height, so the margins must be in it:
        // a 52 px header with 8 above and 4 below asks for 64. Only the height is read there, so
        // the side margins are left out.
        const QMarginsF m = VomoLayout::chatHeaderWrap();
        return QSize(_header->sizeHint().width(), _header->sizeHint().height() + qRound(m.top() + m.bottom()));
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        const QMarginsF m = VomoLayout::chatHeaderWrap();
        _header->setGeometry(rect().marginsRemoved(m.toMargins()));
    }

private:
    QWidget *_header;
};

// The viewport with the pane's viewport wrap around it; the scope of the pane's send hand-off.
class ViewportWrap : public QWidget {
public:
    ViewportWrap(QWidget *viewport, QWidget *parent) : QWidget(parent), _viewport(viewport)
    {
        viewport->setParent(this);
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        _viewport->setGeometry(rect().marginsRemoved(VomoLayout::chatViewportWrap().toMargins()));
    }

private:
    QWidget *_viewport;
};

} // namespace

VomoChatPane::VomoChatPane(ChatPaneModel *model, VomoChatPaneOptions options, QWidget *parent)
    : VomoChatPane(model, std::move(options), parent, InSteps{})
{
    // Must come before the loop: in steps, stage 1 returns without progress until the fonts are
    // listed, and the loop would spin on it. It also leaves out the drawing ahead in stages 8 to
    // 11.
    _inSteps = false;
    while (!buildStep()) {
    }
}

// Makes no parts yet; the caller goes on calling buildStep() until it returns true. The defaults
// are filled in first, as the stages and the code after them read the options.
VomoChatPane::VomoChatPane(ChatPaneModel *model, VomoChatPaneOptions options, QWidget *parent, InSteps)
    : QWidget(parent), _model(model), _options(std::move(options)), _scroll(new MessageListScrollController(this)),
      _handoff(new SendHandoff(this)), _attach(new VomoAttachController(this))
{
    _fillDefaults();
}

// Does one piece of work and returns whether the pane is complete. Once text is warm and the first
// drawing is done, a pane made in steps needs seven calls: six for stages 2 to 7, and a seventh
// that passes over 8 to 10 and completes. The first pane, with its fonts listed, needs eleven.
bool VomoChatPane::buildStep()
{
    TextWarmth &warmth = textWarmth();
    // Parts with nothing to do are passed over in the same call.
    while (!_complete) {
        // A stage that clears this had nothing to do, and the loop goes straight on to the next
        // one.
        bool worked = true;
        // The first pane of a process draws its parts once off screen, a part per turn, before it shows;
        // drawing the pane alone first lays out its parts.
        const bool firstDraw = _inSteps && !warmth.drawn;
        switch (_buildStage) {
        case 0:
            // Only starts the listing, so the call goes on to stage 1, which needs the result.
            VomoFontList::start();
            worked = false;
            break;
        case 1:
            // Another pane has already done it.
            if (warmth.done) {
                worked = false;
                break;
            }
            // Made in steps, the pane waits for the font list rather than block on it.
            if (_inSteps && !VomoFontList::listed())
                return false;
            warmTextLayout();
            break;
        // The order of the stages matters: the viewport takes in the list and the composer, and
        // the assembly takes the header wrap and the viewport.
        case 2: _buildList(); break;
        case 3: _buildHeader(); break;
        case 4: _buildComposer(); break;
        case 5: _buildViewport(); break;
        case 6: _assembleParts(); break;
        // Comes before the drawing stages, so that these draw the pane with its real content.
        case 7: _finishBuild(); break;
        case 8:
            worked = firstDraw;
            if (firstDraw)
                vomoDrawAhead(this, QWidget::DrawWindowBackground);
            break;
        case 9:
            worked = firstDraw;
            if (firstDraw)
                vomoDrawAhead(_headerWrap);
            break;
        case 10:
            worked = firstDraw;
            if (firstDraw)
                vomoDrawAhead(_composer);
            break;
        default:
            if (firstDraw) {
                // The last drawing marks the process as done, so a first pane deleted midway
                // leaves the drawing to the next one.
                vomoDrawAhead(_viewport, QWidget::DrawWindowBackground);
                warmth.drawn = true;
            }
            // Reached with or without drawing; this is the only place that completes the pane.
            _complete = true;
            break;
        }
        // The early return in stage 1 skips this, so the next call tries the same stage again.
        ++_buildStage;
        if (worked)
            break;
    }
    return _complete;
}

// True while buildStep() could only return false, so a caller can hold off until the fonts are
// listed. A pane still at stage 0 does not count as waiting, as its first call has the listing to
// start.
bool VomoChatPane::buildWaits() const
{
    const TextWarmth &warmth = textWarmth();
    return _buildStage == 1 && !warmth.done && !VomoFontList::listed();
}

void VomoChatPane::_buildHeader()
{
    // Made with empty inputs; _finishBuild() fills them in through _applyHeader().
    _header = new VomoChatHeader(_model, {}, nullptr);
    _headerWrap = new HeaderWrap(_header, nullptr);
}

void VomoChatPane::_buildList()
{
    // A list from the caller's factory is used as it is: none of the wiring below is done for it.
    _list = _options.listFactory ? _options.listFactory(*this) : nullptr;
    if (_list)
        return;
    auto *list = new MessageListView(_model, _scroll, nullptr);
    connect(list->controller(), &MessageListController::activeChatSwitched, this, &VomoChatPane::onActiveChatSwitch);
    // The blocks, hover and row actions are set up only if the list draws its rows with this
    // delegate.
    if (auto *rows = dynamic_cast<VomoRowDelegate *>(list->rowDelegate())) {
        // Forwarding opens the pane's own target dialog unless the caller gave another action.
        auto rowCallbacks = [given = _options.rowCallbacks, self = QPointer<VomoChatPane>(this)](
                                const MessageRef &message) {
            // Starts from the caller's callbacks for this message and adds only a missing forward
            // action. The caller's function was copied when the list was built, so a later change
            // to the options does not reach the rows.
            VomoMessageRowActions::Callbacks c = given ? given(message) : VomoMessageRowActions::Callbacks{};
            if (!c.onForward)
                c.onForward = [self, message] {
                    if (self)
                        openVomoForwardDialog(self, self->model(), message);
                };
            return c;
        };
        // Shared with the lambdas below, so the blocks stay alive as long as the list can still
        // call one of them.
        auto blocks = std::make_shared<ChatRowBlocks>(list->viewport(), rowCallbacks);
        blocks->setLightboxOpener([self = QPointer<VomoChatPane>(this)](const ChatLightboxRequest &request) {
            if (self)
                self->_openMediaLightbox(request);
        });
        _rowBlocks = blocks;
        rows->setBlockFactories(blocks->factories());
        rows->onHoverChanged = [blocks](const QString &id, bool hovered) { blocks->setHovered(id, hovered); };
        list->rowActions = [blocks](const DisplayRow &row, const QRectF &anchor) {
            // A row without a message, or one whose message has no actions, yields an empty menu.
            const auto actions = row.message ? blocks->actionsFor(row.message->localId) : nullptr;
            return actions ? actions->menuItems(anchor) : std::vector<VomoBlockMenuItem>{};
        };
    }
    // The way back from the list; _composerKey() goes the other way with Shift+Tab.
    list->onLeaveList = [self = QPointer<VomoChatPane>(this)] {
        if (self)
            self->_focusComposer();
    };
    _list = list;
}

void VomoChatPane::_buildComposer()
{
    // Set before the composer is made, since both kinds of composer are handed this pane and may
    // ask it for its inputs. _finishBuild() compares against the same value later.
    _composerInputs = _composerModel(*_model->state());
    _composer = _options.composerFactory ? _options.composerFactory(*this) : nullptr;
    if (!_composer)
        _composer = new VomoPlainComposer(*this, nullptr);
}

// The viewport takes in the list and the composer; in a turn of its own, as it is the largest part to put
// together.
void VomoChatPane::_buildViewport()
{
    const ViewportModel v = _viewportModel(*_model->state());
    // Drops are taken only while a chat is open, and stageFiles is looked up at the time of the
    // drop.
    _viewport = new VomoMsgViewport(
        _list, _composer, v.nudgeViewportEpoch, !v.jid.isEmpty(),
        [this](const QList<DroppedFile> &files) {
            if (_options.stageFiles)
                _options.stageFiles(files);
        },
        nullptr);
}

void VomoChatPane::_assembleParts()
{
    // Taking the parts in polishes every widget they hold: a turn of its own.
    auto *viewportWrap = new ViewportWrap(_viewport, nullptr);
    SendHandoffScope::install(viewportWrap, _handoff);
    // From here on the parts have an owner. The destructor takes a null _motion to mean that they
    // must still be deleted one by one.
    _motion = new VomoChatEnterMotion(_headerWrap, viewportWrap, this);
    // Resizes that came before this point were ignored by resizeEvent(), so the size is taken over
    // by hand.
    _motion->setGeometry(rect());
}

void VomoChatPane::_finishBuild()
{
    // The state may have moved on while the parts were made.
    const ChatState &s = *_model->state();
    // These copies are what _onState() compares the next state with.
    _header_ = _headerModel(s);
    _viewport_ = _viewportModel(s);
    _lastJid = s.activeChatJid;
    // The composer was made from an earlier state and must be told if its inputs have changed
    // since.
    if (const ChatComposerInputs c = _composerModel(s); !(c == _composerInputs)) {
        _composerInputs = c;
        Q_EMIT composerInputsChanged(_composerInputs);
    }

    _applyHeader();
    _applyViewport();

    // Connected only now, as _onState() goes straight to the header and the viewport.
    connect(_model, &ChatPaneModel::stateChanged, this, &VomoChatPane::_onState);
    if (_options.findRequests)
        connect(_options.findRequests, &VomoCounter::changed, this, [this] { openSearch(); });
    // Installed on the application, so that the find key works wherever the focus is in the
    // window. The destructor takes it off again.
    qApp->installEventFilter(this);
    // A log path set before the connection above brings no state change of its own, so it is
    // looked for once. The timer lets the build finish first.
    QTimer::singleShot(0, this, [this] { _takeFeedbackLog(); });
}

void VomoChatPane::setShellFlags(bool skipEnterAnimation, bool showDemoChrome)
{
    // Only stored: showEvent() reads it at the first show of the built pane.
    _options.skipEnterAnimation = skipEnterAnimation;
    if (_options.showDemoChrome == showDemoChrome)
        return;
    _options.showDemoChrome = showDemoChrome;
    // Without a composer there is nobody to tell; _buildComposer() will read the new option
    // itself.
    if (!_composer)
        return;
    if (const ChatComposerInputs c = _composerModel(*_model->state()); !(c == _composerInputs)) {
        _composerInputs = c;
        Q_EMIT composerInputsChanged(_composerInputs);
    }
}

VomoChatPane::~VomoChatPane()
{
    // Parts made before the pane was put together have no parent yet.
    if (!_motion) {
        // Once made, the viewport holds the list and the composer, and deleting them as well would
        // free them twice.
        if (_viewport) {
            delete _viewport;
        } else {
            delete _composer;
            delete _list;
        }
        delete _headerWrap;
    }
    // The composer lets go of the staged attachments as it goes: the controller is deleted after every other child.
    _attach->setParent(nullptr);
    // Leaving and rejoining moves the controller to the end of the child list, which Qt deletes
    // from the front.
    _attach->setParent(this);
    qApp->removeEventFilter(this);
    // Both handlers capture this pane, so they must not stay registered after it. Those never made
    // are null and are skipped.
    for (const auto &h : {_dismissSearchEsc, _dismissVerifyEsc}) {
        if (h && _options.unregisterEscOverlay)
            _options.unregisterEscOverlay(h);
    }
}

VomoChatSearchPanel *VomoChatPane::searchPanel() const { return _search.data(); }

void VomoChatPane::_openMediaLightbox(const ChatLightboxRequest &request)
{
    const ChatMessage &m = request.message;
    MediaLightboxCaption caption;
    caption.text = request.caption;
    const QString own = _model->state()->ownJid.value_or(QString());
    // An outgoing message is labelled with the part of the own address before the @, or with
    // nothing if that address is unknown; an incoming one gets the title of the open chat.
    caption.senderName = m.isOutgoing ? own.section(QLatin1Char('@'), 0, 0) : _header_.title;
    caption.timestampMs = m.timestamp;
    caption.message = m;
    caption.outgoing = m.isOutgoing;
    MediaLightboxActions actions;
    // The actions may be called after the pane is gone, so each one checks this pointer first.
    QPointer<VomoChatPane> self(this);
    actions.forward = [self](QWidget *, const ChatMessage &message) {
        if (self)
            openVomoForwardDialog(self, self->model(), std::make_shared<const ChatMessage>(message));
    };
    // Without row callbacks the lightbox gets no reply action at all.
    if (_options.rowCallbacks)
        actions.reply = [self](const ChatMessage &message) {
            if (!self || !self->_options.rowCallbacks)
                return;
            // Asked for at the time of the reply, so it is the row's own callback for this message
            // that runs.
            const VomoMessageRowActions::Callbacks c = self->_options.rowCallbacks(std::make_shared<const ChatMessage>(message));
            if (c.onReply)
                c.onReply();
        };
    spawn(VomoMediaLightbox::show(this, request.urls, request.index, request.keys, request.names, std::move(caption),
                                  AppLocalizations::of(), std::move(actions)),
          QStringLiteral("[media]"));
}

// Fills in only what the caller left empty. It runs in the constructor, before any part is made,
// so the rest of the pane can use these entries whether they are the caller's or its own.
void VomoChatPane::_fillDefaults()
{
    if (!_options.safetyPanelFactory) {
        _options.safetyPanelFactory = [this](const QString &jid, std::function<void()> close) -> QWidget * {
            return new VomoSafetyNumberPanel(_model, jid, std::move(close));
        };
    }
    if (!_options.keyChangeBannerFactory) {
        // Both of the banner's controls open the safety-number panel.
        _options.keyChangeBannerFactory = [](const QString &title, std::function<void()> verify) -> QWidget * {
            return new VomoKeyChangeBanner(title, verify, verify);
        };
    }
    if (!_options.showMembers) {
        _options.showMembers = [this](const QString &title) {
            // The messages are read when the sheet opens, not when the default is set.
            const ChatStatePtr state = _model->state();
            openVomoGroupMembersSheet(this, state->activeMessages, state->ownJid, title);
        };
    }
    if (!_options.stageFiles) {
        _options.stageFiles = [this](const QList<DroppedFile> &files) {
            QList<AttachFileRef> refs;
            // A dropped file brings just its path; the other two values stay unset.
            for (const DroppedFile &f : files)
                refs << AttachFileRef{f.path, std::nullopt, std::nullopt};
            _attach->stage(refs);
        };
    }
    if (!_options.replaceNamedAttachment) {
        _options.replaceNamedAttachment = [this](const QString &path, const QString &mime) {
            _attach->replaceNamed(AttachFileRef{path, mime, std::nullopt});
        };
    }
}

VomoChatPane::HeaderModel VomoChatPane::_headerModel(const ChatState &s) const
{
    HeaderModel m;
    m.title = paneDisplayNameFor(s, s.activeChatJid);
    // With no open chat or no known own address this is false, and neither optional is read.
    m.isSelf = s.activeChatJid && s.ownJid && *s.activeChatJid == *s.ownJid;
    m.jid = s.activeChatJid.value_or(QString());
    return m;
}

VomoChatPane::ViewportModel VomoChatPane::_viewportModel(const ChatState &s) const
{
    const HeaderModel h = _headerModel(s);
    // The notice about a missing device makes no sense in the chat with oneself, so the flag is
    // masked here.
    return ViewportModel{s.safeNudgeViewportEpoch(), h.jid, h.isSelf, h.title, s.peerHasNoDevice && !h.isSelf};
}

ChatComposerInputs VomoChatPane::_composerModel(const ChatState &s) const
{
    ChatComposerInputs in;
    in.jid = s.activeChatJid.value_or(QString());
    in.replyingTo = s.replyingTo;
    in.editingMessage = s.editingMessage;
    in.displayName = paneDisplayNameFor(s, s.activeChatJid);
    in.isSelf = s.activeChatJid && s.ownJid && *s.activeChatJid == *s.ownJid;
    in.showDemoChrome = _options.showDemoChrome;
    in.composerSeed = s.composerSeed;
    in.ownJid = s.ownJid;
    // With no chat open there is no session to look up, and the null entry below then counts as
    // not typing.
    const SessionRef entry = in.jid.isEmpty() ? SessionRef{} : paneSessionFor(s, in.jid);
    const bool typing = entry && entry->chatState && *entry->chatState == QLatin1String("composing");
    if (!in.isSelf && typing) {
        // A room does not say who is typing; a single peer is named. The own chat shows no typing
        // text, even if its session reports it.
        in.typingText = (!in.jid.isEmpty() && isGroupChatJid(in.jid)) ? ChatPaneTexts::someoneTyping()
                                                                       : in.displayName + QStringLiteral(" typing");
    }
    return in;
}

bool VomoChatPane::_isRoom() const
{
    return !_viewport_.jid.isEmpty() && !_viewport_.isSelf && isGroupChatJid(_viewport_.jid);
}

void VomoChatPane::_onState(const ChatStatePtr &state)
{
    const ChatState &s = *state;
    // Must come before the slices are applied. _applyViewport() keeps a search or safety panel
    // that is already there, so without the closing the new chat would show panels made for the
    // old one.
    if (s.activeChatJid != _lastJid) {
        _lastJid = s.activeChatJid;
        closeVerify();
        closeSearch();
    }
    if (s.feedbackLogPath && s.feedbackLogPath != _lastFeedbackLog) {
        // Remembered so that further states with the same path do not schedule it again; a state
        // without a path resets it, and the same file can then come a second time.
        _lastFeedbackLog = s.feedbackLogPath;
        // _takeFeedbackLog() dispatches to the model, so it waits until this state has been
        // delivered.
        QTimer::singleShot(0, this, [this] { _takeFeedbackLog(); });
    } else if (!s.feedbackLogPath) {
        _lastFeedbackLog.reset();
    }
    // The header goes first and the viewport second, as in _finishBuild().
    if (const HeaderModel h = _headerModel(s); !(h == _header_)) {
        _header_ = h;
        _applyHeader();
    }
    if (const ViewportModel v = _viewportModel(s); !(v == _viewport_)) {
        _viewport_ = v;
        _applyViewport();
    }
    // The composer strip follows its own rule: chat, reply/edit (by identity), own address, seed, then typing.
    if (const ChatComposerInputs c = _composerModel(s); !(c == _composerInputs)) {
        _composerInputs = c;
        Q_EMIT composerInputsChanged(_composerInputs);
    }
}

// Builds the inputs anew each time. A callback left empty hides its button or menu entry, so the
// kind of chat decides here what is offered: the own chat has no nudge, verify or call, a room has
// only the nudge of these three.
void VomoChatPane::_applyHeader()
{
    VomoChatHeaderInputs in;
    const bool self = _header_.isSelf;
    const bool room = !_header_.jid.isEmpty() && !self && isGroupChatJid(_header_.jid);
    in.title = self ? ChatPaneTexts::savedMessages() : _header_.title;
    in.onClose = [this] {
        if (_options.onClose)
            _options.onClose();
    };
    if (!self) {
        // A nudge travels as an ordinary message with this fixed text, without a reply.
        in.onNudge = [this] { _model->dispatch(SendMessage{QStringLiteral("*nudge*"), std::nullopt}); };
    }
    if (!self && !room) {
        in.onVerify = [this] { openVerify(); };
        in.onCall = [this] {
            // Read at the click rather than captured, so the call goes to the chat that is open
            // then.
            const QString jid = _header_.jid;
            if (!jid.isEmpty())
                _model->startCall(jid, _header_.title);
        };
    }
    in.onSearch = [this] { toggleSearch(); };
    in.onMembers = [this] {
        if (_options.showMembers)
            _options.showMembers(_header_.title);
    };
    in.searchOpen = _searchOpen;
    // _verifiedJid names the chat the last answer was for, so an answer about the previous chat
    // cannot mark the new one.
    in.verified = !self && !room && !_header_.jid.isEmpty() && _verifiedJid == _header_.jid;
    _header->setInputs(std::move(in));
}

// Rebuilds what depends on the viewport slice and on the two panel flags. There is one place for a
// top panel, given out in this order: the search, the no-device notice, the key-change banner. The
// safety panel has a place of its own, but while it is open the last two stay away.
void VomoChatPane::_applyViewport()
{
    const ViewportModel &v = _viewport_;
    _viewport->setNudgeEpoch(v.nudgeViewportEpoch);
    _viewport->setDropEnabled(!v.jid.isEmpty());

    if (_verifyOpen && !v.jid.isEmpty() && !v.isSelf && _options.safetyPanelFactory) {
        // An existing panel is kept, so that a mere nudge or a new title does not rebuild it under
        // the user.
        if (!_viewport->safetyPanel())
            _viewport->setSafetyPanel(_options.safetyPanelFactory(v.jid, [this] { closeVerify(); }));
    } else {
        _viewport->setSafetyPanel(nullptr);
    }

    // Outdates the answers still under way: a check started as number 4 finds 5 here after another
    // rebuild and gives up.
    const qint64 generation = ++_keyCheckGeneration;
    if (!v.jid.isEmpty() && !v.isSelf && !isGroupChatJid(v.jid)) {
        // The header's verified mark follows the store on every rebuild (a verification, a key change).
        auto mark = [](QPointer<VomoChatPane> self, qint64 gen, QString jid) -> QCoro::Task<> {
            // The pointer, generation and address come in as parameters because a coroutine keeps
            // copies of these; captures would be gone with the lambda at the end of this block.
            bool verified = false;
            try {
                auto task = self->_model->peerVerified(jid);
                verified = co_await std::move(task);
            } catch (...) {
                // A failed lookup leaves the mark as it was.
                co_return;
            }
            // While waiting, the pane may have been deleted or rebuilt, so the pointer is tested
            // before the generation is read through it.
            if (!self || gen != self->_keyCheckGeneration)
                co_return;
            const QString shown = verified ? jid : QString();
            // The header is set again only if the mark really changes; as this runs on each
            // rebuild, most answers just confirm it.
            if (shown != self->_verifiedJid) {
                self->_verifiedJid = shown;
                self->_applyHeader();
            }
        };
        spawn(mark(QPointer<VomoChatPane>(this), generation, v.jid), QStringLiteral("[e2e]"));
    } else if (!_verifiedJid.isEmpty()) {
        // No single peer to ask about, so a mark left from the last chat is dropped.
        _verifiedJid.clear();
        _applyHeader();
    }
    if (_searchOpen && !v.jid.isEmpty()) {
        // A panel that is already there is kept over rebuilds, along with what was typed into it.
        if (!_search) {
            const QString title = v.isSelf ? ChatPaneTexts::savedMessages() : v.title;
            const bool room = !v.isSelf && isGroupChatJid(v.jid);
            _search = new VomoChatSearchPanel(
                _model, v.jid, title, room, [this] { closeSearch(); },
                [this](const ChatMessage &m) { _model->revealMessage(m.localId); });
            _viewport->setTopPanel(_search);
        }
        // While the search is open, neither the notice nor the key check below is reached.
        return;
    }
    // Clears the place first. A banner shown before also goes and returns only when the new check
    // has answered.
    _viewport->setTopPanel(nullptr);
    if (v.peerHasNoDevice && !v.jid.isEmpty() && !isGroupChatJid(v.jid) && !_verifyOpen) {
        _viewport->setTopPanel(new VomoNoDeviceNotice(v.title));
        // Without a device there is no point in the banner, so the key check is not started
        // either.
        return;
    }
    // The banner only leads to the safety panel; while that is open it would cover the panel's head.
    if (v.jid.isEmpty() || v.isSelf || !_options.keyChangeBannerFactory || _verifyOpen)
        return;
    // The banner shows only once the answer is true, and only for the latest rebuild.
    auto check = [](QPointer<VomoChatPane> self, qint64 gen, QString jid, QString title) -> QCoro::Task<> {
        bool changed = false;
        bool held = false;
        try {
            auto task = self->_model->peerKeyChanged(jid);
            changed = co_await std::move(task);
            // The second question is asked only for a changed key, and only if the pane still
            // exists after the first wait; otherwise held stays false.
            if (self && changed) {
                auto heldTask = self->_model->peerKeyHeld(jid);
                held = co_await std::move(heldTask);
            }
        } catch (...) {
            co_return;
        }
        // What was true before the waits is tested again: the search or the safety panel may have
        // opened and must not lose its place to a banner.
        if (!self || gen != self->_keyCheckGeneration || !changed || self->_searchOpen || self->_verifyOpen)
            co_return;
        QWidget *banner = self->_options.keyChangeBannerFactory(title, [p = self.data()] { p->openVerify(); });
        // Another widget from the caller's factory is shown as well, but is not told whether the
        // key is held.
        if (auto *keyBanner = qobject_cast<VomoKeyChangeBanner *>(banner))
            keyBanner->setHeld(held);
        self->_viewport->setTopPanel(banner);
    };
    auto task = check(QPointer<VomoChatPane>(this), generation, v.jid, v.title);
    spawn(std::move(task), QStringLiteral("[e2e]"));
}

void VomoChatPane::openSearch()
{
    // Pressing the find key again puts the focus back into the field instead of opening a second
    // panel.
    if (_searchOpen) {
        if (_search)
            _search->focusField();
        return;
    }
    _searchOpen = true;
    if (!_dismissSearchEsc) {
        // Made once and used for each opening, since unregistering needs the same handler that was
        // registered. Its result says whether it closed something, so false leaves Esc to others.
        _dismissSearchEsc = std::make_shared<std::function<bool()>>([this] {
            if (!_searchOpen)
                return false;
            closeSearch();
            return true;
        });
    }
    if (_options.registerEscOverlay)
        _options.registerEscOverlay(_dismissSearchEsc);
    // Both read _searchOpen: the header for its button, the viewport for the panel.
    _applyHeader();
    _applyViewport();
}

void VomoChatPane::closeSearch()
{
    // Makes a second call harmless, for example when Esc and the panel's own button both ask for
    // it.
    if (!_searchOpen)
        return;
    if (_dismissSearchEsc && _options.unregisterEscOverlay)
        _options.unregisterEscOverlay(_dismissSearchEsc);
    // Cleared before the two calls below, which would otherwise put the panel back.
    _searchOpen = false;
    _applyHeader();
    _applyViewport();
}

void VomoChatPane::toggleSearch()
{
    if (_searchOpen)
        closeSearch();
    else
        openSearch();
}

void VomoChatPane::openVerify()
{
    if (_verifyOpen)
        return;
    _verifyOpen = true;
    if (!_dismissVerifyEsc) {
        _dismissVerifyEsc = std::make_shared<std::function<bool()>>([this] {
            if (!_verifyOpen)
                return false;
            closeVerify();
            return true;
        });
    }
    if (_options.registerEscOverlay)
        _options.registerEscOverlay(_dismissVerifyEsc);
    // The header does not show whether this panel is open, so only the viewport is rebuilt.
    _applyViewport();
}

void VomoChatPane::closeVerify()
{
    if (!_verifyOpen)
        return;
    if (_dismissVerifyEsc && _options.unregisterEscOverlay)
        _options.unregisterEscOverlay(_dismissVerifyEsc);
    // With the flag down, the rebuild takes the panel away and starts the key check that was held
    // back while it was open.
    _verifyOpen = false;
    _applyViewport();
}

void VomoChatPane::onActiveChatSwitch()
{
    // The list exists some stages before _motion does and could report a switch in between.
    if (VomoMotion::reduced() || !_motion)
        return;
    // Hides the column for the rest of this turn; the timer shows it in the next one, when the
    // list has taken in the new chat.
    _motion->setValue(0);
    QTimer::singleShot(0, this, [this] { _motion->setValue(1); });
}

void VomoChatPane::_takeFeedbackLog()
{
    // Two timers can lead here for the same log; the second finds no path once the first has
    // cleared it.
    const auto &path = _model->state()->feedbackLogPath;
    if (!path || path->isEmpty())
        return;
    if (_options.replaceNamedAttachment)
        _options.replaceNamedAttachment(*path, QStringLiteral("text/plain"));
    // Clears the path in the state, so that the log is attached once and _onState() becomes ready
    // for the next.
    _model->dispatch(ClearFeedbackLog{});
}

bool VomoChatPane::_findKeyAllowed() const
{
    if (!isVisible())
        return false;
    // A modal window other than the pane's own has the keyboard, and the search would open behind
    // it.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != window())
        return false;
    // A dialog route over the window covers the pane.
    for (auto *route : window()->findChildren<VomoDialogRoute *>()) {
        if (route->isVisible() && !route->isClosed())
            return false;
    }
    for (auto *sheet : window()->findChildren<VomoBottomSheetRoute *>()) {
        if (sheet->isVisible())
            return false;
    }
    return true;
}

// Finds the field by its type, so it also works for a composer from the caller's factory, provided
// it uses one of these two classes. A hidden field is passed over, and null means that there is
// none to focus.
QWidget *VomoChatPane::_composerField() const
{
    if (!_composer)
        return nullptr;
    if (auto *field = _composer->findChild<QPlainTextEdit *>(); field && field->isVisible())
        return field;
    if (auto *field = _composer->findChild<QLineEdit *>(); field && field->isVisible())
        return field;
    return nullptr;
}

void VomoChatPane::_focusComposer()
{
    if (QWidget *field = _composerField())
        field->setFocus(Qt::TabFocusReason);
}

// Returns true if the key was used up. Only the composer's text field counts, not its buttons, and
// a key held down is ignored so that it acts once.
bool VomoChatPane::_composerKey(QWidget *w, QKeyEvent *key)
{
    if (w != _composerField() || key->isAutoRepeat())
        return false;
    // Shift+Tab goes from the composer to the message list (with Ctrl it is the previous chat's key).
    if (key->key() == Qt::Key_Backtab && _list
        && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        _list->setFocus(Qt::BacktabFocusReason);
        return true;
    }
    // Up in an empty composer edits the own newest message.
    if (key->key() != Qt::Key_Up || key->modifiers() != Qt::NoModifier || !_options.rowCallbacks)
        return false;
    const auto *plain = qobject_cast<QPlainTextEdit *>(w);
    const auto *line = qobject_cast<QLineEdit *>(w);
    // The field is one of the two types, so one of the pointers is null and the other decides.
    // With text in it, Up keeps moving the cursor.
    if ((plain && !plain->document()->isEmpty()) || (line && !line->text().isEmpty()))
        return false;
    const ChatStatePtr state = _model->state();
    if (!state)
        return false;
    for (const MessageRef &m : state->activeMessages) {
        // Passes over what cannot be edited: messages of others, retracted ones, call entries and
        // those without text.
        if (!m || !m->isOutgoing || m->isRetracted || m->callOutcome || m->body.trimmed().isEmpty())
            continue;
        const VomoMessageRowActions::Callbacks c = _options.rowCallbacks(m);
        // The first candidate decides: if it may not be edited, no further one is tried, and the
        // key goes on to the field.
        if (!c.onEdit)
            return false;
        c.onEdit();
        return true;
    }
    return false;
}

bool VomoChatPane::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sees the events of the whole application, and key presses reach window objects
    // too; the type test makes the cast below valid.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto *key = static_cast<QKeyEvent *>(event);
        const auto mods = key->modifiers();
        auto *w = static_cast<QWidget *>(watched);
        // Ctrl or Meta will do, but not with Alt. The key must come from the pane's own window, as
        // other windows pass through the same filter.
        if (key->key() == kFindKeyId && (mods & (Qt::ControlModifier | Qt::MetaModifier)) &&
            !(mods & Qt::AltModifier) && w->window() == window() && _findKeyAllowed()) {
            openSearch();
            // Used up, so the focused field does not get the key as well.
            return true;
        }
        if (_composer && _composer->isAncestorOf(w) && _composerKey(w, key))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void VomoChatPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show of a built pane gets the enter motion. A show before that leaves
    // _depsSeen unset, since _motion may not exist yet.
    if (_depsSeen || !built())
        return;
    _depsSeen = true;
    // The enter animation has zero length: it completes on the next tick.
    if (_options.skipEnterAnimation || VomoMotion::reduced()) {
        _motion->setValue(1);
    } else {
        _motion->setValue(0);
        QTimer::singleShot(0, this, [this] { _motion->setValue(1); });
    }
}

void VomoChatPane::resizeEvent(QResizeEvent *)
{
    // Before the assembly there is nothing to size; _assembleParts() catches up with the size.
    if (_motion)
        _motion->setGeometry(rect());
}

void VomoChatPane::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Seen in the margins of the wraps and through the column while it fades.
    p.fillRect(rect(), VomoContext::vomo(this)->headerBg);
}

// Lets parts that hold the pane use the caller's Esc handling. Without a handler or a registry it
// does nothing, so they need not test for either.
void VomoChatPane::registerEscOverlay(const VomoEscHandler &handler)
{
    if (handler && _options.registerEscOverlay)
        _options.registerEscOverlay(handler);
}

void VomoChatPane::unregisterEscOverlay(const VomoEscHandler &handler)
{
    if (handler && _options.unregisterEscOverlay)
        _options.unregisterEscOverlay(handler);
}

} // namespace ostrel
