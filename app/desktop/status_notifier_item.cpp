/*
 * Puts a tray icon and its menu on the session bus as two virtual objects, one for the item and
 * one for the menu. Calls from a tray host arrive in DBusObjectBase::handleMessage, which answers
 * the property requests itself and passes the rest to ItemObject or MenuObject; these read from
 * the StatusNotifierItem that owns them. start() exports both objects and registers with the
 * tray's watcher, again whenever the watcher returns. The menu is served from a flat table of
 * actions whose index is the id hosts use, so menuChanged() must run after a change to the QMenu.
 * Clicks are queued and take effect after the reply.
 */
#include "app/desktop/status_notifier_item.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QMenu>

namespace {

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");

// Only describes the interface to hosts. The values come from _itemProperties and the methods from
// ItemObject::call, so a change to names or types here must be made there too.
const char* const kItemXml = R"xml(<interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml";

// Describes what MenuObject answers. Of its signals only LayoutUpdated is sent, which has hosts
// fetch the menu again whatever changed in it.
const char* const kMenuXml = R"xml(<interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
    <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
    <arg name="propertyNames" type="as" direction="in"/>
    <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
    <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
    <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
    <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
    <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
    <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
    <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
    <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
    <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
    <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
    <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
    <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
</interface>
)xml";

// The full document for an Introspect call: the two standard interfaces that handleMessage serves,
// followed by the object's own.
QString introspection(const char* interfaceXml) {
    return QStringLiteral(
               "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
               "<interface name=\"org.freedesktop.DBus.Properties\">"
               "<method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"v\" direction=\"out\"/></method>"
               "<method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/>"
               "</method></interface>\n"
               "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
               "<arg type=\"s\" direction=\"out\"/></method></interface>\n") +
           QString::fromLatin1(interfaceXml) + QStringLiteral("</node>\n");
}

// A menu label as dbusmenu reads it: "_" marks a mnemonic there, "&" here.
QString dbusMenuLabel(const QString& text) {
    // "A_b && &Quit" becomes "A__b & Quit": the underscore is doubled to stay literal, "&&" is a
    // literal ampersand, and a single "&" is dropped along with its mnemonic.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('_')) {
            out += QStringLiteral("__");
        } else if (c == QLatin1Char('&')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
                out += c;
                // Skips the second "&" of the pair, which would otherwise be read as the start of
                // another mnemonic.
                ++i;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// An array argument arrives still marshalled as a QDBusArgument, which qdbus_cast unpacks; a
// missing argument gives an empty list.
QList<int> intList(const QVariant& v) {
    return qdbus_cast<QList<int>>(v);
}

}  // namespace

// Serves Properties and Introspect of one object, and hands its interface's
// calls to `call`.
class DBusObjectBase : public QDBusVirtualObject {
public:
    // The XML is kept as a pointer, not copied, so it must outlive the object; both subclasses
    // pass string constants.
    DBusObjectBase(QString interface, const char* xml) : _interface(std::move(interface)), _xml(xml) {}

    // The bare interface element, without the node wrapper and standard interfaces that
    // introspection() adds.
    QString introspect(const QString&) const override { return QString::fromLatin1(_xml); }

    // Returning true tells Qt that the message is dealt with, including when the answer is an
    // error; false leaves the answer to Qt.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString iface = message.interface();
        const QString member = message.member();
        const QVariantList args = message.arguments();
        QDBusMessage reply;
        if (iface == kIntrospectable && member == QLatin1String("Introspect")) {
            reply = message.createReply(introspection(_xml));
        } else if (iface == kProperties && member == QLatin1String("GetAll")) {
            // An empty interface name is taken as this object's own; any other interface gets an
            // empty map, not an error.
            reply = message.createReply(QVariant::fromValue(
                args.value(0).toString() == _interface || args.value(0).toString().isEmpty() ? properties()
                                                                                             : QVariantMap()));
        } else if (iface == kProperties && member == QLatin1String("Get")) {
            // The arguments are the interface, then the property name. The value is wrapped in
            // QDBusVariant because Get is declared to return a variant, not the bare type.
            const QVariantMap all = properties();
            const QString name = args.value(1).toString();
            if (!all.contains(name))
                reply = message.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("no property ") + name);
            else
                reply = message.createReply(QVariant::fromValue(QDBusVariant(all.value(name))));
        } else if (iface == kProperties && member == QLatin1String("Set")) {
            reply = message.createErrorReply(QDBusError::PropertyReadOnly, QStringLiteral("read-only"));
        } else if (iface.isEmpty() || iface == _interface) {
            reply = call(message);
        } else {
            return false;
        }
        // A caller that set the no-reply flag gets nothing back, though the call has still been
        // carried out.
        if (message.isReplyRequired()) connection.send(reply);
        return true;
    }

protected:
    // Asked again for each Get and GetAll, so hosts see the current values and nothing is cached
    // here.
    virtual QVariantMap properties() const = 0;
    virtual QDBusMessage call(const QDBusMessage& message) = 0;

private:
    QString _interface;
    const char* _xml;
};

// Holds a plain reference to the item that owns it, so it must not outlive that item.
class StatusNotifierItem::ItemObject final : public DBusObjectBase {
public:
    explicit ItemObject(StatusNotifierItem& item) : DBusObjectBase(kItemInterface, kItemXml), _item(item) {}

protected:
    QVariantMap properties() const override { return _item._itemProperties(); }
    // The screen coordinates sent with these calls are ignored. SecondaryActivate and Scroll are
    // accepted without effect, so a host gets no error for a middle click or the wheel.
    QDBusMessage call(const QDBusMessage& m) override {
        const QString member = m.member();
        if (member == QLatin1String("Activate"))
            _item._activate();
        else if (member == QLatin1String("ContextMenu"))
            _item._contextMenu();
        else if (member != QLatin1String("SecondaryActivate") && member != QLatin1String("Scroll"))
            return m.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no method ") + member);
        return m.createReply();
    }

private:
    StatusNotifierItem& _item;
};

class StatusNotifierItem::MenuObject final : public DBusObjectBase {
public:
    explicit MenuObject(StatusNotifierItem& item) : DBusObjectBase(kMenuInterface, kMenuXml), _item(item) {}

protected:
    QVariantMap properties() const override {
        // The explicit uint matches the "u" declared in kMenuXml; a plain 3 would go out as a
        // signed integer.
        return {{QStringLiteral("Version"), QVariant::fromValue(uint(3))},
                {QStringLiteral("TextDirection"), QStringLiteral("ltr")},
                {QStringLiteral("Status"), QStringLiteral("normal")},
                {QStringLiteral("IconThemePath"), QStringList()}};
    }
    QDBusMessage call(const QDBusMessage& m) override {
        const QString member = m.member();
        const QVariantList a = m.arguments();
        if (member == QLatin1String("GetLayout")) {
            // The arguments are parent id, depth and property names. A missing id reads as 0, the
            // root.
            const int id = a.value(0).toInt();
            if (!_item._hasMenuItem(id))
                return m.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(id));
            // The revision goes with the layout so that a host can compare it with the one in
            // LayoutUpdated.
            return m.createReply(
                QVariantList{QVariant::fromValue(_item.menuRevision()),
                             QVariant::fromValue(_item._layout(id, a.value(1).toInt(), a.value(2).toStringList()))});
        }
        if (member == QLatin1String("GetGroupProperties")) {
            // Unknown ids are left out without an error: asked for 1 and 99 in a menu of three
            // entries, only 1 comes back. A host may still hold ids from before the last
            // menuChanged.
            DBusMenuItems out;
            for (int id : intList(a.value(0)))
                if (_item._hasMenuItem(id)) out.append({id, _item._menuItemProperties(id, a.value(1).toStringList())});
            return m.createReply(QVariant::fromValue(out));
        }
        if (member == QLatin1String("GetProperty")) {
            // An empty name list selects the whole set. An unknown id gives an empty map, and so
            // ends in the same error as an unknown property.
            const QVariantMap props = _item._menuItemProperties(a.value(0).toInt(), {});
            const QString name = a.value(1).toString();
            if (!props.contains(name))
                return m.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no property ") + name);
            return m.createReply(QVariant::fromValue(QDBusVariant(props.value(name))));
        }
        if (member == QLatin1String("Event")) {
            const int id = a.value(0).toInt();
            if (!_item._hasMenuItem(id))
                return m.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("no menu item %1").arg(id));
            _item._menuEvent(id, a.value(1).toString());
            return m.createReply();
        }
        if (member == QLatin1String("EventGroup")) {
            // Known entries get their event even when others in the group are unknown; the unknown
            // ids are returned.
            QList<int> errors;
            for (const DBusMenuEvent& e : qdbus_cast<DBusMenuEvents>(a.value(0))) {
                if (_item._hasMenuItem(e.id))
                    _item._menuEvent(e.id, e.eventId);
                else
                    errors << e.id;
            }
            return m.createReply(QVariant::fromValue(errors));
        }
        // Nothing is built on opening: menuChanged announces changes as they happen, so no update
        // is ever reported as needed here.
        if (member == QLatin1String("AboutToShow")) return m.createReply(false);
        if (member == QLatin1String("AboutToShowGroup")) {
            QList<int> errors;
            for (int id : intList(a.value(0)))
                if (!_item._hasMenuItem(id)) errors << id;
            // The first list, the menus needing an update, is empty for the same reason; the
            // second names the unknown ids.
            return m.createReply(QVariantList{QVariant::fromValue(QList<int>()), QVariant::fromValue(errors)});
        }
        return m.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no method ") + member);
    }

private:
    StatusNotifierItem& _item;
};

// The D-Bus types are registered before any value that uses them can be sent. menuChanged fills
// the tables now, without a signal, so the menu is ready when start() exports it.
StatusNotifierItem::StatusNotifierItem(QMenu* menu, QDBusConnection bus, QObject* parent)
    : QObject(parent), _menu(menu), _bus(std::move(bus)) {
    registerTrayDBusTypes();
    _itemObject = std::make_unique<ItemObject>(*this);
    _menuObject = std::make_unique<MenuObject>(*this);
    menuChanged();
}

// The objects must leave the bus before the members holding them are destroyed, or it would keep
// pointers to freed memory.
StatusNotifierItem::~StatusNotifierItem() {
    if (!_started) return;
    _bus.unregisterObject(QLatin1String(kItemPath));
    _bus.unregisterObject(QLatin1String(kMenuPath));
    _bus.unregisterService(_serviceName);
}

// True means that the item is on the bus, not that a tray shows it; isAvailable tells that. A
// second call changes nothing. The objects are exported before the watcher hears of them, as a
// host may query them at once.
bool StatusNotifierItem::start() {
    if (_started) return true;
    if (!_bus.isConnected()) return false;
    // The well-known name tray hosts expect of an item, unique per item in the process.
    static int counter = 0;
    // The second item started by process 4321 is named org.kde.StatusNotifierItem-4321-2.
    _serviceName =
        QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(QCoreApplication::applicationPid()).arg(++counter);
    if (!_bus.registerVirtualObject(QLatin1String(kItemPath), _itemObject.get()) ||
        !_bus.registerVirtualObject(QLatin1String(kMenuPath), _menuObject.get())) {
        _bus.unregisterObject(QLatin1String(kItemPath));
        return false;
    }
    _bus.registerService(_serviceName);
    _started = true;
    _watcher =
        new QDBusServiceWatcher(QLatin1String(kWatcherService), _bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // An empty new owner means the watcher has gone. Otherwise it has appeared or been replaced,
    // and a new one knows nothing of this item, so it must be registered again.
    connect(_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                if (newOwner.isEmpty())
                    _lost();
                else
                    _register();
            });
    // The signal above reports only later changes, so a watcher that is already running is handled
    // here.
    if (_bus.interface() && _bus.interface()->isServiceRegistered(QLatin1String(kWatcherService))) _register();
    return true;
}

// Once started, a registration still waiting for its answer counts as available, so a slow watcher
// does not look like a missing tray. Before that, the bus is asked whether a watcher exists.
bool StatusNotifierItem::isAvailable() const {
    if (_started) return _available || _pending;
    return _bus.isConnected() && _bus.interface() &&
           _bus.interface()->isServiceRegistered(QLatin1String(kWatcherService)).value();
}

void StatusNotifierItem::_register() {
    // Numbers the attempt so that late answers can be told apart: if attempt 1 is pending when the
    // watcher restarts, _lost makes the number 2 and the new attempt is 3, so the answer to 1 is
    // ignored.
    const int registration = ++_registration;
    _pending = true;
    _report();
    QDBusMessage call =
        QDBusMessage::createMethodCall(QLatin1String(kWatcherService), QStringLiteral("/StatusNotifierWatcher"),
                                       QLatin1String(kWatcherService), QStringLiteral("RegisterStatusNotifierItem"));
    call << _serviceName;
    // Asynchronous: the watcher may be slow, and the client never waits on the tray.
    auto* pending = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, registration](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (registration != _registration) return;
        _pending = false;
        _available = !w->isError();
        _report();
    });
}

void StatusNotifierItem::_lost() {
    // Disowns a pending registration, whose answer could otherwise mark the tray available after
    // its watcher has gone.
    ++_registration;
    _pending = false;
    _available = false;
    _report();
}

// Signals only a real change: a registration that succeeds after pending raises nothing new, while
// one that fails turns true into false.
void StatusNotifierItem::_report() {
    const bool now = isAvailable();
    if (now == _reported) return;
    _reported = now;
    emit availableChanged(now);
}

// Before start() there is no exported object to speak for; the stored values are simply read once
// hosts can ask.
void StatusNotifierItem::_emitItemSignal(const char* name) {
    if (!_started) return;
    _bus.send(QDBusMessage::createSignal(QLatin1String(kItemPath), kItemInterface, QLatin1String(name)));
}

// The value is stored first because the signal carries no data: a host reacts by reading
// IconPixmap again.
void StatusNotifierItem::setIcon(const SniPixmaps& pixmaps) {
    _pixmaps = pixmaps;
    _emitItemSignal("NewIcon");
}

void StatusNotifierItem::setToolTip(const QString& title) {
    if (_toolTip == title) return;
    _toolTip = title;
    _emitItemSignal("NewToolTip");
}

// The icon names stay empty so that hosts draw the pixmaps. ItemIsMenu is false, which asks for
// Activate on a primary click instead of the menu. The empty pixmap lists are still typed, to keep
// the signatures declared in kItemXml.
QVariantMap StatusNotifierItem::_itemProperties() const {
    SniToolTip tip;
    tip.title = _toolTip;
    return {{QStringLiteral("Category"), QStringLiteral("ApplicationStatus")},
            {QStringLiteral("Id"), QStringLiteral("koruvpn")},
            {QStringLiteral("Title"), QStringLiteral("KORUvpn")},
            {QStringLiteral("Status"), QStringLiteral("Active")},
            {QStringLiteral("WindowId"), 0},
            {QStringLiteral("IconName"), QString()},
            {QStringLiteral("IconPixmap"), QVariant::fromValue(_pixmaps)},
            {QStringLiteral("OverlayIconName"), QString()},
            {QStringLiteral("OverlayIconPixmap"), QVariant::fromValue(SniPixmaps())},
            {QStringLiteral("AttentionIconName"), QString()},
            {QStringLiteral("AttentionIconPixmap"), QVariant::fromValue(SniPixmaps())},
            {QStringLiteral("AttentionMovieName"), QString()},
            {QStringLiteral("ToolTip"), QVariant::fromValue(tip)},
            {QStringLiteral("ItemIsMenu"), false},
            {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(QLatin1String(kMenuPath)))}};
}

// Rebuilds both tables, so ids can shift and those a host remembers may name other entries; the
// raised revision tells it to read again. Slot 0 is the root, with no action and parent -1.
// Without a menu only the root remains.
void StatusNotifierItem::menuChanged() {
    _actions.assign(1, nullptr);
    _parents.assign(1, -1);
    if (_menu) _indexMenu(_menu, 0);
    ++_revision;
    // The closing 0 is the parent whose layout changed: the root, hence the whole menu.
    if (_started)
        _bus.send(QDBusMessage::createSignal(QLatin1String(kMenuPath), kMenuInterface, QStringLiteral("LayoutUpdated"))
                  << QVariant::fromValue(_revision) << 0);
}

// Numbers entries depth first: A, B with a submenu holding C, then D get ids 1, 2, 3 and 4, with
// parents 0, 0, 2 and 0. A parent's id is thus smaller than its children's.
void StatusNotifierItem::_indexMenu(QMenu* menu, int parentId) {
    for (QAction* a : menu->actions()) {
        // Taken before the append, so the id equals the index the entry is about to get in both
        // tables.
        const int id = static_cast<int>(_actions.size());
        _actions.emplace_back(a);
        _parents.push_back(parentId);
        if (a->menu()) _indexMenu(a->menu(), id);
    }
}

// The root counts although its slot is null; any other null slot, a negative id or one past the
// end does not. Callers rely on this before they index the table.
bool StatusNotifierItem::_hasMenuItem(int id) const {
    return id == 0 || (id > 0 && id < static_cast<int>(_actions.size()) && _actions[id]);
}

QVariantMap StatusNotifierItem::_menuItemProperties(int id, const QStringList& names) const {
    QVariantMap p;
    if (id == 0) {
        // The root has no action and says only that it has children.
        p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (_hasMenuItem(id)) {
        QAction* a = _actions[id];
        // A separator carries no label or check mark, but its enabled and visible values are still
        // sent below.
        if (a->isSeparator()) {
            p.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            p.insert(QStringLiteral("label"), dbusMenuLabel(a->text()));
            if (a->menu()) p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
            if (a->isCheckable()) {
                // Qt keeps exclusive choices in an action group, so membership decides between a
                // radio button and a check mark.
                p.insert(QStringLiteral("toggle-type"),
                         a->actionGroup() ? QStringLiteral("radio") : QStringLiteral("checkmark"));
                p.insert(QStringLiteral("toggle-state"), a->isChecked() ? 1 : 0);
            }
        }
        p.insert(QStringLiteral("enabled"), a->isEnabled());
        p.insert(QStringLiteral("visible"), a->isVisible());
    }
    // No names means the whole set; names the entry does not have are skipped.
    if (names.isEmpty()) return p;
    QVariantMap chosen;
    for (const QString& n : names)
        if (p.contains(n)) chosen.insert(n, p.value(n));
    return chosen;
}

// Each level lowers the depth by one and 0 stops. For the menu A, B (C), D, depth 1 from the root
// gives A, B and D without C; -1 never reaches 0, so the whole tree is returned.
DBusMenuLayoutItem StatusNotifierItem::_layout(int id, int depth, const QStringList& names) const {
    DBusMenuLayoutItem item;
    item.id = id;
    item.properties = _menuItemProperties(id, names);
    if (depth == 0) return item;
    // Scanning in id order keeps the children in menu order.
    for (int child = 1; child < static_cast<int>(_actions.size()); ++child)
        if (_parents[child] == id && _actions[child]) item.children.append(_layout(child, depth - 1, names));
    return item;
}

// Only a click acts; other events, such as a submenu opening, are ignored. Disabled entries,
// separators and submenu titles are refused here too, since a host may send a click from an
// outdated layout.
void StatusNotifierItem::_menuEvent(int id, const QString& eventId) {
    if (eventId != QLatin1String("clicked") || id <= 0 || !_hasMenuItem(id)) return;
    // Guards the action itself, not its id: by the time the queued call runs, the menu may have
    // been renumbered or the action deleted, which leaves this null.
    QPointer<QAction> a = _actions[id];
    if (!a->isEnabled() || a->isSeparator() || a->menu()) return;
    // After the reply: what the entry does (quitting, say) is not the call's.
    QMetaObject::invokeMethod(
        this,
        [a] {
            if (a) a->trigger();
        },
        Qt::QueuedConnection);
}

// Queued for the same reason as a menu click: the host gets its reply before the receivers of the
// signal run.
void StatusNotifierItem::_activate() {
    QMetaObject::invokeMethod(this, &StatusNotifierItem::activated, Qt::QueuedConnection);
}

// Only passes the request on as a signal; showing a menu is left to whoever is connected.
void StatusNotifierItem::_contextMenu() {
    QMetaObject::invokeMethod(this, &StatusNotifierItem::contextMenuRequested, Qt::QueuedConnection);
}
