/*
 * Builds the settings page: a bar with a back arrow above two scrolling cards of titled switches,
 * tied together by object names. The constructor lays out rows without texts, each with a handler
 * for the user's change, and then _rebuild() fills in texts and states. The provider's listener
 * runs _rebuild() again, and so do the handlers whose change was refused, so a switch goes back to
 * what the provider or the autostart entry reports. _rebuild() silences the switches while it sets
 * them; otherwise showing a state would write it back.
 */
#include "app/screens/settings/settings_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/components/info_card.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/platform/preferences.h"
#include "app/screens/settings/settings_texts.h"
#include "app/services/block_texts.h"
#include "app/theme.h"

using namespace std::chrono_literals;

namespace {
constexpr QRgb kGrey = 0xFFB0BEC5;
constexpr QRgb kTrackOff = 0xFF3A4660;
constexpr QRgb kFailure = 0xFFE53935;

// These strings are the object names of the switches, and with "Row" added those of their rows, so
// switchNamed() and _setTexts() depend on them. kConnectOnStart and kShowNotifications are also
// the keys given to the preferences: with another text, a choice already stored would no longer be
// found.
const QString kAutoConnect = QStringLiteral("auto_connect");
const QString kConnectOnStart = QStringLiteral("connect_on_start");
const QString kStartOnLogin = QStringLiteral("start_on_login");
const QString kShowNotifications = QStringLiteral("show_notifications");
// Kept by the tunnel service for the whole machine, not in the preferences.
const QString kLockdown = QStringLiteral("lockdown");

QLabel* label(QWidget* parent, int size, QRgb colour, QFont::Weight weight = QFont::Normal) {
    auto* l = new QLabel(parent);
    l->setFont(theme::font(size, weight));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(colour));
    l->setPalette(pal);
    return l;
}
}  // namespace

SettingSwitch::SettingSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Takes the keyboard focus by Tab as well as by click; paintEvent() draws a ring while it has
    // it.
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleRole(this, QAccessible::CheckBox);
    // With a fixed policy the layout gives the switch exactly its sizeHint(), whatever the length
    // of the texts beside it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SettingSwitch::sizeHint() const {
    return {44, 24};
}

// Draws the whole switch from isChecked() and hasFocus(), with no state of its own. At 44 x 24 the
// track is 42 x 22 and starts at (1, 1), so the knob is 22 - 6 = 16 wide. It sits at x = 1 + 3 = 4
// when off and at x = 43 - 3 - 16 = 24 when on, 3 pixels from the track's edge either way.
void SettingSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    // The focus ring is centred on the track's edge and reaches 0.75 pixels outwards, which the
    // 1-pixel inset leaves room for.
    p.setPen(hasFocus() ? QPen(QColor(Qt::white), 1.5) : Qt::NoPen);
    p.setBrush(QColor::fromRgba(isChecked() ? theme::kAccent : kTrackOff));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double d = track.height() - 6;
    const double x = isChecked() ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(isChecked() ? 0xFFFFFFFF : kGrey));
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

SettingsScreen::SettingsScreen(VpnProvider& provider, Preferences& preferences, AutostartEntry autostart,
                               async::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      _provider(provider),
      _prefs(preferences),
      _autostart(std::move(autostart)),
      _scheduler(scheduler) {
    // The style sheet below selects by this name, so the background applies to the page and not to
    // the widgets inside it. WA_StyledBackground makes a QWidget subclass paint that background.
    setObjectName(QStringLiteral("settingsScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setStyleSheet(QStringLiteral("#settingsScreen { background: #1A1A2E; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The top bar in the main screen's colours: back arrow, title.
    auto* bar = new QWidget(this);
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(4, 0, 4, 0);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setIcon(authIcon(AuthIcon::back, QColor(Qt::white), 24));
    back->setIconSize(QSize(24, 24));
    back->setFixedSize(48, 48);
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    back->setAccessibleName(tr("Back"));
    QPointer<QWidget> self = this;
    connect(back, &QToolButton::clicked, this, [self] {
        if (!self) return;
        if (PageNavigator* nav = PageNavigator::of(self)) nav->popPage(self);
    });
    _title = label(bar, 18, 0xFFFFFFFF, QFont::Bold);
    _title->setAlignment(Qt::AlignCenter);
    setAccessibleRole(_title, QAccessible::Heading);
    barRow->addWidget(back);
    barRow->addWidget(_title, 1);
    // As wide as the back button on the other side, so the centred title sits in the middle of the
    // bar and not of the space left over.
    barRow->addSpacing(48);
    column->addWidget(bar);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    OverlayScrollBar::attach(scroll);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(16, 8, 16, 16);
    cards->setSpacing(16);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    // Makes a card and hands its inner layout back through `rows`. The title stays empty here
    // because it depends on the language; _rebuild() sets it.
    auto makeCard = [&](QVBoxLayout*& rows) {
        auto* body = new QWidget;
        rows = new QVBoxLayout(body);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(12);
        auto* card = new InfoCard(QString(), body, content);
        cards->addWidget(card);
        return card;
    };
    _connectionCard = makeCard(_connectionRows);
    _desktopCard = makeCard(_desktopRows);
    // Takes up the spare height, so the cards stay at the top of a tall window.
    cards->addStretch(1);

    // Goes through the provider, which _rebuild() also asks for the state; the preferences are not
    // touched from here.
    addSwitchRow(_connectionRows, kAutoConnect, [this](bool on) { _provider.setAutoConnect(on); });
    addSwitchRow(_connectionRows, kConnectOnStart, [this](bool on) { _prefs.setBool(kConnectOnStart, on); });
    // The answer comes later, so this handler runs as a coroutine while the switch already shows
    // the user's choice.
    addSwitchRow(_connectionRows, kLockdown, [this](bool on) {
        async::run([self = QPointer<SettingsScreen>(this), on]() -> async::Task<> {
            const bool taken = co_await self->_provider.setLockdown(on);
            // The page may have been closed during the wait, so the guarded pointer is tested
            // before anything is read through it. When the change was taken, the switch is already
            // right.
            if (!self || taken) co_return;
            // The service keeps what it had; the switch shows that, and the user is told.
            self->_rebuild();
            MessageBar::show(self->_scheduler, self, blocktexts::lockdownFailed(self->_provider.languageCode()),
                             QColor::fromRgba(kFailure), 3s);
        });
    });
    addSwitchRow(_desktopRows, kStartOnLogin, [this](bool on) {
        // A result that tests false means the entry was changed; anything else is the failure
        // handled below.
        if (!_autostart.setEnabled(on)) return;
        // Left as it is on disk, and the user told.
        _rebuild();
        MessageBar::show(_scheduler, this, settingstexts::startOnLoginFailed(_provider.languageCode()),
                         QColor::fromRgba(kFailure), 3s);
    });
    addSwitchRow(_desktopRows, kShowNotifications, [this](bool on) { _prefs.setBool(kShowNotifications, on); });

    _listening = _provider.addListener([this] { _rebuild(); });
    // Comes after all rows exist, since it finds them by name and skips those it does not find.
    _rebuild();
}

SettingsScreen::~SettingsScreen() = default;

// The row is made without a parent and gets one once `rows` belongs to a widget. Texts and state
// are left unset: a row whose name _rebuild() does not list has to be filled in by whoever adds
// it. `name` should be unique on the page, as lookups return a single match.
SettingSwitch* SettingsScreen::addSwitchRow(QVBoxLayout* rows, const QString& name, std::function<void(bool)> toggled) {
    auto* row = new QWidget;
    row->setObjectName(name + QStringLiteral("Row"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = label(row, 14, 0xFFFFFFFF, QFont::Medium);
    // The same two label names are used in every row, so they must be looked up from the row and
    // not from the page.
    title->setObjectName(QStringLiteral("title"));
    title->setWordWrap(true);
    auto* subtitle = label(row, 12, kGrey);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    h->addLayout(texts, 1);
    auto* sw = new SettingSwitch(row);
    sw->setObjectName(name);
    h->addWidget(sw, 0, Qt::AlignVCenter);
    rows->addWidget(row);
    // toggled() fires for a change made by code as well. It is the signal blocker in _rebuild()
    // that keeps `toggled` to the user's own changes, so other code that sets a switch needs one
    // too.
    connect(sw, &QAbstractButton::toggled, this, [sw, toggled = std::move(toggled)](bool on) {
        sw->update();
        if (toggled) toggled(on);
    });
    return sw;
}

// Searches all descendants by type and name; null when there is no such switch.
SettingSwitch* SettingsScreen::switchNamed(const QString& name) const {
    return findChild<SettingSwitch*>(name);
}

void SettingsScreen::_setTexts(const QString& name, const QString& title, const QString& subtitle) {
    QWidget* row = findChild<QWidget*>(name + QStringLiteral("Row"));
    // A name without a row is passed over, but a row that exists must have both labels, as
    // addSwitchRow() makes them.
    if (!row) return;
    row->findChild<QLabel*>(QStringLiteral("title"))->setText(title);
    row->findChild<QLabel*>(QStringLiteral("subtitle"))->setText(subtitle);
    // The switch has no text of its own, so assistive tools are given the row's title.
    if (SettingSwitch* sw = switchNamed(name)) sw->setAccessibleName(title);
}

// Can be run at any time and any number of times: it reads the language and each state anew and
// sets a switch only where it differs.
void SettingsScreen::_rebuild() {
    using namespace settingstexts;
    const QString lang = _provider.languageCode();
    _title->setText(pageTitle(lang));
    _title->setAccessibleName(pageTitle(lang));
    _connectionCard->setTitle(settingstexts::connectionCard(lang));
    _desktopCard->setTitle(settingstexts::desktopCard(lang));
    const std::pair<QString, SwitchTexts> texts[] = {{kAutoConnect, autoConnect(lang)},
                                                     {kConnectOnStart, connectOnStart(lang)},
                                                     {kStartOnLogin, startOnLogin(lang)},
                                                     {kShowNotifications, showNotifications(lang)}};
    for (const auto& [name, t] : texts) _setTexts(name, t.title, t.subtitle);
    _setTexts(kLockdown, blocktexts::lockdownSwitch(lang), blocktexts::lockdownSwitchDetail(lang));

    // A preference never stored reads as empty, and value_or() supplies the default: connecting on
    // start is off, notifications are on.
    const std::pair<QString, bool> states[] = {{kAutoConnect, _provider.autoConnect()},
                                               {kConnectOnStart, _prefs.getBool(kConnectOnStart).value_or(false)},
                                               {kStartOnLogin, _autostart.isEnabled()},
                                               {kShowNotifications, _prefs.getBool(kShowNotifications).value_or(true)},
                                               {kLockdown, _provider.lockdownEnabled()}};
    for (const auto& [name, on] : states) {
        SettingSwitch* sw = switchNamed(name);
        if (!sw || sw->isChecked() == on) continue;
        // Without the blocker, setChecked() would run the row's handler, which would write the
        // state just read and, for lockdown, send the service a new request.
        const QSignalBlocker quiet(sw);
        sw->setChecked(on);
        // The row's handler, which otherwise asks for the repaint, is silenced here.
        sw->update();
    }
}
