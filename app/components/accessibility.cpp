/*
 * Gives custom-painted widgets a role for screen readers and keeps ampersands visible in button
 * texts. The role is stored on the widget as a dynamic property; when Qt asks for an accessible
 * interface, the installed factory reads it back and answers with an interface of that role.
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

class RoleWidgetInterface : public QAccessibleWidget {
public:
    RoleWidgetInterface(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {
        if (role == QAccessible::Button && _hasClick()) addControllingSignal(QStringLiteral("clicked()"));
    }

    QAccessible::State state() const override {
        QAccessible::State st = QAccessibleWidget::state();
        if (role() == QAccessible::ProgressBar) st.busy = true;
        return st;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (role() == QAccessible::Button && _hasClick() && widget()->isEnabled()) names.prepend(pressAction());
        return names;
    }

    void doAction(const QString& name) override {
        if (name == pressAction() && role() == QAccessible::Button && widget()->isEnabled() && _hasClick()) {
            // Called by name because the widget need not be a QAbstractButton; _hasClick() has
            // just found click() in its meta-object.
            QMetaObject::invokeMethod(widget(), "click");
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    bool _hasClick() const { return widget()->metaObject()->indexOfMethod("click()") >= 0; }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(kRoleProperty);
    // A widget without the property was given no role here; null lets Qt try its other factories.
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
}

QString asWritten(const QString& text) {
    QString out = text;
    // "A & B" becomes "A && B", which Qt paints as "A & B".
    out.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return out;
}

void setShownText(QAbstractButton* button, const QString& text) {
    button->setText(asWritten(text));
    // The name takes the undoubled text, since a screen reader would read out both signs.
    button->setAccessibleName(text);
}
