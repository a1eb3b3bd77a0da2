#pragma once

#include <QAccessible>
#include <QString>

class QAbstractButton;
class QWidget;

// Qt reads a single "&" in a button's or a menu entry's text as a mnemonic
// marker: it hides the sign, underlines the next letter and binds Alt+letter.
// Our texts are shown as written ("Disconnect & Exit"): each "&" is doubled.
QString asWritten(const QString& text);

// Sets a button's text so that it shows exactly as written, and gives screen
// readers the same words.
void setShownText(QAbstractButton* button, const QString& text);

// Custom-painted widgets have no accessible role of their own; this gives them
// one so that screen readers (AT-SPI) and automated checks find them by role
// and visible label. The name is the widget's accessibleName.

// Installs the process-wide interface factory once; components call it from
// their constructors.
void ensureAccessibilityFactory();

// Gives a widget a role. A widget with the Button role that has an invokable
// click() slot also offers the "press" action.
void setAccessibleRole(QWidget* widget, QAccessible::Role role);

// A name set only when it differs: a reader reads out every change of the
// name of the control it is on.
void updateAccessibleName(QWidget* widget, const QString& name);

// States of a widget given a role above, told to readers when they change:
// checked (a toggle, the chosen entry of a list), expanded or collapsed.
void setAccessibleChecked(QWidget* widget, bool checked);
void setAccessibleExpanded(QWidget* widget, bool expanded);
// The widget's children (the labels it is drawn from) are left out of the
// accessibility tree; its own name says what they show.
void setAccessibleLeaf(QWidget* widget);

// Asks a reader to speak the widget's name now, wherever the focus is: a
// status that changed by itself.
void announce(QWidget* widget);
