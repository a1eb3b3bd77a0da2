#include "app/screens/main/tray_controller.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>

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
    connect(_item, &StatusNotifierItem::availableChanged, this, &TrayController::_onTrayAvailable);
    connect(_item, &StatusNotifierItem::activated, this, [this] { _onActivated(QSystemTrayIcon::Trigger); });
    connect(_item, &StatusNotifierItem::contextMenuRequested, this, [this] { _onActivated(QSystemTrayIcon::Context); });
}

TrayController::~TrayController() {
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
    return _item->isAvailable();
}

void TrayController::setIconState(TrayIconState state) {
    const bool first = !_iconState;
    if (!first && *_iconState == state) return;
    _iconState = state;
    SniPixmaps pixmaps;
    for (int size : trayIconSizes()) pixmaps.append(SniPixmap::fromImage(trayIconImage(state, size)));
    _item->setIcon(pixmaps);
    if (first) _item->start();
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
