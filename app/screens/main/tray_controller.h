#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/screens/main/tray_icon.h"

class QMenu;
class StatusNotifierItem;

// One entry of the tray menu: an empty key and label make a separator; an
// entry with children is a submenu; `checked` set makes it a choice.
struct TrayMenuEntry {
    QString key;
    QString label;
    bool enabled = true;
    std::optional<bool> checked;
    std::vector<TrayMenuEntry> children;
    bool isDivider() const { return key.isEmpty() && label.isEmpty(); }
    bool operator==(const TrayMenuEntry&) const = default;
};

// The application's tray icon with its menu and tooltip, published on the
// session bus for the desktop's tray (StatusNotifierItem); on a desktop whose
// tray is only the older X11 system tray (no watcher on the bus), the
// toolkit's icon with the same menu and picture stands in. It lives from the
// main screen's first start-up until the process ends; screens register as
// listeners while they exist. Without a tray the menu and the tooltip are
// still kept (and read by the tests); the icon appears when a tray does.
class TrayController : public QObject {
    Q_OBJECT
public:
    struct Listener {
        std::function<void()> leftMouseDown;
        std::function<void()> rightMouseDown;
        std::function<void(const QString& key)> menuItemClick;
        // A tray appeared (true) or went away (false).
        std::function<void(bool available)> trayAvailableChanged;
    };

    // The application's icon, made on first use.
    static TrayController& shared();

    explicit TrayController(QObject* parent = nullptr);
    ~TrayController() override;

    int addListener(Listener listener);
    void removeListener(int id);
    int listenerCount() const { return static_cast<int>(_listeners.size()); }
    // Whether a tray shows the icon now.
    bool isTrayAvailable() const;

    // The icon is published on the first call.
    void setIconState(TrayIconState state);
    bool hasIcon() const { return _iconState.has_value(); }
    std::optional<TrayIconState> iconState() const { return _iconState; }
    void setContextMenu(const std::vector<TrayMenuEntry>& entries);
    void setToolTip(const QString& text);
    QString toolTip() const { return _toolTip; }
    QMenu* menu() const { return _menu; }
    StatusNotifierItem* item() const { return _item; }
    // The X11 system tray's icon while it stands in for the item, else null.
    QSystemTrayIcon* systemTrayIcon() const { return _systemTrayIcon; }
    // The top level of the menu as keys (a submenu by its key), "-" for a separator.
    QStringList menuKeys() const;
    // Labels of the menu's top level, "-" for a separator.
    QStringList menuLabels() const;
    // Shows the menu at the pointer unless a tray shows it itself.
    void popUpContextMenu();

    // What the platform reports, handed to the listeners.
    void _onActivated(QSystemTrayIcon::ActivationReason reason);
    void _onMenuItem(const QString& key);
    void _onTrayAvailable(bool available);

private slots:
    // A tray of either kind came or went.
    void _followTrays();

private:
    void _addEntries(QMenu* menu, const std::vector<TrayMenuEntry>& entries);
    QIcon _stateIcon() const;

    QMenu* _menu = nullptr;
    StatusNotifierItem* _item = nullptr;
    QSystemTrayIcon* _systemTrayIcon = nullptr;
    // What the listeners were last told of isTrayAvailable().
    bool _reportedAvailable = false;
    std::optional<TrayIconState> _iconState;
    std::vector<TrayMenuEntry> _entries;
    QString _toolTip;
    std::map<int, Listener> _listeners;
    int _nextId = 1;
};
