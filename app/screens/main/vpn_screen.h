#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QImage>
#include <QKeySequence>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/components/animation_clock.h"
#include "app/models/auth_user.h"
#include "app/models/vpn_server.h"
#include "app/providers/vpn_provider.h"
#include "app/services/vpn_types.h"
#include "async/scheduler.h"
#include "async/task.h"

class QLabel;
class QPainter;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class CircularProgress;
class DebugLogBox;
class ElidedLabel;
class InfoCard;
class Preferences;
class StatusCircle;
class TrayController;
struct TrayMenuEntry;
class WindowController;
struct ClientSettings;

// The rounded button that shrinks a little while pressed (to 0.94 over 80 ms,
// ease-out). Without a press handler it is disabled: its own dark colour, no
// press effect, no action.
//
// The widget is the box with room for its shadow around it (kShadowMargins):
// layouts place the box, and only the box reacts to the pointer.
class _PressableButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr QRgb kDisabledColor = 0xFF0F3460;
    // The shadow reaches 6 beyond the box's sides (half the blur of 12), 2
    // above it and 10 below (4 down at rest, plus 6).
    static constexpr QMargins kShadowMargins{6, 2, 6, 10};

    _PressableButton(async::Scheduler& scheduler, QColor color, double radius, QWidget* parent = nullptr);

    void setColor(QColor color);
    QColor color() const { return _color; }
    QColor effectiveColor() const;
    // The box's current scale about its centre.
    double scale() const;
    bool isPressedDown() const { return _pressed; }
    // The box at rest, in the widget.
    QRect boxRect() const { return rect().marginsRemoved(kShadowMargins); }

    QSize sizeHint() const override;

protected:
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void _run(bool forward);
    void _onFrame();
    void _paintBox(QPainter& p) const;

    async::Scheduler& _scheduler;
    QColor _color;
    double _radius;
    bool _pressed = false;
    // _ctrl: 0 at rest, 1 fully pressed.
    double _ctrl = 0.0;
    double _ctrlFrom = 0.0;
    bool _forward = false;
    async::TimePoint _runStart{};
    FrameTicker _ticker;
    // The last drawing and what it showed. The button lies over the status
    // circle's halo and is asked to repaint whenever the halo changes beneath
    // it; unchanged, that repaint is a copy.
    struct Look {
        QSize size;
        double dpr = 0;
        QRgb fill = 0;
        QRgb color = 0;
        double scale = 0;
        bool down = false;
        QFont font;
        QString text;
        bool operator==(const Look&) const = default;
    };
    QImage _picture;
    Look _pictureOf;
};

// What the main screen needs from its surroundings. Unset hooks fall back to
// the application's own behaviour.
struct VpnScreenEnvironment {
    async::Scheduler* scheduler = nullptr;
    Preferences* preferences = nullptr;        // "pinned_regions", "keep_using_server_id"
    const ClientSettings* settings = nullptr;  // unset: the process-wide settings
    // "{version}+{build number}"; empty: the build's.
    QString appVersion;
    // Pages pushed over the screen. A page ends itself with close(): it is
    // deleted on close, and the screen waits for that.
    std::function<QWidget*(QWidget* parent)> subscriptionScreen;
    std::function<QWidget*(QWidget* parent)> supportScreen;
    std::function<QWidget*(QWidget* parent)> settingsScreen;
    // Ends the process; unset: the event loop is left with the status.
    std::function<void(int status)> exitProcess;
    // Whether the desktop shows tray icons; unset: asked of the platform.
    std::function<bool()> trayAvailable;
    // The developer console (never the debug log); unset: stderr.
    std::function<void(const QString& line)> console;
    // The window the screen handles closes for; unset: the screen's window.
    QWidget* window = nullptr;
    // The tray icon; unset: the application's one icon.
    TrayController* tray = nullptr;
    // The window stays hidden at the start (a hidden start): no first frame
    // comes to wait for, so the tray follows the state from the start.
    bool startsHidden = false;
};

// The screen shown while a session exists: status and connect control,
// server list, account card, dialogs, tray and window handling, debug panel.
//
// It rebuilds on every notification of the provider. Members whose names
// begin with "_" are its internals, public so that the tests can drive them;
// the fields below keep the names of the screen's state.
class VpnScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb kPage = 0xFF1A1A2E;
    static constexpr QRgb kCard = 0xFF16213E;
    static constexpr QRgb kAccent = 0xFF4FC3F7;
    static constexpr QRgb kGrey = 0xFFB0BEC5;
    static constexpr QRgb kBlue = 0xFF0288D1;
    static constexpr QRgb kRed = 0xFFE53935;
    static constexpr QRgb kSignOutRed = 0xFFFF6B6B;
    // The debug info block: size 12 at line height 1.5.
    static constexpr int kDebugInfoLineHeight = 18;
    static constexpr int kLanguageRowHeight = 44;

    VpnScreen(VpnProvider& provider, VpnScreenEnvironment environment, QWidget* parent = nullptr);
    ~VpnScreen() override;

    // ---- State ----------------------------------------------------------------
    QMap<QString, bool> expandedRegions;
    QStringList pinnedRegions;  // a set, in the order the names were pinned
    std::optional<QString> keepUsingServerId;
    // The holder has had the kept server as its choice since it was ticked.
    bool keptServerChosen = false;
    bool showLogoutDialog = false;
    bool showExitDialog = false;
    bool providerListenerAttached = false;
    int productTapCount = 0;
    qint64 lastProductTapMs = 0;
    bool showDebugPassword = false;
    bool showDebugPanel = false;
    QString appVersion;
    std::optional<VpnState> lastTrayState;

    VpnProvider& provider() const { return _provider; }
    async::Scheduler& scheduler() const { return _scheduler; }

    // ---- Life cycle -----------------------------------------------------------
    void _rebuild();
    void _onProviderChange();
    void _attachProviderListener();

    // ---- Status and connect control ---------------------------------------------
    void _onConnectPressed();
    void _pressConnect();
    std::optional<VpnServer> _connectServer() const { return _provider._resolveSelectedServer(); }

    // ---- Server list --------------------------------------------------------------
    void _toggleRegionExpanded(const QString& region);
    void _toggleRegionPinned(const QString& region);
    void _savePinnedRegions();
    void _onSelectServer(const VpnServer& server);
    async::Task<> _onKeepUsingChanged(VpnServer server, bool on);
    void _saveKeepUsingServerId(const std::optional<QString>& id);
    void _followKeptServer();
    async::Task<> _loadPrefs();

    // ---- Account, dialogs, language -------------------------------------------------
    void _onMenuSelected(const QString& key);
    void _scrollToMyInfo();
    async::Task<> _onExtend();
    void _openSupportScreen();
    void _showExpiredDialog(const AuthUser& user);
    void _showOverloadedDialog(const VpnServer& server);
    async::Task<> _onLogout();
    void _setShowLogoutDialog(bool show);
    void _showLanguagePicker();
    async::Task<> _onLanguageChosen(QString code);
    void _closeLanguagePicker();

    // The keys of the screen's main actions.
    static QKeySequence quitShortcut();
    static QKeySequence connectShortcut();

    // ---- Tray, window, exit ------------------------------------------------------------
    async::Task<> _initTrayAndWindow();
    async::Task<> _updateTrayMenu();
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    void onTrayMenuItemClick(const QString& key);
    async::Task<> onWindowClose();
    void _setShowExitDialog(bool show);
    async::Task<> _handleExit();
    async::Task<> _handleQuit();
    async::Task<> _runExitCleanup();
    bool _trayAvailable() const;
    bool _trafficBlocked() const;
    std::vector<TrayMenuEntry> _trayMenuEntries(VpnState state) const;
    void _onTrayAvailabilityChanged(bool available);
    void _onTrayServerChosen(const QString& key);

    // ---- Debug panel ---------------------------------------------------------------------
    void _onProductTap();
    void _onDebugPasswordSubmit();

    // A short message at the bottom of the window for `shown`.
    void _showMessageBar(const QString& text, QRgb background, async::Duration shown);

    // ---- What the tests look at -------------------------------------------------------------
    StatusCircle* statusCircle() const { return _statusCircle; }
    _PressableButton* connectButton() const { return _connectButton; }
    CircularProgress* connectSpinner() const { return _connectSpinner; }
    QLabel* trafficDown() const { return _trafficDown; }
    QLabel* trafficUp() const { return _trafficUp; }
    // The engine's reason for the last failed connect, in one line under the button.
    ElidedLabel* failureLine() const { return _failureLine; }
    QWidget* topBar() const { return _topBar; }
    ElidedLabel* welcomeLabel() const { return _welcome; }
    QMenu* topBarMenu() const { return _menu; }
    QToolButton* exitButton() const { return _exitButton; }
    InfoCard* serverCard() const { return _serverCard; }
    InfoCard* connectionCard() const { return _connectionCard; }
    InfoCard* trafficCard() const { return _trafficCard; }
    InfoCard* myInfoCard() const { return _myInfoCard; }
    QPushButton* productLabel() const { return _productLabel; }
    QLineEdit* unlockField() const { return _unlockField; }
    QWidget* debugPanel() const { return _debugPanel; }
    QLabel* debugInfoLabel() const { return _debugInfo; }
    // The "Debug Info" block as plain text, as it reads.
    QString debugInfo() const { return _debugInfoText; }
    DebugLogBox* logBox() const { return _logBox; }
    QWidget* exitOverlay() const { return _exitOverlay; }
    QWidget* logoutOverlay() const { return _logoutOverlay; }
    // None until the picker is first opened.
    QWidget* languageSheet() const { return _languageSheet; }
    QDialog* currentDialog() const { return _dialog; }
    QWidget* currentPage() const { return _page; }
    QLabel* messageBar() const { return _messageBar; }
    QScrollArea* scrollArea() const { return _scroll; }
    TrayController& tray() const { return *_tray; }
    WindowController* windowController() const { return _window.get(); }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // The focus on the screen once it is on show: on the connect button, or
    // on the screen itself while that is off.
    void _placeFocus();
    // The overlay on top, if one is open.
    QWidget* _openOverlay() const;
    void _onConnectShortcut();
    void _restoreServerCardFocus(const QString& focusedName, Qt::FocusReason reason);

    void _buildTopBar(QVBoxLayout* column);
    void _buildStatusArea(QVBoxLayout* column);
    void _buildCards(QVBoxLayout* column);
    void _buildOverlays();
    void _buildLanguageSheet();
    QWidget* _buildMyInfoContent();

    void _rebuildTopBar();
    void _rebuildStatus();
    void _rebuildConnectButton();
    void _rebuildFailureLine();
    std::optional<QString> _shownFailure() const;
    QString _blockedLine() const;
    void _rebuildConnectionCard();
    void _rebuildTrafficCard();
    void _rebuildMyInfoCard();
    void _rebuildServerCard();
    void _rebuildDebugPanel();
    void _rebuildOverlays();
    void _layoutOverlays();
    QWidget* _buildRegionSection(const QString& region, const QList<VpnServer>& servers,
                                 const std::optional<VpnServer>& connectServer, VpnState state, bool divider);
    QWidget* _buildServerRow(const VpnServer& server, const std::optional<VpnServer>& connectServer, VpnState state,
                             bool divider);
    QWidget* _buildFlagBadge(const QString& region);

    // Shows a modal dialog on the card colour and answers the text of the
    // button chosen, or "" when it was dismissed.
    async::Task<QString> _askDialog(QString title, QString text, QStringList details,
                                    QList<std::pair<QString, QString>> buttons, QMap<QString, QRgb> buttonColours = {});
    async::Completion<QString> _openDialog(const QString& title, const QString& text, const QStringList& details,
                                           const QList<std::pair<QString, QString>>& buttons,
                                           const QMap<QString, QRgb>& buttonColours);
    async::Task<QString> _askDisconnectConfirmation();
    async::Task<> _pushPage(std::function<QWidget*(QWidget*)> factory);
    void _print(const QString& line) const;
    void _exit(int status);

    VpnProvider& _provider;
    VpnScreenEnvironment _env;
    async::Scheduler& _scheduler;
    TrayController* _tray;
    std::unique_ptr<WindowController> _window;
    // Guards the coroutines that outlive a wait: false once the screen is gone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    VpnProvider::Subscription _providerSubscription;
    bool _firstShown = false;
    int _trayListenerId = 0;
    bool _quitOnLastWindowClosed = true;
    // The provider counts as attached for the exit clean-up: after the first
    // frame, or once the tray's "Quit" took it.
    bool _exitProviderAttached = false;
    // The page's scroll animation.
    int _scrollFrom = 0;
    int _scrollTo = 0;
    async::TimePoint _scrollStart{};
    std::unique_ptr<FrameTicker> _scrollTicker;
    async::Timer _durationTimer;
    async::Timer _messageTimer;
    QString _serverCardSignature;

    QScrollArea* _scroll = nullptr;
    QWidget* _content = nullptr;
    ElidedLabel* _welcome = nullptr;
    QToolButton* _exitButton = nullptr;
    QToolButton* _menuButton = nullptr;
    QMenu* _menu = nullptr;
    QString _menuLanguage;
    StatusCircle* _statusCircle = nullptr;
    QWidget* _circleArea = nullptr;
    QLabel* _trafficDown = nullptr;
    QLabel* _trafficUp = nullptr;
    _PressableButton* _connectButton = nullptr;
    CircularProgress* _connectSpinner = nullptr;
    ElidedLabel* _failureLine = nullptr;
    // The reason that was on show when the button was last pressed: a press
    // puts it away until the provider reports a failure again.
    std::optional<QString> _failureSeenAtPress;
    bool _pressing = false;
    QWidget* _topBar = nullptr;
    InfoCard* _serverCard = nullptr;
    QWidget* _serverList = nullptr;
    InfoCard* _connectionCard = nullptr;
    InfoCard* _trafficCard = nullptr;
    InfoCard* _myInfoCard = nullptr;
    ElidedLabel* _emailValue = nullptr;
    QLabel* _periodValue = nullptr;
    QPushButton* _extendButton = nullptr;
    QPushButton* _productLabel = nullptr;
    ElidedLabel* _productValue = nullptr;
    QLineEdit* _unlockField = nullptr;
    QWidget* _debugPanel = nullptr;
    QLabel* _debugInfo = nullptr;
    QString _debugInfoText;
    DebugLogBox* _logBox = nullptr;
    QWidget* _exitOverlay = nullptr;
    QWidget* _logoutOverlay = nullptr;
    QWidget* _languageSheet = nullptr;
    QWidget* _languageList = nullptr;
    QLabel* _languageTitle = nullptr;
    QLabel* _messageBar = nullptr;
    QPointer<QDialog> _dialog;
    QPointer<QWidget> _page;
    // Ctrl+Q belongs to the window, so that it quits from under a page too.
    QPointer<QObject> _quitShortcut;
};

// The router's main screen for a provider: builds a VpnScreen with `environment`.
std::function<QWidget*(VpnProvider& provider, QWidget* parent)> vpnScreenFactory(VpnScreenEnvironment environment);
