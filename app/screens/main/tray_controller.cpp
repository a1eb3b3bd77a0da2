#include "app/screens/main/tray_controller.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>

#include "app/components/accessibility.h"
#include "app/desktop/status_notifier_item.h"

TrayController& TrayController::shared() {
    // Parented to nothing and never deleted: the icon outlasts every screen, as
    // the tray entry is expected to. As a child of the application it would be
    // deleted after the application's widget side is gone, and its menu with it.
    static TrayController* instance = new TrayController();
    return *instance;
}

TrayController::TrayController(QObject* parent) : QObject(parent), _menu(new QMenu) {
    _menu->setAccessibleName(QStringLiteral("KORUvpn"));
    _item = new StatusNotifierItem(_menu, QDBusConnection::sessionBus(), this);
    connect(_item, &StatusNotifierItem::availableChanged, this, &TrayController::_followTrays);
    // The X11 system tray's comings and goings, as the toolkit's own icon
    // follows them: a signal of its X11 platform's native interface, a plain
    // QObject whose class is not in the public headers.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        if (auto* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface()))
            connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(_followTrays()));
    connect(_item, &StatusNotifierItem::activated, this, [this] { _onActivated(QSystemTrayIcon::Trigger); });
    connect(_item, &StatusNotifierItem::contextMenuRequested, this, [this] { _onActivated(QSystemTrayIcon::Context); });
}

TrayController::~TrayController() {
    delete _systemTrayIcon;
    _systemTrayIcon = nullptr;
    delete _item;
    _item = nullptr;
    delete _menu;
}

int TrayController::addListener(Listener listener) {
    const int id = _nextId++;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void TrayController::removeListener(int id) {
    _listeners.erase(id);
}

bool TrayController::isTrayAvailable() const {
    if (_item->isAvailable() || _systemTrayIcon) return true;
    // Before the icon is made (a hidden start decides before the main screen
    // is up), an X11 tray that would show it counts, as a watcher does.
    return !_iconState && QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayController::_followTrays() {
    // Only without a watcher: beside one the item is shown already, and a
    // desktop with both kinds would show the icon twice.
    const bool wanted = _iconState && !_item->isAvailable() && QSystemTrayIcon::isSystemTrayAvailable();
    if (!wanted) {
        delete _systemTrayIcon;
        _systemTrayIcon = nullptr;
    } else if (!_systemTrayIcon) {
        _systemTrayIcon = new QSystemTrayIcon(this);
        _systemTrayIcon->setContextMenu(_menu);
        _systemTrayIcon->setIcon(_stateIcon());
        _systemTrayIcon->setToolTip(_toolTip);
        connect(_systemTrayIcon, &QSystemTrayIcon::activated, this, &TrayController::_onActivated);
        _systemTrayIcon->show();
    }
    const bool available = isTrayAvailable();
    if (available == _reportedAvailable) return;
    _reportedAvailable = available;
    _onTrayAvailable(available);
}

QIcon TrayController::_stateIcon() const {
    QIcon icon;
    if (_iconState)
        for (int size : trayIconSizes()) icon.addPixmap(QPixmap::fromImage(trayIconImage(*_iconState, size)));
    return icon;
}

void TrayController::setIconState(TrayIconState state) {
    const bool first = !_iconState;
    if (!first && *_iconState == state) return;
    _iconState = state;
    SniPixmaps pixmaps;
    for (int size : trayIconSizes()) pixmaps.append(SniPixmap::fromImage(trayIconImage(state, size)));
    _item->setIcon(pixmaps);
    if (_systemTrayIcon) _systemTrayIcon->setIcon(_stateIcon());
    if (first) {
        _item->start();
        _followTrays();
    }
}

void TrayController::_addEntries(QMenu* menu, const std::vector<TrayMenuEntry>& entries) {
    QActionGroup* choices = nullptr;
    for (const TrayMenuEntry& e : entries) {
        if (e.isDivider()) {
            menu->addSeparator();
            continue;
        }
        if (!e.children.empty()) {
            QMenu* sub = menu->addMenu(asWritten(e.label));
            sub->menuAction()->setData(e.key);
            sub->setEnabled(e.enabled);
            _addEntries(sub, e.children);
            continue;
        }
        QAction* action = menu->addAction(asWritten(e.label));
        action->setData(e.key);
        action->setEnabled(e.enabled);
        if (e.checked) {
            if (!choices) choices = new QActionGroup(menu);
            action->setCheckable(true);
            action->setChecked(*e.checked);
            choices->addAction(action);
        }
        const QString key = e.key;
        connect(action, &QAction::triggered, this, [this, key] { _onMenuItem(key); });
    }
}

void TrayController::setContextMenu(const std::vector<TrayMenuEntry>& entries) {
    // Rebuilt only when it changed: a tray re-reads the whole menu on each change.
    if (entries == _entries && !_menu->isEmpty()) return;
    _entries = entries;
    _menu->clear();
    _addEntries(_menu, entries);
    _item->menuChanged();
}

void TrayController::setToolTip(const QString& text) {
    _toolTip = text;
    _item->setToolTip(text);
    if (_systemTrayIcon) _systemTrayIcon->setToolTip(text);
}

QStringList TrayController::menuKeys() const {
    QStringList out;
    for (QAction* a : _menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->data().toString());
    return out;
}

QStringList TrayController::menuLabels() const {
    QStringList out;
    for (QAction* a : _menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

void TrayController::popUpContextMenu() {
    // A tray opens the exported menu itself on a right click.
    if (isTrayAvailable()) return;
    _menu->popup(QCursor::pos());
}

void TrayController::_onActivated(QSystemTrayIcon::ActivationReason reason) {
    // Copies: a listener may unregister while it runs.
    const auto listeners = _listeners;
    for (const auto& [id, l] : listeners) {
        if (reason == QSystemTrayIcon::Trigger && l.leftMouseDown) l.leftMouseDown();
        if (reason == QSystemTrayIcon::Context && l.rightMouseDown) l.rightMouseDown();
    }
}

void TrayController::_onMenuItem(const QString& key) {
    const auto listeners = _listeners;
    for (const auto& [id, l] : listeners)
        if (l.menuItemClick) l.menuItemClick(key);
}

void TrayController::_onTrayAvailable(bool available) {
    const auto listeners = _listeners;
    for (const auto& [id, l] : listeners)
        if (l.trayAvailableChanged) l.trayAvailableChanged(available);
}
