#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <map>

#include "app/screens/main/main_texts.h"

class QMenu;

// The application's tray icon with its menu and tooltip. It lives from the
// main screen's first start-up until the process ends; screens register as
// listeners while they exist. On a desktop without a tray the menu and the
// tooltip are still kept (and read by the tests), the icon just is not shown.
class TrayController : public QObject {
    Q_OBJECT
public:
    struct Listener {
        std::function<void()> leftMouseDown;
        std::function<void()> rightMouseDown;
        std::function<void(const QString& key)> menuItemClick;
    };

    // The application's icon, made on first use.
    static TrayController& shared();

    explicit TrayController(QObject* parent = nullptr);
    ~TrayController() override;

    int addListener(Listener listener);
    void removeListener(int id);
    int listenerCount() const { return static_cast<int>(_listeners.size()); }
    // Whether the desktop has a tray to show the icon in now.
    bool isTrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

    // The picture is read once there is a tray to show it in.
    void setIconFile(const QString& path);
    bool hasIcon() const { return !_iconFile.isEmpty(); }
    // Entries with an empty key are separators; the others deliver their key.
    void setContextMenu(const QList<vpnscreen::MenuEntry>& entries);
    void setToolTip(const QString& text);
    QString toolTip() const { return _toolTip; }
    QMenu* menu() const { return _menu; }
    // The menu as keys, "-" for a separator.
    QStringList menuKeys() const;
    // Labels of the menu's entries, "-" for a separator.
    QStringList menuLabels() const;
    // Shows the menu at the pointer unless the platform's tray already shows
    // it on a right click.
    void popUpContextMenu();

    // What the platform reports, handed to the listeners.
    void _onActivated(QSystemTrayIcon::ActivationReason reason);
    void _onMenuItem(const QString& key);

private:
    void _ensureIcon();

    QPointer<QSystemTrayIcon> _icon;
    QMenu* _menu = nullptr;
    QString _iconFile;
    QString _toolTip;
    std::map<int, Listener> _listeners;
    int _nextId = 1;
};
