#include "app/screens/support/support_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/components/circular_progress.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/models/subscription_plan.h"
#include "app/providers/vpn_provider.h"
#include "app/screens/support/support_texts.h"
#include "app/services/web_api_service.h"

using Json = nlohmann::ordered_json;

namespace {

// The arrow and refresh symbols in this file are not ASCII, so their literals are decoded as UTF-8
// here, while the style constants below go through fromLatin1.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Takes a replaced widget out of the tree at once and deletes it later (the
// button being clicked may be among them): a lookup by name must only ever
// find what is shown.
void retire(QWidget* w) {
    // Dropping the parent is what hides the widget from findChildren at once; deleteLater alone
    // would leave it findable until control returns to the event loop.
    w->hide();
    w->setParent(nullptr);
    w->deleteLater();
}

// Reads a value that may arrive under one of several names. Keys are tried in the order given, and
// the first one present and not null ends the search even if its text is empty: {"subject": null,
// "title": "Hi"} gives "Hi". The fallback is used only when no key qualifies.
QString member(const Json& obj, std::initializer_list<const char*> keys, const QString& fallback = {}) {
    for (const char* k : keys) {
        auto it = obj.find(k);
        if (it != obj.end() && !it->is_null()) return subscription_plan::textOf(*it);
    }
    return fallback;
}

// Without a parent the label belongs to nobody until a layout that is installed on a widget takes
// it in.
QLabel* label(const QString& text, const QString& style, QWidget* parent = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(style);
    l->setWordWrap(true);
    return l;
}

// A tab's page: the light page of the shared forms (a bare scroll area fills
// its content with the application's dark palette), scrolled with the thin
// bar that lies over the page, so nothing narrows once the page is long
// enough to scroll.
QScrollArea* scrolling(QWidget* content) {
    auto* s = new QScrollArea();
    s->setWidgetResizable(true);
    s->setFrameShape(QFrame::NoFrame);
    s->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content->setAttribute(Qt::WA_StyledBackground);
    content->setStyleSheet(QStringLiteral("#%1 { background: %2; }")
                               .arg(content->objectName(), QColor::fromRgba(kAuthPageBackground).name()));
    s->setWidget(content);
    OverlayScrollBar::attach(s, OverlayScrollBar::Look::light);
    return s;
}

// The header of a tile: a button whose size is its laid-out content's, so a
// question of two lines gets the height of two lines, after the width is known.
class TileHeader : public QPushButton {
public:
    using QPushButton::QPushButton;
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override {
        return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
    }
};

// A white rounded box whose header toggles the details under it; starts
// collapsed and keeps its own state. Readers hear the header as `name`.
QFrame* expandTile(const QString& objectName, const QString& name, QWidget* header, QWidget* details) {
    auto* tile = new QFrame();
    tile->setObjectName(objectName);
    tile->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: white; border: 1px solid #E5E7EB; border-radius: 12px; }")
            .arg(objectName));
    auto* col = new QVBoxLayout(tile);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* toggle = new TileHeader(tile);
    toggle->setObjectName(QStringLiteral("tileHeader"));
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; text-align: left; }"));
    toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    toggle->setAccessibleName(name);
    auto* inner = new QHBoxLayout(toggle);
    inner->setContentsMargins(14, 12, 14, 12);
    inner->addWidget(header, 1);
    auto* arrow = new QLabel(u("▾"), toggle);
    arrow->setStyleSheet(QStringLiteral("color: #6B7280; font-size: 14px;"));
    inner->addWidget(arrow);
    col->addWidget(toggle);
    details->setParent(tile);
    details->setObjectName(QStringLiteral("tileDetails"));
    details->hide();
    col->addWidget(details);
    // Heard once, by its name, with whether its details are open.
    setAccessibleRole(toggle, QAccessible::Button);
    setAccessibleLeaf(toggle);
    setAccessibleExpanded(toggle, false);
    QObject::connect(toggle, &QPushButton::clicked, tile, [toggle, details, arrow] {
        details->setVisible(!details->isVisible());
        arrow->setText(details->isVisible() ? u("▴") : u("▾"));
        setAccessibleExpanded(toggle, details->isVisible());
    });
    return tile;
}

// Style strings shared by the tabs. They are turned into QString with fromLatin1, so they have to
// stay plain ASCII.
constexpr const char* kTitle = "font-size: 15px; font-weight: 700; color: #1F2937;";
constexpr const char* kBody = "font-size: 13px; color: #374151;";
constexpr const char* kSubtle = "font-size: 12px; color: #6B7280;";

}  // namespace

// ---- Inquiries ------------------------------------------------------------------------------

SupportInquiry SupportInquiry::fromJson(const Json& map) {
    // A value that is not an object gives a default inquiry instead of an exception, so one odd
    // entry does not make the whole history fail to load.
    SupportInquiry q;
    if (!map.is_object()) return q;
    // Several fields are accepted under two names, the first listed being preferred. A missing or
    // null status reads as "pending".
    q.subject = member(map, {"subject", "title"});
    q.message = member(map, {"message", "content"});
    q.reply = member(map, {"reply", "answer"});
    q.status = member(map, {"status"}, QStringLiteral("pending"));
    q.date = member(map, {"created_at", "date"});
    q.repliedAt = member(map, {"replied_at"});
    return q;
}

// A reply counts as an answer whatever the status says: status "pending" with a reply text is
// answered. The reverse holds too, so "Completed" without a reply is answered, since the status is
// compared in lower case.
bool SupportInquiry::_isAnswered() const {
    const QString s = status.toLower();
    return s == QLatin1String("answered") || s == QLatin1String("replied") || s == QLatin1String("completed") ||
           !reply.isEmpty();
}

// ---- Screen ------------------------------------------------------------------------------------

SupportScreen::SupportScreen(VpnProvider& provider, async::Scheduler& scheduler, WebApiService* api, QWidget* parent)
    : QWidget(parent), _provider(provider), _scheduler(scheduler), _api(api ? *api : provider.webApi()) {
    setObjectName(QStringLiteral("supportScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#supportScreen { background: %1; }").arg(QColor::fromRgba(kAuthPageBackground).name()));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(buildAuthAppBar(this, QStringLiteral("FAQ / Contact"), {}, this));
    _tabs = new QTabWidget(this);
    _tabs->setObjectName(QStringLiteral("supportTabs"));
    _tabs->setDocumentMode(true);
    _tabs->tabBar()->setExpanding(true);
    _tabs->setStyleSheet(QStringLiteral(
        "QTabWidget::pane { border: none; }"
        "QTabBar::tab { background: #F7F8FA; color: #6B7280; padding: 10px 0; font-size: 14px;"
        " border-bottom: 2px solid transparent; }"
        "QTabBar::tab:selected { color: #0288D1; font-weight: 600; border-bottom: 2px solid #0288D1; }"));
    _tabs->addTab(_buildFaqTab(), QStringLiteral("FAQ"));
    _tabs->addTab(_buildContactTab(), QStringLiteral("Contact"));
    _tabs->addTab(_buildTermsTab(), QStringLiteral("Terms"));
    col->addWidget(_tabs, 1);
    (void)_loadInquiryHistory();
}

// Running coroutines hold their own reference to this flag, so they can still read it after the
// screen is gone and stop before touching a member.
SupportScreen::~SupportScreen() {
    *_alive = false;
}

QString SupportScreen::_langCode() const {
    return _provider.languageCode();
}

// Having no access token is not treated as an error here: it becomes an empty string, and the
// requests are made with that.
QString SupportScreen::_token() const {
    return _provider.accessToken().value_or(QString());
}

QString SupportScreen::_t(const QString& korean, const QString& english, const QString& japanese,
                          const QString& chinese) const {
    return support_texts::pick(_langCode(), korean, english, japanese, chinese);
}

bool SupportScreen::_containsNonSupportedLanguage(const QString& text) {
    // ASCII, Hangul (U+3131–U+D79D) and the CJK unified ideographs pass.
    static const QRegularExpression outside(QStringLiteral("[^\\x{00}-\\x{7F}\\x{3131}-\\x{D79D}\\x{4E00}-\\x{9FFF}]"));
    // One character outside the ranges is enough to refuse the text: "Café" is refused because of
    // "é" (U+00E9), while "Cafe" passes.
    return outside.match(text).hasMatch();
}

// Returns the message for the first rule broken, or none when the input may be sent, so the user
// sees one problem at a time. The order matters: an empty field gets its own message before the
// length checks could claim it. Trimming here as well gives direct callers the same result as the
// form.
std::optional<QString> SupportScreen::_validate(const QString& subjectText, const QString& messageText) {
    const QString subject = subjectText.trimmed();
    const QString message = messageText.trimmed();
    // Lengths count characters, so a character outside the basic plane is one.
    const auto length = [](const QString& s) { return s.toUcs4().size(); };
    if (subject.isEmpty()) return QStringLiteral("Please enter a subject.");
    if (message.isEmpty()) return QStringLiteral("Please enter your message.");
    if (_containsNonSupportedLanguage(subject) || _containsNonSupportedLanguage(message))
        return QStringLiteral("Please write your message in English for global support.");
    // The bounds are inclusive, 5 to 100 characters: "Help" (4) is refused and "Login" (5) passes.
    if (length(subject) <= 4) return QStringLiteral("Subject must be at least 5 characters.");
    if (length(subject) >= 101) return QStringLiteral("Subject must be 100 characters or less.");
    // Likewise inclusive, 10 to 1000 characters, counted after trimming, so padding with spaces
    // does not help a short message.
    if (length(message) <= 9) return QStringLiteral("Message must be at least 10 characters.");
    if (length(message) >= 1001) return QStringLiteral("Message must be 1000 characters or less.");
    return std::nullopt;
}

// Fetches the inquiries and redraws the list twice: once to show the spinner, once for the
// outcome. It runs when the screen opens, after a successful send, and from the refresh and retry
// buttons.
async::Task<> SupportScreen::_loadInquiryHistory() {
    // Local copies taken before the wait: afterwards the screen may have been destroyed, and then
    // even reading _alive through it would be invalid.
    auto alive = _alive;
    WebApiService& api = _api;
    _historyLoading = true;
    _historyError.reset();
    _buildHistoryList();
    try {
        std::vector<Json> list = co_await api.getInquiryList(_token());
        // This check has to come before the first use of a member after the wait; the catch branch
        // repeats it, since a request can also fail after the screen has gone.
        if (!*alive) co_return;
        _inquiries.clear();
        for (const Json& j : list) _inquiries.push_back(SupportInquiry::fromJson(j));
        _historyLoading = false;
    } catch (...) {
        if (!*alive) co_return;
        // If the request fails, the inquiries loaded earlier stay in _inquiries, but the list
        // shows the error in their place because it tests the error first.
        _historyError = QStringLiteral("Failed to load history.");
        _historyLoading = false;
    }
    _buildHistoryList();
}

// Validates the form, sends it and shows the outcome. Failures end up in _formError rather than
// leaving the coroutine, which is why the button's handler can discard the task.
async::Task<> SupportScreen::_submitInquiry() {
    // Drops a second call while one is under way, so the same message is not sent twice. The
    // disabled button covers clicks; this covers direct calls.
    if (_sending) co_return;
    const QString subject = _subject->text().trimmed();
    const QString message = _message->toPlainText().trimmed();
    // Validation comes before _sending is set, so a refused form leaves the button enabled and
    // makes no request.
    if (auto broken = _validate(subject, message)) {
        _formError = *broken;
        _buildFormStatus();
        co_return;
    }
    auto alive = _alive;
    WebApiService& api = _api;
    // Raised before the wait so that the redraw below disables the button and shows its spinner;
    // the result of an earlier attempt is cleared along with it.
    _sending = true;
    _formError.reset();
    _sent = false;
    _buildFormStatus();
    _updateSendButton();
    // The message is passed ahead of the subject, the opposite of the order in _validate. Both are
    // the trimmed texts that passed validation.
    try {
        (void)co_await api.submitInquiry(_token(), message, subject);
        if (*alive) {
            // The fields are emptied only on success, so after a failure the user can send the
            // same text again. The history reload is started but not awaited: if it fails, the
            // error appears in the history area and the form still reports the message as sent.
            _sent = true;
            _subject->setText(QString());
            _message->setPlainText(QString());
            _formError.reset();  // emptying the fields is not the user typing
            (void)_loadInquiryHistory();
        }
    } catch (...) {
        // std::current_exception has to be called inside the handler; after it, the exception is
        // no longer the current one.
        if (*alive) _formError = _safeErrorMessage(std::current_exception());
    }
    if (!*alive) co_return;
    // Success and failure both pass through here, which makes the button usable again in either
    // case.
    _sending = false;
    _buildFormStatus();
    _updateSendButton();
}

// ---- FAQ tab ----------------------------------------------------------------------------------------

QWidget* SupportScreen::_buildFaqTab() {
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("faqTab"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 24);
    col->setSpacing(10);
    col->addWidget(_buildImportantNotice());
    int i = 0;
    for (const support_texts::FaqEntry& e : support_texts::faqList(_langCode())) {
        auto* header = new QWidget();
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(QStringLiteral("?"), header);
        icon->setFixedSize(22, 22);
        icon->setAlignment(Qt::AlignCenter);
        icon->setStyleSheet(
            QStringLiteral("background: #E1F5FE; color: #0288D1; border-radius: 11px; font-weight: 700;"));
        row->addWidget(icon, 0, Qt::AlignVCenter);
        auto* q = label(e.question, QString::fromLatin1("font-size: 14px; font-weight: 700; color: #1F2937;"), header);
        q->setObjectName(QStringLiteral("faqQuestion"));
        row->addWidget(q, 1, Qt::AlignVCenter);
        auto* answer = new QWidget();
        auto* a = new QVBoxLayout(answer);
        a->setContentsMargins(50, 0, 14, 14);
        auto* text = label(e.answer, QString::fromLatin1(kBody), answer);
        text->setObjectName(QStringLiteral("faqAnswer"));
        a->addWidget(text);
        col->addWidget(expandTile(QStringLiteral("faqTile_%1").arg(i++), e.question, header, answer));
    }
    col->addStretch(1);
    return scrolling(content);
}

QWidget* SupportScreen::_buildImportantNotice() {
    auto* box = new QFrame();
    box->setObjectName(QStringLiteral("importantNotice"));
    // Bound to the object name so that the border and background do not spread to the labels
    // inside.
    box->setStyleSheet(
        QStringLiteral("#importantNotice { background: #FEF2F2; border: 1px solid #FECACA;"
                       " border-radius: 12px; }"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(14, 12, 14, 12);
    auto* head = new QHBoxLayout();
    auto* icon = new QLabel(box);
    icon->setPixmap(authIcon(AuthIcon::warning, QColor::fromRgba(kAuthError), 20).pixmap(20, 20));
    head->addWidget(icon);
    auto* title = label(support_texts::noticeTitle(_langCode()),
                        QStringLiteral("font-size: 14px; font-weight: 700; color: #B91C1C;"), box);
    title->setObjectName(QStringLiteral("noticeTitle"));
    head->addWidget(title, 1);
    col->addLayout(head);
    auto* body = label(support_texts::noticeBody(_langCode()), QStringLiteral("font-size: 13px; color: #7F1D1D;"), box);
    body->setObjectName(QStringLiteral("noticeBody"));
    col->addWidget(body);
    return box;
}

// ---- Contact tab ----------------------------------------------------------------------------------

QWidget* SupportScreen::_buildContactTab() {
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("contactTab"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 24);
    col->setSpacing(10);
    col->addWidget(label(QStringLiteral("Send us a message"), QString::fromLatin1(kTitle), content));
    col->addWidget(label(QStringLiteral("We typically respond within 24 hours on business days."),
                         QString::fromLatin1(kSubtle), content));

    _subject = new AuthTextField(
        kInputDecoration(QStringLiteral("Brief summary of your issue"), QStringLiteral("Subject"), AuthIcon::title),
        content);
    _subject->setObjectName(QStringLiteral("subjectField"));
    col->addWidget(_subject);

    auto* messageLabel = label(QStringLiteral("Message"), QStringLiteral("font-size: 12px; color: #98A2B8;"), content);
    col->addWidget(messageLabel);
    _message = new QPlainTextEdit(content);
    _message->setObjectName(QStringLiteral("messageField"));
    _message->setPlaceholderText(QStringLiteral("Describe your issue or question in detail..."));
    _message->setAccessibleName(QStringLiteral("Message"));
    _message->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: #FAFBFD; border: 1px solid #DCE1EA;"
                       " border-radius: 10px; padding: 10px; font-size: 14px; color: #1F2937; }"
                       "QPlainTextEdit:focus { border: 1.5px solid #0288D1; }"));
    _message->setFixedHeight(_message->fontMetrics().lineSpacing() * 6 + 28);
    col->addWidget(_message);
    auto clearError = [this] {
        if (!_formError) return;
        _formError.reset();
        _buildFormStatus();
    };
    connect(_subject->lineEdit(), &QLineEdit::textEdited, this, clearError);
    connect(_message, &QPlainTextEdit::textChanged, this, [this, clearError] {
        if (_message->hasFocus()) clearError();
    });

    _formStatus = new QWidget(content);
    _formStatusLayout = new QVBoxLayout(_formStatus);
    _formStatusLayout->setContentsMargins(0, 0, 0, 0);
    col->addWidget(_formStatus);

    _send = new QPushButton(content);
    _send->setObjectName(QStringLiteral("sendButton"));
    _send->setFixedHeight(44);
    _send->setCursor(Qt::PointingHandCursor);
    connect(_send, &QPushButton::clicked, this, [this] { (void)_submitInquiry(); });
    col->addWidget(_send);
    _updateSendButton();

    auto* historyHead = new QHBoxLayout();
    historyHead->addWidget(label(QStringLiteral("My Inquiries"), QString::fromLatin1(kTitle), content), 1);
    auto* refresh = new QPushButton(content);
    refresh->setObjectName(QStringLiteral("refreshHistory"));
    refresh->setIcon(authIcon(AuthIcon::refresh, QColor::fromRgba(kAuthAccent), 22));
    refresh->setIconSize(QSize(22, 22));
    refresh->setFixedSize(36, 36);
    refresh->setCursor(Qt::PointingHandCursor);
    refresh->setToolTip(QStringLiteral("Refresh"));
    refresh->setAccessibleName(QStringLiteral("Refresh"));
    refresh->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; border-radius: 18px; }"
                       "QPushButton:hover { background: rgba(2, 136, 209, 20); }"));
    connect(refresh, &QPushButton::clicked, this, [this] { (void)_loadInquiryHistory(); });
    historyHead->addWidget(refresh);
    col->addLayout(historyHead);

    _history = new QWidget(content);
    _history->setObjectName(QStringLiteral("inquiryHistory"));
    _historyLayout = new QVBoxLayout(_history);
    _historyLayout->setContentsMargins(0, 0, 0, 0);
    _historyLayout->setSpacing(8);
    col->addWidget(_history);
    col->addStretch(1);
    _buildFormStatus();
    return scrolling(content);
}

// The box is returned without a parent; the status layout takes it in when _buildFormStatus adds
// it.
QWidget* SupportScreen::_successBox() {
    auto* box = new QFrame();
    box->setObjectName(QStringLiteral("successBox"));
    box->setStyleSheet(
        QStringLiteral("#successBox { background: #E8F5E9; border: 1px solid #C8E6C9; border-radius: 10px; }"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    auto* icon = new QLabel(box);
    icon->setPixmap(authIcon(AuthIcon::checkCircle, QColor::fromRgba(kAuthSuccess), 20).pixmap(20, 20));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = label(QStringLiteral("Message sent successfully! We will reply soon."),
                       QStringLiteral("font-size: 13px; color: #1B5E20;"), box);
    text->setObjectName(QStringLiteral("successText"));
    row->addWidget(text, 1);
    return box;
}

void SupportScreen::_buildFormStatus() {
    if (!_formStatusLayout) return;
    // takeAt hands over the layout item but not the widget it refers to, so the two are disposed
    // of separately: the widget through retire, the item directly.
    while (QLayoutItem* item = _formStatusLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) retire(w);
        delete item;
    }
    if (_formError) {
        auto* box = buildMessageBox(*_formError, _formStatus);
        box->setObjectName(QStringLiteral("formError"));
        _formStatusLayout->addWidget(box);
    }
    // Tested apart from the error, since _sent and _formError are independent. _sent stays set
    // until the next valid submission starts, and the success box with it.
    if (_sent) _formStatusLayout->addWidget(_successBox());
}

// Rebuilds the button's inside from _sending: a spinner with "Sending..." or an icon with "Send
// Message". It must be called after each change of _sending.
void SupportScreen::_updateSendButton() {
    if (!_send) return;
    // Deleting a layout does not delete the widgets it arranges, so the old icon, spinner and
    // label are retired first. Direct children are enough, as anything nested goes with its
    // parent.
    for (auto* old : _send->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) retire(old);
    // A widget accepts a new layout only when it has none, so the old one must be gone before the
    // new row is created. On the first call there is none, and deleting null does nothing.
    delete _send->layout();
    _send->setText(QString());
    _send->setEnabled(!_sending);
    // The disabled rule keeps the button blue while sending, so the white spinner and text stay
    // readable.
    _send->setStyleSheet(kPrimaryButtonStyle + QStringLiteral("QPushButton { padding: 0; }"
                                                              "QPushButton:disabled { background: #0288D1; }"));
    auto* row = new QHBoxLayout(_send);
    row->setContentsMargins(12, 0, 12, 0);
    row->addStretch(1);
    if (_sending) {
        row->addWidget(new CircularProgress(_scheduler, 16, 2.0, Qt::white, _send));
    } else {
        auto* icon = new QLabel(_send);
        icon->setObjectName(QStringLiteral("sendIcon"));
        icon->setPixmap(authIcon(AuthIcon::send, Qt::white, 18).pixmap(18, 18));
        row->addWidget(icon);
    }
    auto* text = new QLabel(_sending ? QStringLiteral("Sending...") : QStringLiteral("Send Message"), _send);
    text->setObjectName(QStringLiteral("sendLabel"));
    text->setStyleSheet(QStringLiteral("color: white; font-size: 15px; font-weight: 600;"));
    row->addWidget(text);
    row->addStretch(1);
    // The button's own text is empty because labels draw it, so assistive tools need the caption
    // given separately.
    _send->setAccessibleName(text->text());
}

void SupportScreen::_buildHistoryList() {
    if (!_historyLayout) return;
    while (QLayoutItem* item = _historyLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) retire(w);
        delete item;
    }
    if (_historyLoading) {
        auto* spinner = new CircularProgress(_scheduler, 28, 3.0, QColor::fromRgba(kAuthAccent), _history);
        spinner->setObjectName(QStringLiteral("historySpinner"));
        _historyLayout->addWidget(spinner, 0, Qt::AlignCenter);
        return;
    }
    if (_historyError) {
        auto* error = label(*_historyError, QStringLiteral("font-size: 13px; color: #E53935;"), _history);
        error->setObjectName(QStringLiteral("historyError"));
        _historyLayout->addWidget(error);
        auto* retry = buildStyledButton(QStringLiteral("Retry"), kTextButtonStyle, _history);
        retry->setObjectName(QStringLiteral("historyRetry"));
        connect(retry, &QPushButton::clicked, this, [this] { (void)_loadInquiryHistory(); });
        _historyLayout->addWidget(retry, 0, Qt::AlignLeft);
        return;
    }
    if (_inquiries.empty()) {
        auto* none = label(QStringLiteral("No inquiries yet."), QString::fromLatin1(kSubtle), _history);
        none->setObjectName(QStringLiteral("historyEmpty"));
        _historyLayout->addWidget(none);
        return;
    }
    int i = 0;
    for (const SupportInquiry& q : _inquiries) {
        const bool answered = q._isAnswered();
        auto* header = new QWidget();
        auto* col = new QVBoxLayout(header);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(4);
        auto* top = new QHBoxLayout();
        auto* subject = new QLabel(header);
        subject->setObjectName(QStringLiteral("inquirySubject"));
        subject->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; color: #1F2937;"));
        const QString shown = q.subject.isEmpty() ? QStringLiteral("(no subject)") : q.subject;
        subject->setText(subject->fontMetrics().elidedText(shown, Qt::ElideRight, 230));
        subject->setToolTip(shown);
        subject->setAccessibleName(shown);
        top->addWidget(subject, 1);
        auto* badge = new QLabel(answered ? QStringLiteral("Answered") : QStringLiteral("Pending"), header);
        badge->setObjectName(QStringLiteral("inquiryBadge"));
        badge->setStyleSheet(answered ? QStringLiteral("background: #E8F5E9; color: #2E7D32; font-size: 11px;"
                                                       " font-weight: 600; border-radius: 8px; padding: 2px 8px;")
                                      : QStringLiteral("background: #F3F4F6; color: #4B5563; font-size: 11px;"
                                                       " font-weight: 600; border-radius: 8px; padding: 2px 8px;"));
        top->addWidget(badge);
        col->addLayout(top);
        auto* date = new QLabel(q.date, header);
        date->setObjectName(QStringLiteral("inquiryDate"));
        date->setStyleSheet(QString::fromLatin1(kSubtle));
        col->addWidget(date);

        auto* details = new QWidget();
        auto* d = new QVBoxLayout(details);
        d->setContentsMargins(14, 0, 14, 14);
        d->setSpacing(4);
        d->addWidget(label(QStringLiteral("Your message"),
                           QStringLiteral("font-size: 12px; font-weight: 600; color: #6B7280;")));
        auto* message = label(q.message, QString::fromLatin1(kBody));
        message->setObjectName(QStringLiteral("inquiryMessage"));
        d->addWidget(message);
        if (answered && !q.reply.isEmpty()) {
            d->addWidget(label(QStringLiteral("Our reply"),
                               QStringLiteral("font-size: 12px; font-weight: 600; color: #0288D1;")));
            auto* reply = label(q.reply, QString::fromLatin1(kBody));
            reply->setObjectName(QStringLiteral("inquiryReply"));
            d->addWidget(reply);
            if (!q.repliedAt.isEmpty()) {
                auto* at = label(QStringLiteral("Replied: ") + q.repliedAt, QString::fromLatin1(kSubtle));
                at->setObjectName(QStringLiteral("inquiryRepliedAt"));
                d->addWidget(at);
            }
        }
        QFrame* tile = expandTile(QStringLiteral("inquiryTile_%1").arg(i++), shown, header, details);
        tile->setParent(_history);
        _historyLayout->addWidget(tile);
    }
}

// ---- Terms tab -----------------------------------------------------------------------------------------

QWidget* SupportScreen::_buildTermsTab() {
    // Terms are laid out in full, without collapsing, in the order support_texts lists them.
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("termsTab"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 24);
    col->setSpacing(16);
    for (const support_texts::TermsSection& s : support_texts::termsSections(_langCode()))
        col->addWidget(_buildTermsSection(s.title, s.body));
    col->addStretch(1);
    return scrolling(content);
}

// Makes one section: a coloured bar beside the title, with the body in a bordered box below. All
// sections use the same object names, so a lookup by name over the tab can find several.
QWidget* SupportScreen::_buildTermsSection(const QString& title, const QString& body) {
    auto* section = new QWidget();
    section->setObjectName(QStringLiteral("termsSection"));
    auto* col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    auto* head = new QHBoxLayout();
    auto* bar = new QFrame(section);
    bar->setFixedSize(4, 16);
    bar->setStyleSheet(QStringLiteral("background: #0288D1; border-radius: 2px;"));
    head->addWidget(bar);
    auto* t = label(title, QString::fromLatin1(kTitle), section);
    t->setObjectName(QStringLiteral("termsTitle"));
    head->addWidget(t, 1);
    col->addLayout(head);
    auto* box = new QFrame(section);
    box->setObjectName(QStringLiteral("termsBox"));
    box->setStyleSheet(
        QStringLiteral("#termsBox { background: white; border: 1px solid #E5E7EB; border-radius: 10px; }"));
    auto* b = new QVBoxLayout(box);
    b->setContentsMargins(14, 12, 14, 12);
    auto* text = label(body, QString::fromLatin1(kBody), box);
    text->setObjectName(QStringLiteral("termsBody"));
    b->addWidget(text);
    col->addWidget(box);
    return section;
}
