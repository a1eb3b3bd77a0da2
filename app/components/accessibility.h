#pragma once

#include <QAccessible>

class QWidget;

// Custom-painted widgets have no accessible role of their own; this gives them
// one so that screen readers (AT-SPI) and automated checks find them by role
// and visible label. The name is the widget's accessibleName.

// Installs the process-wide interface factory once; components call it from
// their constructors.
void ensureAccessibilityFactory();

// Gives a widget a role. A widget with the Button role that has an invokable
// click() slot also offers the "press" action.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);
