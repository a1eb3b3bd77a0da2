/*
 * Watches the application's events to tell keyboard use from mouse use, draws a ring around the
 * focused control in the first case, and offers helpers to list, cycle and restore Tab stops. A
 * single KeyboardHandler, made by install(), filters events: keys and presses switch the mode, and
 * _update() then places, recolours or hides the ring. The same method runs when the focus moves or
 * the focused widget changes its geometry or state. The helpers work without the handler; they
 * share isTabStop and walk the widget tree depth first, so a parent comes before its children.
 */
#include "app/components/keyboard_focus.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextEdit>
#include <QWidget>
#include <functional>

namespace keyboard {
namespace {

constexpr int kMarkWidth = 2;
constexpr double kMarkRadius = 6;

// Text fields show their focus themselves (a caret, their own border).
bool showsOwnFocus(const QWidget* w) {
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
           qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w);
}

// Visibility is not tested here: collect() skips hidden widgets itself and _update() asks for
// isVisible(). Windows are left out because each has a focus chain of its own.
bool isTabStop(const QWidget* w) {
    return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && !w->isWindow();
}

// The nearest widget with the property wins, starting with the control itself, so a panel can
// override the colour of its screen.
QColor markColour(const QWidget* w) {
    for (const QWidget* p = w; p; p = p->parentWidget()) {
        const QVariant c = p->property(kFocusColourProperty);
        if (c.isValid()) return c.value<QColor>();
    }
    return QColor::fromRgba(kDefaultFocusColour);
}

// The ring, a sibling laid over the focused control so that neither the
// control's own painting nor the layouts change.
class FocusMark : public QWidget {
public:
    explicit FocusMark(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("focusMark"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }
    QColor colour;
    double radius = kMarkRadius;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(colour, kMarkWidth));
        p.setBrush(Qt::NoBrush);
        // Half the pen's width plus half a pixel, 1.5 here, keeps the stroke and its soft edge
        // inside the widget, where they would otherwise be clipped.
        const double inset = kMarkWidth / 2.0 + 0.5;
        p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius, radius);
    }
};

class KeyboardHandler : public QObject {
public:
    KeyboardHandler() {
        connect(qApp, &QApplication::focusChanged, this, [this] { _update(); });
    }

    bool keyboardMode = false;
    QPointer<QWidget> target;
    // A guarded pointer, since the mark is a child of the focused control's parent and is
    // destroyed with it.
    QPointer<FocusMark> mark;

    // Installed on the application, so it sees events on their way to every object of the GUI
    // thread and should stay cheap. It lets them all through, except an Enter that was turned into
    // a Space.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
                return _onKeyPress(watched, static_cast<QKeyEvent*>(event));
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::TouchBegin:
                _setKeyboardMode(false);
                break;
            case QEvent::Polish:
                _polish(watched);
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ParentChange:
            case QEvent::EnabledChange:
                // Placing the mark sends move, resize and show events for the mark itself;
                // comparing with the target keeps those from calling _update() again.
                if (watched == target.data()) _update();
                break;
            default:
                break;
        }
        return false;
    }

    void _update() {
        QWidget* focus = QApplication::focusWidget();
        const bool wanted = keyboardMode && focus && focus->isVisible() && isTabStop(focus) && !showsOwnFocus(focus) &&
                            focus->parentWidget();
        // Remembered even when no ring is wanted, so that a focused control which is later shown
        // or enabled gets its ring through eventFilter.
        target = focus;
        if (!wanted) {
            if (mark) mark->hide();
            return;
        }
        QWidget* parent = focus->parentWidget();
        // The ring must be a sibling of the control to share its coordinates and stacking, so a
        // control with another parent needs a new one.
        if (!mark || mark->parentWidget() != parent) {
            delete mark.data();
            mark = new FocusMark(parent);
        }
        const QVariant box = focus->property(kFocusRectProperty);
        const QRect control = box.isValid() ? box.toRect() : focus->rect();
        const int grow = kMarkWidth;
        // From the control's coordinates to its parent's, then 2 pixels outwards: a 100 × 30
        // button at (10, 20) gets a ring widget of 104 × 34 at (8, 18).
        mark->setGeometry(control.translated(focus->pos()).adjusted(-grow, -grow, grow, grow));
        mark->colour = markColour(focus);
        mark->radius = box.isValid() ? 14 : kMarkRadius;
        mark->show();
        // Siblings made after the mark would otherwise lie over it.
        mark->raise();
        mark->update();
    }

private:
    void _setKeyboardMode(bool on) {
        if (keyboardMode == on) return;
        keyboardMode = on;
        _update();
    }

    bool _onKeyPress(QObject* watched, QKeyEvent* key) {
        const int k = key->key();
        // A modifier alone does not count as keyboard use, since it is also held during mouse
        // clicks.
        if (k != Qt::Key_Shift && k != Qt::Key_Control && k != Qt::Key_Alt && k != Qt::Key_Meta) _setKeyboardMode(true);
        if (k != Qt::Key_Return && k != Qt::Key_Enter) return false;
        // The Enter of the number pad carries KeypadModifier and is accepted; Ctrl+Enter and the
        // like go on to whoever handles them.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        // The filter can see one key press for several objects, such as the window and then the
        // widget; only the delivery to the focused button is answered.
        if (!button || button != QApplication::focusWidget() || !button->isEnabled()) return false;
        // Enter does what Space does for this kind of button: a click, a
        // toggle, a menu opened.
        if (!key->isAutoRepeat()) {
            // The press may run code that deletes the button, such as a menu's action, so the
            // release is sent only if it still exists. Both events pass through this filter again,
            // but as Space they are let through.
            QPointer<QAbstractButton> guarded = button;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
            QCoreApplication::sendEvent(button, &press);
            if (guarded) {
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                QCoreApplication::sendEvent(guarded, &release);
            }
        }
        return true;
    }

    static void _polish(QObject* watched) {
        if (auto* scroll = qobject_cast<QScrollArea*>(watched)) {
            scroll->setFocusPolicy(Qt::NoFocus);
        } else if (auto* tabs = qobject_cast<QTabWidget*>(watched)) {
            // Its tab bar is the stop; the widget around it has no name to say.
            tabs->setFocusPolicy(Qt::NoFocus);
        } else if (auto* text = qobject_cast<QTextEdit*>(watched)) {
            text->setTabChangesFocus(true);
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(watched)) {
            plain->setTabChangesFocus(true);
        }
    }
};

KeyboardHandler* handler = nullptr;

// A hidden widget is skipped with all its children. isHidden() is true only for widgets hidden
// themselves, so the stops of a screen that has not been shown yet are still found.
void collect(const QWidget* parent, QList<QWidget*>& out) {
    for (QObject* child : parent->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w || w->isWindow() || w->isHidden()) continue;
        if (isTabStop(w)) out.append(w);
        collect(w, out);
    }
}

}  // namespace

void install() {
    if (handler) return;
    handler = new KeyboardHandler;
    // The application owns the handler and deletes it at its end.
    handler->setParent(qApp);
    qApp->installEventFilter(handler);
}

bool focusMarkShown() {
    return handler && handler->mark && handler->mark->isVisible();
}

QWidget* focusMarkTarget() {
    return focusMarkShown() ? handler->target.data() : nullptr;
}

QList<QWidget*> tabStops(const QWidget* container) {
    QList<QWidget*> out;
    if (container) collect(container, out);
    return out;
}

bool focusFirstIn(QWidget* container, Qt::FocusReason reason) {
    const QList<QWidget*> stops = tabStops(container);
    if (stops.isEmpty()) return false;
    QWidget* chosen = stops.first();
    for (QWidget* w : stops)
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) {
            chosen = w;
            break;
        }
    chosen->setFocus(reason);
    return true;
}

bool cycleFocus(QWidget* container, bool next) {
    const QList<QWidget*> stops = tabStops(container);
    if (stops.isEmpty()) return false;
    QWidget* focus = QApplication::focusWidget();
    qsizetype at = -1;
    // The focus may sit on a widget inside a stop, such as the editor within a spin box, so
    // ancestors match too. The last match is kept, which is the innermost one because parents are
    // listed first.
    for (qsizetype i = 0; i < stops.size(); ++i)
        if (stops[i] == focus || (focus && stops[i]->isAncestorOf(focus))) at = i;
    const qsizetype n = stops.size();
    // Stepping back adds n - 1 to avoid a negative remainder. With 4 stops, back from 0 gives (0 +
    // 3) % 4 = 3 and forward from 3 gives 4 % 4 = 0. With the focus elsewhere, forward starts at 0
    // and back at 3.
    const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
    stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

int focusIndexIn(const QWidget* container) {
    QWidget* focus = QApplication::focusWidget();
    // isAncestorOf is false for the widget itself, so a focused container also answers -1, as does
    // a focused widget inside it that is no Tab stop.
    if (!focus || !container->isAncestorOf(focus)) return -1;
    return static_cast<int>(tabStops(container).indexOf(focus));
}

void restoreFocusIndex(QWidget* container, int index, Qt::FocusReason reason) {
    if (index < 0) return;
    const QList<QWidget*> stops = tabStops(container);
    if (stops.isEmpty()) {
        container->setFocus(reason);
        return;
    }
    // The new content may have fewer stops: index 5 among 3 falls to the last, 2.
    stops[std::min<qsizetype>(index, stops.size() - 1)]->setFocus(reason);
}

void orderTabStops(QWidget* container) {
    QList<QWidget*> stops;
    // Hidden controls keep their place too, for when they are shown.
    std::function<void(QWidget*)> walk = [&](QWidget* parent) {
        for (QObject* child : parent->children()) {
            auto* w = qobject_cast<QWidget*>(child);
            if (!w || w->isWindow()) continue;
            if (w->focusPolicy() & Qt::TabFocus) stops.append(w);
            walk(w);
        }
    };
    walk(container);
    // Qt links two widgets at a time, so the pairs must go in list order for each link to extend
    // the chain made so far.
    for (qsizetype i = 0; i + 1 < stops.size(); ++i) QWidget::setTabOrder(stops[i], stops[i + 1]);
}

}  // namespace keyboard
