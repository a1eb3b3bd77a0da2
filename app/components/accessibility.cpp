/*
 * Gives custom-painted widgets a role, states and a press action that screen readers can use. The
 * setters keep everything as dynamic properties on the widget; the installed factory builds a
 * RoleWidgetInterface for widgets that carry a role, and that interface reads the other properties
 * afresh on each query. Without a role the checked, expanded and leaf values go unread. A setter
 * stores the new value before it sends the change event, so a reader that asks back gets the new
 * state.
 */
#include "app/components/accessibility.h"

#include <QAbstractButton>

#include <QAccessibleWidget>
#include <QMetaMethod>
#include <QVariant>
#include <QWidget>
#include <mutex>

namespace {
constexpr const char* kRoleProperty = "_koruAccessibleRole";
constexpr const char* kCheckedProperty = "_koruAccessibleChecked";
constexpr const char* kExpandedProperty = "_koruAccessibleExpanded";
constexpr const char* kLeafProperty = "_koruAccessibleLeaf";

// Tells a reader about a state that changed on a widget it may be on.
void sendStateChange(QWidget* widget, QAccessible::State changed) {
    // The bits in changed say which states flipped, not their new values; a reader asks state()
    // for those.
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

class RoleWidgetInterface : public QAccessibleWidget {
public:
    RoleWidgetInterface(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {
        if (_pressable() && _hasClick()) addControllingSignal(QStringLiteral("clicked()"));
    }

    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        if (role() == QAccessible::ProgressBar) st.busy = true;
        // An unset property is an invalid QVariant and adds no checkable state; a stored false
        // makes the widget checkable but unchecked.
        const QVariant checked = widget()->property(kCheckedProperty);
        if (checked.isValid()) {
            st.checkable = true;
            st.checked = checked.toBool();
        }
        const QVariant expanded = widget()->property(kExpandedProperty);
        if (expanded.isValid()) {
            st.expandable = true;
            st.expanded = expanded.toBool();
            st.collapsed = !expanded.toBool();
        }
        return st;
    }

    // A control drawn from several labels is read as one: its name says it all.
    int childCount() const override { return _isLeaf() ? 0 : QAccessibleWidget::childCount(); }
    QAccessibleInterface* child(int index) const override {
        return _isLeaf() ? nullptr : QAccessibleWidget::child(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return _isLeaf() ? -1 : QAccessibleWidget::indexOfChild(child);
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        // Press comes first, and only while the widget is enabled and has click(); doAction()
        // tests the same conditions again, as a reader may act on an older list.
        if (_pressable() && _hasClick() && widget()->isEnabled()) names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& name) override {
        if (name == pressAction() && _pressable() && widget()->isEnabled() && _hasClick()) {
            QMetaObject::invokeMethod(widget(), "click");
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    bool _pressable() const {
        const QAccessible::Role r = role();
        return r == QAccessible::Button || r == QAccessible::RadioButton || r == QAccessible::CheckBox;
    }
    bool _isLeaf() const { return widget()->property(kLeafProperty).toBool(); }
    bool _hasClick() const { return widget()->metaObject()->indexOfMethod("click()") >= 0; }
};

// Null means the object is not handled here, and Qt goes on to look for another interface for it.
QAccessibleInterface* factory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(kRoleProperty);
    if (!role.isValid()) return nullptr;
    return new RoleWidgetInterface(static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}
}  // namespace

void ensureAccessibilityFactory() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(factory); });
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    ensureAccessibilityFactory();
    widget->setProperty(kRoleProperty, static_cast<int>(role));
    // Setting a text may already have made (and cached) the toolkit's own
    // interface; the next query makes ours.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
        made && !dynamic_cast<RoleWidgetInterface*>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

QString asWritten(const QString& text) {
    // Expects raw text: "A & B" becomes "A && B", while text already doubled would be doubled
    // again and show two signs.
    QString out = text;
    out.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return out;
}

void setShownText(QAbstractButton* button, const QString& text) {
    button->setText(asWritten(text));
    button->setAccessibleName(text);
}

void updateAccessibleName(QWidget* widget, const QString& name) {
    // Every call tells a reader the name changed, which it then reads out.
    if (widget->accessibleName() != name) widget->setAccessibleName(name);
}

void setAccessibleChecked(QWidget* widget, bool checked) {
    const QVariant was = widget->property(kCheckedProperty);
    // The first call gets through even with false, since storing a value is what makes the widget
    // checkable.
    if (was.isValid() && was.toBool() == checked) return;
    widget->setProperty(kCheckedProperty, checked);
    QAccessible::State changed;
    changed.checked = true;
    sendStateChange(widget, changed);
}

void setAccessibleExpanded(QWidget* widget, bool expanded) {
    const QVariant was = widget->property(kExpandedProperty);
    if (was.isValid() && was.toBool() == expanded) return;
    widget->setProperty(kExpandedProperty, expanded);
    QAccessible::State changed;
    // The two states are opposites, so both flip on every change that gets this far.
    changed.expanded = true;
    changed.collapsed = true;
    sendStateChange(widget, changed);
}

void setAccessibleLeaf(QWidget* widget) {
    widget->setProperty(kLeafProperty, true);
}

void announce(QWidget* widget) {
    // The name spoken is the one the widget has now, so a new name is set before this call.
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}
