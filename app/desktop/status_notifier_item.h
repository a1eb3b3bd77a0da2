#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <vector>

#include "app/desktop/status_notifier_types.h"

class QAction;
class QDBusServiceWatcher;
class QMenu;

// The tray icon as the desktop's tray hosts read it: a StatusNotifierItem on
// the session bus with its menu exported as com.canonical.dbusmenu, registered
// with the StatusNotifierWatcher whenever one is there. A watcher that comes
// later gets the icon then; one that goes takes the tray with it, and
// `availableChanged` says so. (The toolkit's own tray icon looks for a tray
// once per process, so a tray that starts after the client never shows it.)
class StatusNotifierItem : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

    // `menu` is what the item exports; it outlives the item.
    StatusNotifierItem(QMenu* menu, QDBusConnection bus, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Exports the item and registers it with the watcher, now or when one
    // appears. False when there is no session bus.
    bool start();
    bool isStarted() const { return _started; }
    // A tray shows the item, or is about to: the watcher took it, is being
    // asked to, or (before start) is on the bus.
    bool isAvailable() const;
    QString serviceName() const { return _serviceName; }

    void setIcon(const SniPixmaps& pixmaps);
    void setToolTip(const QString& title);
    // The menu's actions changed (rebuilt, relabelled, enabled or not).
    void menuChanged();
    uint menuRevision() const { return _revision; }

    // What the D-Bus objects answer; public for them.
    QVariantMap _itemProperties() const;
    DBusMenuLayoutItem _layout(int id, int depth, const QStringList& names) const;
    QVariantMap _menuItemProperties(int id, const QStringList& names) const;
    bool _hasMenuItem(int id) const;
    void _menuEvent(int id, const QString& eventId);
    void _activate();
    void _contextMenu();

signals:
    void availableChanged(bool available);
    void activated();
    void contextMenuRequested();

private:
    class ItemObject;
    class MenuObject;

    void _register();
    void _lost();
    // Tells of a change of isAvailable().
    void _report();
    void _emitItemSignal(const char* name);
    void _indexMenu(QMenu* menu, int parentId);

    QPointer<QMenu> _menu;
    QDBusConnection _bus;
    std::unique_ptr<ItemObject> _itemObject;
    std::unique_ptr<MenuObject> _menuObject;
    QDBusServiceWatcher* _watcher = nullptr;
    QString _serviceName;
    bool _started = false;
    bool _available = false;
    bool _pending = false;   // a registration is on its way
    bool _reported = false;  // what availableChanged last said
    int _registration = 0;   // a reply to an older registration is ignored
    SniPixmaps _pixmaps;
    QString _toolTip;
    uint _revision = 1;
    // Menu item ids: the index into these; 0 is the root.
    std::vector<QPointer<QAction>> _actions;
    std::vector<int> _parents;
};
