#include "app/screens/main/tray_controller.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>

#include "app/components/accessibility.h"

TrayController& TrayController::shared() {
    // Parented to nothing and never deleted: the icon outlasts every screen, as
    // the tray entry is expected to. As a child of the application it would be
    // deleted after the application's widget side is gone, and its menu with it.
    static TrayController* instance = new TrayController();
    return *instance;
}

TrayController::TrayController(QObject* parent) : QObject(parent), _menu(new QMenu) {
    _menu->setAccessibleName(QStringLiteral("KORUvpn"));
}

TrayController::~TrayController() {
    delete _icon;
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

void TrayController::_ensureIcon() {
    if (_icon || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    _icon = new QSystemTrayIcon(this);
    _icon->setContextMenu(_menu);
    connect(_icon, &QSystemTrayIcon::activated, this, &TrayController::_onActivated);
}

void TrayController::setIconFile(const QString& path) {
    _iconFile = path;
    _ensureIcon();
    if (!_icon) return;
    _icon->setIcon(QIcon(path));
    _icon->setToolTip(_toolTip);
    _icon->show();
}

void TrayController::setContextMenu(const QList<vpnscreen::MenuEntry>& entries) {
    _menu->clear();
    for (const vpnscreen::MenuEntry& e : entries) {
        if (e.isDivider()) {
            _menu->addSeparator();
            continue;
        }
        QAction* action = _menu->addAction(asWritten(e.label));
        action->setData(e.key);
        const QString key = e.key;
        connect(action, &QAction::triggered, this, [this, key] { _onMenuItem(key); });
    }
}

void TrayController::setToolTip(const QString& text) {
    _toolTip = text;
    if (_icon) _icon->setToolTip(text);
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
    // The platform's tray opens the menu it was given on a right click.
    if (_icon && _icon->contextMenu()) return;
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
