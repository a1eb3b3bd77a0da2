#pragma once

// Keyboard use of every window of the application.
//
// - A focus mark (a ring around the control) is drawn only while the last
//   input was a key: a Tab, a shortcut, or the focus placed after a key
//   press. A press of the mouse puts it away, so the screens look the same as
//   ever when used with the mouse. The focus's reason alone does not tell:
//   the toolkit hands the focus on "by Tab" when a focused control is hidden.
// - Enter and Return press the focused button as Space does.
// - Scroll areas take no Tab stop of their own (the focused control is
//   scrolled into view instead); a multi-line text field passes Tab on.

#include <QColor>
#include <QList>
#include <QRect>

class QWidget;

namespace keyboard {

// A widget whose painted control is smaller than the widget (a shadow
// around it) names the control's rectangle, in its own coordinates, here.
inline constexpr const char* kFocusRectProperty = "_koruFocusRect";
// Set on a screen (or any ancestor): the mark's colour there. The default
// suits the light screens.
inline constexpr const char* kFocusColourProperty = "_koruFocusColour";
inline constexpr QRgb kDefaultFocusColour = 0xFF0288D1;

// Installs the keyboard handling on the application; once per process.
void install();

// Whether the focus mark is on show, and around what.
bool focusMarkShown();
QWidget* focusMarkTarget();

// The widgets Tab stops at inside `container`, in the order of the widget
// tree (which is the order the screens are laid out in).
QList<QWidget*> tabStops(const QWidget* container);
// Focus to the first text field of `container`, else its first Tab stop.
// Answers false when it has none.
bool focusFirstIn(QWidget* container, Qt::FocusReason reason = Qt::OtherFocusReason);
// Tab and Shift+Tab kept inside `container`, from the first stop round to the
// last and back: the focus trap of a modal overlay.
bool cycleFocus(QWidget* container, bool next);
// Makes the focus chain of `container` follow the widget tree: controls made
// after the rest (a rebuilt list) otherwise come last.
void orderTabStops(QWidget* container);

// A screen that makes its content anew keeps the focus at the same place
// among its Tab stops: taken before the old content goes, given back once
// the new one is shown. -1: the focus was not inside.
int focusIndexIn(const QWidget* container);
void restoreFocusIndex(QWidget* container, int index, Qt::FocusReason reason = Qt::OtherFocusReason);

}  // namespace keyboard
