/*
 * Supplies the shared parts of the account pages: painted icons, text fields, buttons, message
 * boxes, a stack of pushed pages, a passing message bar and a filter for failure texts. A page
 * finds its stack through PageNavigator::of(); pushing and popping both end in _showTop(), which
 * decides what is visible and hides what a page covers. Pages and bars are hidden at once but
 * deleted later, because the call can come from inside them. Fields and buttons keep their state
 * in members and redraw from it in one place, _restyle() and _apply().
 */
#include "app/components/auth_common.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <numbers>
#include <utility>

#include "app/components/accessibility.h"
#include "app/components/circular_progress.h"
#include "app/components/keyboard_focus.h"
#include "app/services/web_api_service.h"
#include "app/theme.h"

namespace {

// Style sheets get the plain #rrggbb form, so an alpha value in the colour is dropped: 0x800288D1
// gives "#0288d1", fully opaque.
QString css(QRgb c) {
    return QColor::fromRgba(c).name(QColor::HexRgb);
}

// These are object names only. The lookups in of() and current() go by type, so renaming them does
// not affect how a navigator or a bar is found.
constexpr const char* kMessageBarName = "authMessageBar";
constexpr const char* kNavigatorName = "pageNavigator";

// Draws one outline icon in a square of side s, with every coordinate a fraction of s so that one
// drawing serves each size. The caller sets up antialiasing. The stroke is a twelfth of the side
// but at least 1.5: side 24 gives 2, side 12 would give 1 and is held at 1.5.
void paintIcon(QPainter& p, AuthIcon kind, const QColor& c, double s) {
    QPen pen(c, std::max(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const double m = s * 0.15;  // margin
    // The square inside the margin: for s = 20 the margin is 3 and the box runs from 3 to 17 both
    // ways.
    const QRectF box(m, m, s - 2 * m, s - 2 * m);
    switch (kind) {
        case AuthIcon::email: {
            const QRectF r(m, s * 0.25, s - 2 * m, s * 0.5);
            p.drawRoundedRect(r, s * 0.06, s * 0.06);
            QPainterPath flap;
            flap.moveTo(r.topLeft());
            flap.lineTo(r.center().x(), r.center().y() + s * 0.02);
            flap.lineTo(r.topRight());
            p.drawPath(flap);
            break;
        }
        case AuthIcon::lock: {
            const QRectF body(s * 0.22, s * 0.45, s * 0.56, s * 0.4);
            p.drawRoundedRect(body, s * 0.06, s * 0.06);
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
            // this is the upper half of the ellipse. Its ends lie at 0.4 s, the ellipse's middle
            // height, and the two short lines carry them down to the body at 0.45 s.
            p.drawArc(QRectF(s * 0.32, s * 0.15, s * 0.36, s * 0.5), 0, 180 * 16);
            p.drawLine(QPointF(s * 0.32, s * 0.4), QPointF(s * 0.32, s * 0.45));
            p.drawLine(QPointF(s * 0.68, s * 0.4), QPointF(s * 0.68, s * 0.45));
            break;
        }
        case AuthIcon::eye:
        case AuthIcon::eyeOff: {
            QPainterPath eye;
            eye.moveTo(m, s / 2);
            eye.quadTo(s / 2, s * 0.12, s - m, s / 2);
            eye.quadTo(s / 2, s * 0.88, m, s / 2);
            p.drawPath(eye);
            p.drawEllipse(QPointF(s / 2, s / 2), s * 0.12, s * 0.12);
            // The crossed-out eye is the same drawing plus one diagonal, so both cases share the
            // code above.
            if (kind == AuthIcon::eyeOff) p.drawLine(QPointF(m, s - m), QPointF(s - m, m));
            break;
        }
        case AuthIcon::close:
            p.drawLine(box.topLeft() + QPointF(s * 0.08, s * 0.08), box.bottomRight() - QPointF(s * 0.08, s * 0.08));
            p.drawLine(box.topRight() + QPointF(-s * 0.08, s * 0.08), box.bottomLeft() + QPointF(s * 0.08, -s * 0.08));
            break;
        case AuthIcon::error:
            p.drawEllipse(box);
            p.drawLine(QPointF(s / 2, s * 0.3), QPointF(s / 2, s * 0.55));
            p.drawPoint(QPointF(s / 2, s * 0.68));
            break;
        case AuthIcon::back: {
            QPainterPath a;
            a.moveTo(s * 0.45, s * 0.22);
            a.lineTo(s * 0.2, s / 2);
            a.lineTo(s * 0.45, s * 0.78);
            p.drawPath(a);
            p.drawLine(QPointF(s * 0.2, s / 2), QPointF(s * 0.82, s / 2));
            break;
        }
        case AuthIcon::warning: {
            QPainterPath t;
            t.moveTo(s / 2, m);
            t.lineTo(s - m, s - m);
            t.lineTo(m, s - m);
            t.closeSubpath();
            p.drawPath(t);
            p.drawLine(QPointF(s / 2, s * 0.4), QPointF(s / 2, s * 0.62));
            p.drawPoint(QPointF(s / 2, s * 0.74));
            break;
        }
        case AuthIcon::exit: {
            // The door's frame open on the right, the arrow leaving through it.
            QPainterPath door;
            door.moveTo(s * 0.55, s * 0.2);
            door.lineTo(s * 0.2, s * 0.2);
            door.lineTo(s * 0.2, s * 0.8);
            door.lineTo(s * 0.55, s * 0.8);
            p.drawPath(door);
            p.drawLine(QPointF(s * 0.4, s / 2), QPointF(s * 0.85, s / 2));
            QPainterPath head;
            head.moveTo(s * 0.7, s * 0.35);
            head.lineTo(s * 0.85, s / 2);
            head.lineTo(s * 0.7, s * 0.65);
            p.drawPath(head);
            break;
        }
        case AuthIcon::copy:
            p.drawRoundedRect(QRectF(s * 0.35, s * 0.3, s * 0.45, s * 0.55), s * 0.06, s * 0.06);
            p.drawPolyline(QPolygonF{QPointF(s * 0.25, s * 0.7), QPointF(s * 0.2, s * 0.7), QPointF(s * 0.2, s * 0.15),
                                     QPointF(s * 0.6, s * 0.15), QPointF(s * 0.6, s * 0.22)});
            break;
        case AuthIcon::clearAll:
            p.drawLine(QPointF(s * 0.2, s * 0.3), QPointF(s * 0.65, s * 0.3));
            p.drawLine(QPointF(s * 0.27, s / 2), QPointF(s * 0.72, s / 2));
            p.drawLine(QPointF(s * 0.34, s * 0.7), QPointF(s * 0.8, s * 0.7));
            break;
        case AuthIcon::title:
            p.drawLine(QPointF(s * 0.25, s * 0.22), QPointF(s * 0.75, s * 0.22));
            p.drawLine(QPointF(s / 2, s * 0.22), QPointF(s / 2, s * 0.66));
            p.drawLine(QPointF(s * 0.2, s * 0.82), QPointF(s * 0.8, s * 0.82));
            break;
        case AuthIcon::openInNew:
            p.drawPolyline(QPolygonF{QPointF(s * 0.45, s * 0.2), QPointF(s * 0.2, s * 0.2), QPointF(s * 0.2, s * 0.8),
                                     QPointF(s * 0.8, s * 0.8), QPointF(s * 0.8, s * 0.55)});
            p.drawLine(QPointF(s * 0.45, s * 0.55), QPointF(s * 0.8, s * 0.2));
            p.drawPolyline(
                QPolygonF{QPointF(s * 0.58, s * 0.2), QPointF(s * 0.8, s * 0.2), QPointF(s * 0.8, s * 0.42)});
            break;
        case AuthIcon::send: {
            QPainterPath plane;
            plane.moveTo(s * 0.15, s * 0.2);
            plane.lineTo(s * 0.85, s / 2);
            plane.lineTo(s * 0.15, s * 0.8);
            plane.lineTo(s * 0.28, s / 2);
            plane.closeSubpath();
            p.drawPath(plane);
            p.drawLine(QPointF(s * 0.28, s / 2), QPointF(s * 0.55, s / 2));
            break;
        }
        case AuthIcon::refresh: {
            // Most of a circle, open at the upper right, ending in an
            // arrowhead along its turn.
            const double r = s * 0.3, cx = s / 2, cy = s / 2;
            // The arc starts at 75° and turns 300° anticlockwise to 375°, which is 15°. The gap is
            // the 60° between 15° and 75°.
            const double startDeg = 75, spanDeg = 300;
            p.drawArc(QRectF(cx - r, cy - r, 2 * r, 2 * r), int(startDeg * 16), int(spanDeg * 16));
            const double end = (startDeg + spanDeg) * std::numbers::pi / 180;
            // The sine is subtracted because y grows downwards on the screen. For s = 20 the
            // radius is 6 and the tip lies near (15.8, 8.4).
            const QPointF tip(cx + r * std::cos(end), cy - r * std::sin(end));
            // The way the arc runs at its end, on the screen (y downwards).
            const QPointF along(-std::sin(end), -std::cos(end));
            const double head = s * 0.18;
            // Each stroke of the arrowhead starts at the tip and runs backwards: the arc's
            // direction is turned by 0.6 radians, about 34°, to one side or the other and then
            // negated.
            for (const double turn : {0.6, -0.6}) {
                const QPointF back(-(along.x() * std::cos(turn) - along.y() * std::sin(turn)),
                                   -(along.x() * std::sin(turn) + along.y() * std::cos(turn)));
                p.drawLine(tip, tip + back * head);
            }
            break;
        }
        case AuthIcon::checkCircle:
            p.drawEllipse(box);
            // The circle is drawn already; the tick inside it is the plain check icon's.
            [[fallthrough]];
        case AuthIcon::check: {
            QPainterPath k;
            k.moveTo(s * 0.3, s * 0.52);
            k.lineTo(s * 0.44, s * 0.66);
            k.lineTo(s * 0.7, s * 0.36);
            p.drawPath(k);
            break;
        }
    }
}

}  // namespace

// Makes the icon at two densities, so that a high-density screen does not have to enlarge the
// small picture. Size 20 gives pixmaps of 20 × 20 and 40 × 40 device pixels, both 20 × 20 in
// logical units.
QIcon authIcon(AuthIcon kind, QColor colour, int size) {
    QIcon icon;
    for (double dpr : {1.0, 2.0}) {
        QPixmap pm(QSize(size, size) * dpr);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        // The painter works in logical units once the pixmap has its pixel ratio, so the same size
        // is passed for both densities. Multiplying it by dpr here would draw the second icon
        // twice too large.
        paintIcon(p, kind, colour, size);
        // Painting has to end before the pixmap is handed to the icon, which shares its data.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

// ---- Text fields -----------------------------------------------------------------------

InputDecoration kInputDecoration(const QString& hintText, const QString& labelText, std::optional<AuthIcon> prefixIcon,
                                 QWidget* suffixIcon) {
    return InputDecoration{hintText, labelText, prefixIcon, suffixIcon};
}

// Stacks the label, the edit row and the error line. The suffix widget is taken over as a child,
// so the field owns it from here on. The label and the edit carry the same accessible name, and
// the hint becomes the description, since a placeholder disappears once something is typed.
AuthTextField::AuthTextField(const InputDecoration& d, QWidget* parent, Look look)
    : QWidget(parent), _look(look), _labelText(d.labelText) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    _label = new QLabel(d.labelText, this);
    _label->setAccessibleName(d.labelText);
    _edit = new QLineEdit(this);
    _edit->setPlaceholderText(d.hintText);
    _edit->setAccessibleName(d.labelText);
    _edit->setAccessibleDescription(d.hintText);
    _edit->setMinimumHeight(look == Look::light ? 48 : 52);
    // The edit's focus and size changes are seen in eventFilter(), which restyles the field and
    // moves the password toggle without a subclass of QLineEdit.
    _edit->installEventFilter(this);
    _label->setBuddy(_edit);
    if (d.prefixIcon) {
        const QColor iconColour = look == Look::light ? QColor::fromRgba(kAuthIcon) : QColor(0xB0, 0xB8, 0xC8);
        QAction* icon = _edit->addAction(authIcon(*d.prefixIcon, iconColour, 20), QLineEdit::LeadingPosition);
        // The field draws its icon with a button of its own, which a reader
        // would meet as a nameless button: it is a picture of what the field
        // holds, and takes no focus.
        for (QToolButton* b : _edit->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly))
            if (b->defaultAction() == icon) {
                b->setFocusPolicy(Qt::NoFocus);
                // The role comes before the name: setAccessibleRole() throws away an interface of
                // Qt's own that may already be cached for this button.
                setAccessibleRole(b, QAccessible::Graphic);
                b->setAccessibleName(d.labelText);
            }
    }
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(_edit, 1);
    if (d.suffixIcon) {
        d.suffixIcon->setParent(this);
        row->addWidget(d.suffixIcon);
    }
    _errorLabel = new QLabel(this);
    _errorLabel->setWordWrap(true);
    // Hidden, the line takes no room in the column, so a field without an error has no gap below
    // it.
    _errorLabel->hide();
    column->addWidget(_label);
    column->addLayout(row);
    column->addWidget(_errorLabel);
    connect(_edit, &QLineEdit::returnPressed, this, &AuthTextField::submitted);
    // Comes last because it styles the label, the edit and the error line, which all have to exist
    // by now.
    _restyle();
}

// Hides what is typed and, if asked, adds the button that shows it. A second call sets the
// password mode again but never adds a second toggle; with withToggle false the field simply stays
// hidden.
void AuthTextField::makePasswordField(bool withToggle) {
    _edit->setEchoMode(QLineEdit::Password);
    // Neither copying out nor dragging the secret elsewhere.
    _edit->setContextMenuPolicy(Qt::NoContextMenu);
    _edit->setDragEnabled(false);
    if (!withToggle || _toggle) return;
    _toggle = new QToolButton(_edit);
    _toggle->setObjectName(QStringLiteral("obscureToggle"));
    _toggle->setCursor(Qt::PointingHandCursor);
    _toggle->setAutoRaise(true);
    // The toggle can be reached with Tab, but a click on it leaves the focus, and with it the
    // cursor, in the field.
    _toggle->setFocusPolicy(Qt::TabFocus);
    // The style's own raised panel under the pointer is drawn from the dark
    // application palette: a dark square inside a light field.
    _toggle->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; background: transparent; }"
                                          "QToolButton:hover { background: %1; }"
                                          "QToolButton:pressed { background: %2; }")
                               .arg(_look == Look::light ? QStringLiteral("rgba(96, 112, 138, 28)")
                                                         : QStringLiteral("rgba(255, 255, 255, 24)"),
                                    _look == Look::light ? QStringLiteral("rgba(96, 112, 138, 48)")
                                                         : QStringLiteral("rgba(255, 255, 255, 40)")));
    // The icon and the name tell what a click will do, not the present state: while the text is
    // hidden they are the open eye and "Show password". Both are derived from the echo mode, so
    // this has to run after each change of it.
    auto refresh = [this] {
        const bool hidden = isObscured();
        _toggle->setIcon(authIcon(hidden ? AuthIcon::eye : AuthIcon::eyeOff, QColor::fromRgba(kAuthIcon), 20));
        _toggle->setAccessibleName(hidden ? tr("Show password") : tr("Hide password"));
    };
    connect(_toggle, &QToolButton::clicked, this, [this, refresh] {
        _edit->setEchoMode(isObscured() ? QLineEdit::Normal : QLineEdit::Password);
        refresh();
    });
    refresh();
    // The toggle sits inside the field's box at its right.
    _toggle->setParent(_edit);
    // The height follows the look: a light field of 48 gives a toggle of 40, a dark one of 52
    // gives 44. The edit's minimum height must therefore be set before this method runs.
    _toggle->setFixedSize(40, std::max(24, _edit->minimumHeight() - 8));
    // Keeps typed text from running under the toggle; the right margin equals the toggle's width.
    _edit->setTextMargins(0, 0, 40, 0);
    _placeToggle();
}

void AuthTextField::_placeToggle() {
    // Puts the toggle 4 pixels from the right edge and centred in height. In an edit 300 wide and
    // 48 high, the 40 × 40 toggle goes to (256, 4). The button is in no layout, so this has to be
    // repeated whenever the edit changes size.
    if (_toggle) _toggle->move(_edit->width() - _toggle->width() - 4, (_edit->height() - _toggle->height()) / 2);
}

// An empty text clears the error and folds its line away. The same text again returns early, which
// spares a restyle when a form checks its fields repeatedly.
void AuthTextField::setErrorText(const QString& error) {
    if (error == _error) return;
    _error = error;
    _errorLabel->setText(error);
    _errorLabel->setAccessibleName(error);
    _errorLabel->setVisible(!error.isEmpty());
    _restyle();
}

bool AuthTextField::eventFilter(QObject* watched, QEvent* event) {
    // Qt has already moved the focus when these events arrive, so hasFocus() in _restyle() gives
    // the new answer. The event is only observed and still reaches the edit.
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) _restyle();
    if (watched == _edit && event->type() == QEvent::Resize) _placeToggle();
    return QWidget::eventFilter(watched, event);
}

void AuthTextField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The focus border depends on isEnabled(), so enabling or disabling the field, directly or
    // through a parent, has to rebuild the styles.
    if (event->type() == QEvent::EnabledChange) _restyle();
}

// Rebuilds all three style sheets from the present focus, error and look, so callers need not know
// what the field looked like before. For the border and the label an error wins over focus: a
// focused field with an error stays in the error colour.
void AuthTextField::_restyle() {
    const bool focused = _edit->hasFocus();
    const bool error = hasError();
    const bool light = _look == Look::light;
    const QString idleBorder = light ? css(kAuthFieldBorder) : QStringLiteral("#2C3A5A");
    const QString fill = light ? css(kAuthFieldFill) : QStringLiteral("#1F2B4A");
    const QString textColour = light ? css(kAuthText) : QStringLiteral("#FFFFFF");
    const QString accent = light ? css(kAuthAccent) : QStringLiteral("#4FC3F7");
    const QString errorColour = css(kAuthError);
    QString border = QStringLiteral("1px solid ") + idleBorder;
    if (error)
        border = QStringLiteral("1.5px solid ") + errorColour;
    else if (focused && isEnabled())
        border = QStringLiteral("1.5px solid ") + accent;
    // The disabled rule is more specific than the plain one, so a disabled field shows the idle
    // border even while it has an error.
    _edit->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: %3; border-radius: %4px;"
                       " padding: 0 12px; font-size: 14px; }"
                       "QLineEdit:disabled { color: %5; border: 1px solid %6; }")
            .arg(fill, textColour, border, QString::number(kAuthRadius), css(kAuthDisabledText), idleBorder));
    QString labelColour = light ? css(kAuthHint) : QStringLiteral("#B0B8C8");
    if (error)
        labelColour = errorColour;
    else if (focused)
        labelColour = accent;
    _label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(labelColour));
    _errorLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(errorColour));
}

// ---- Buttons ------------------------------------------------------------------------------

const QString kPrimaryButtonStyle = QStringLiteral(
    "QPushButton { background: #0288D1; color: #FFFFFF; border: none; border-radius: 10px;"
    " padding: 14px 16px; font-size: 15px; font-weight: 600; }"
    "QPushButton:hover { background: #0A7DBF; }"
    "QPushButton:pressed { background: #01579B; }"
    "QPushButton:disabled { background: #DCE1EA; color: #98A2B8; }");

// The minimum height counts without the outline: 44 + 2 × 2 = 48.
const QString kOutlineButtonStyle = QStringLiteral(
    "QPushButton { background: transparent; color: #0288D1; border: 1.5px solid #0288D1; border-radius: 10px;"
    " padding: 0 14px; min-height: 44px; font-size: 14px; font-weight: 600; }"
    "QPushButton:hover { background: rgba(2, 136, 209, 20); }"
    "QPushButton:disabled { color: #98A2B8; border-color: #DCE1EA; }");

const QString kTextButtonStyle = QStringLiteral(
    "QPushButton { background: transparent; color: #0288D1; border: none; padding: 4px 8px;"
    " font-size: 13px; font-weight: 500; }"
    "QPushButton:hover { text-decoration: underline; }"
    "QPushButton:disabled { color: #98A2B8; }");

// The style is one of the sheets above or the caller's own. The button belongs to parent, or to
// the caller when parent is null.
QPushButton* buildStyledButton(const QString& label, const QString& style, QWidget* parent) {
    auto* b = new QPushButton(label, parent);
    b->setStyleSheet(style);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(label);
    return b;
}

namespace {

// The sign-in screen's main button on the dark background.
const QString kDarkPrimaryButtonStyle =
    QStringLiteral(
        "QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
        " padding: 14px 16px; font-size: 15px; font-weight: 600; }"
        "QPushButton:hover { background: #81D4FA; }"
        "QPushButton:pressed { background: #29B6F6; }"
        "QPushButton:disabled { background: %3; color: #90A4AE; }")
        .arg(css(theme::kAccent), css(theme::kOnPrimary), css(theme::kPrimaryContainer));

}  // namespace

// A button that swaps its label for a spinner while work is running. The label is kept in _label
// because the visible text is emptied meanwhile, and the fixed height keeps the button from
// changing size when that happens.
LoadingButton::LoadingButton(async::Scheduler& scheduler, const QString& label, QWidget* parent, Look look)
    : QPushButton(label, parent), _label(label) {
    const bool dark = look == Look::dark;
    setStyleSheet(dark ? kDarkPrimaryButtonStyle : kPrimaryButtonStyle);
    setFixedHeight(48);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    // A white spinner would vanish into the light disabled grey: it takes the
    // icons' grey there, and the accent on the dark disabled blue.
    const QColor spinner = QColor::fromRgba(dark ? theme::kAccent : kAuthIcon);
    _spinner = new CircularProgress(scheduler, 22, 2.0, spinner, this);
    _spinner->hide();
}

void LoadingButton::setBusy(bool busy) {
    // Repeated reports of the same state do no work, so callers may pass on every notification
    // they get.
    if (busy == _busy) return;
    _busy = busy;
    _apply();
}

// Kept apart from the busy flag: a form may allow or forbid the action while work is running, and
// the button takes that setting when the work ends.
void LoadingButton::setActionEnabled(bool enabled) {
    _actionEnabled = enabled;
    _apply();
}

void LoadingButton::_apply() {
    // Both conditions have to hold. With the action allowed, turning busy on disables the button
    // and turning it off enables it again; with the action forbidden it stays disabled either way.
    setEnabled(_actionEnabled && !_busy);
    setText(_busy ? QString() : _label);
    _spinner->setVisible(_busy);
    // Screen readers keep the label; the busy state is told by the spinner.
    setAccessibleName(_label);
    setAccessibleDescription(_busy ? tr("Loading") : QString());
}

void LoadingButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    // The spinner is in no layout, so it is centred by hand on each resize. A button 376 wide with
    // a spinner 22 wide puts its left edge at 177.
    _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

// Wires a LoadingButton to its action. An empty action is allowed and leaves the clicks
// unconnected. With b as the connection's context, the stored action goes when the button does.
LoadingButton* buildLoadingButton(async::Scheduler& scheduler, bool busy, std::function<void()> action,
                                  const QString& label, QWidget* parent, LoadingButton::Look look) {
    auto* b = new LoadingButton(scheduler, label, parent, look);
    if (action)
        QObject::connect(b, &QPushButton::clicked, b, [b, action = std::move(action)] {
            // A click that arrives while the button is busy is dropped, so one piece of work
            // cannot start the same action again.
            if (!b->isBusy()) action();
        });
    b->setBusy(busy);
    return b;
}

// ---- Message box ------------------------------------------------------------------------------

MessageBox::MessageBox(const QString& message, QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    auto* icon = new QLabel(this);
    icon->setPixmap(authIcon(AuthIcon::error, QColor::fromRgba(kAuthError), 20).pixmap(20, 20));
    icon->setFixedSize(20, 20);
    _text = new QLabel(this);
    _text->setWordWrap(true);
    // Messages can hold text from elsewhere; as plain text, tags in it are shown as characters and
    // not interpreted.
    _text->setTextFormat(Qt::PlainText);
    _text->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; line-height: 140%;").arg(css(kAuthError)));
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(_text, 1, Qt::AlignTop);
    setAccessibleRole(this, QAccessible::AlertMessage);
    setMessage(message);
}

// The words go to the label and to the box itself, because a reader meets the box as one alert and
// speaks the box's own name.
void MessageBox::setMessage(const QString& message) {
    _text->setText(message);
    _text->setAccessibleName(message);
    setAccessibleName(message);
}

QString MessageBox::message() const {
    return _text->text();
}

void MessageBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgba(kMessageBoxBorder), 1));
    p.setBrush(QColor::fromRgba(kMessageBoxBackground));
    // The half-pixel inset centres the 1-pixel outline on whole pixels; without it the outer half
    // of the line would fall outside the widget and be cut off.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kAuthRadius, kAuthRadius);
}

MessageBox* buildMessageBox(const QString& message, QWidget* parent) {
    return new MessageBox(message, parent);
}

// ---- Pushed pages ---------------------------------------------------------------------------------

PageNavigator::PageNavigator(QWidget* host) : QWidget(host), _host(host) {
    setObjectName(QString::fromLatin1(kNavigatorName));
    setAttribute(Qt::WA_NoSystemBackground);
    host->installEventFilter(this);
    // Active while a page covers the window (a hidden navigator takes no keys).
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { pop(); });
    _layout();
    hide();
}

// Gives the navigator that serves a widget, and makes one on the window if there is none yet, so
// the result is null only for a null widget. The search through parents comes first: a page in its
// own window would otherwise get a second navigator there and could not be popped from the first.
PageNavigator* PageNavigator::of(QWidget* widget) {
    if (!widget) return nullptr;
    // A page on a navigator belongs to that navigator, a page in a window of
    // its own included (the navigator is its parent).
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* nav = qobject_cast<PageNavigator*>(w)) return nav;
    QWidget* window = widget->window();
    for (QObject* child : window->children())
        if (auto* nav = qobject_cast<PageNavigator*>(child)) return nav;
    return new PageNavigator(window);
}

// Puts a page on top, inside the host's window, and takes it over as a child. The page below is
// hidden, not removed, so it comes back with its state when this one is popped.
void PageNavigator::push(QWidget* page) {
    // Read first, because taking over the page and hiding the one below can move the focus. pop()
    // gives the focus back to this widget.
    _openers.insert(page, QApplication::focusWidget());
    page->setParent(this);
    // Has to come before the append, after which top() would return the new page. A page in its
    // own window stays visible underneath.
    if (QWidget* below = top(); below && !below->isWindow()) below->hide();
    _pages.append(page);
    page->setGeometry(rect());
    _layout();
    // Changing its parent has hidden the page, so it is shown here, and the focus moves only
    // afterwards: a hidden widget cannot hold it.
    _showTop();
    _focusInto(page);
    emit pagesChanged();
}

void PageNavigator::_focusInto(QWidget* page) {
    // A page that placed the focus itself while being shown keeps its choice.
    if (page->isAncestorOf(QApplication::focusWidget())) return;
    if (!keyboard::focusFirstIn(page)) page->setFocus();
}

// Back on what lies below, the focus returns to the control that opened the
// page; the screen below places it itself when that control is gone.
void PageNavigator::_restoreFocus(const QPointer<QWidget>& opener) {
    // After _showTop() the opener is visible again if its screen is; one that was deleted, hidden
    // or disabled meanwhile is passed over for the page now on top.
    if (opener && opener->isVisible() && opener->isEnabled()) {
        opener->setFocus(Qt::OtherFocusReason);
        return;
    }
    if (QWidget* t = top(); t && !t->isAncestorOf(QApplication::focusWidget())) _focusInto(t);
}

// Pushes a page as a window of its own on the same stack, so pop(), popPage() and the focus rules
// treat it like the others.
void PageNavigator::pushWindow(QWidget* page) {
    // The navigator as parent keeps the page findable from inside it and makes
    // the host's window its transient parent; what lies below stays shown.
    page->setParent(this, Qt::Window);
    // Set before the window is first shown, since Qt ignores a change of modality on a visible
    // window. It blocks input to the host's window while the page is open.
    page->setWindowModality(Qt::WindowModal);
    if (QWidget* host = _host ? _host->window() : nullptr)
        page->setGeometry(QRect(host->geometry().topLeft(), host->size()));
    // Lets eventFilter() catch the window's close request; pages inside the host's window need no
    // such filter.
    page->installEventFilter(this);
    // The navigator's own Escape shortcut belongs to the host's window and does not work in this
    // one, so the page gets its own, which is deleted with it.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), page);
    escape->setContext(Qt::WindowShortcut);
    QPointer<QWidget> guarded = page;
    connect(escape, &QShortcut::activated, this, [this, guarded] { popPage(guarded); });
    _openers.insert(page, QApplication::focusWidget());
    _pages.append(page);
    _showTop();
    page->activateWindow();
    _focusInto(page);
    emit pagesChanged();
}

// Swaps the top page for another without showing what lies below in between. On an empty stack it
// is a plain push.
void PageNavigator::pushReplacement(QWidget* page) {
    QWidget* old = top();
    if (!old) return push(page);
    _pages.removeLast();
    const QPointer<QWidget> opener = _openers.take(old);
    _dropPage(old);
    push(page);
    // Replaces the opener push() has just recorded with the old page's. If a button opened A and A
    // was replaced by B, leaving B returns the focus to that button and not to something in the
    // deleted A.
    _openers.insert(page, opener);
}

// Removes the top page and shows what was below. Returns false, with no signal sent, when no page
// is left to remove.
bool PageNavigator::pop() {
    // Pages deleted elsewhere leave the stack too.
    while (!_pages.isEmpty() && !_pages.last()) _pages.removeLast();
    if (_pages.isEmpty()) return false;
    QWidget* page = _pages.takeLast();
    const QPointer<QWidget> opener = _openers.take(page);
    // Asked before the page is dropped, because hiding it moves the focus away.
    const bool hadFocus = page->isAncestorOf(QApplication::focusWidget()) || page == QApplication::focusWidget();
    _dropPage(page);
    _showTop();
    // The focus is moved only if the page held it or nobody has it now; focus the user has put
    // elsewhere stays. It follows _showTop(), as the opener may have been hidden under the page.
    if (hadFocus || !QApplication::focusWidget()) _restoreFocus(opener);
    emit pagesChanged();
    return true;
}

// Closes a page together with all pages above it; a page not on the stack changes nothing. With A,
// B and C pushed in that order, popPage(B) has index 1, pops C and then B, and leaves A.
void PageNavigator::popPage(QWidget* page) {
    int index = -1;
    for (int i = 0; i < _pages.size(); ++i)
        if (_pages[i] == page) index = i;
    if (index < 0) return;
    while (_pages.size() > index) pop();
}

// The stack holds guarded pointers, so a page deleted elsewhere reads as null and is skipped;
// pages() does the same.
QWidget* PageNavigator::top() const {
    for (int i = _pages.size() - 1; i >= 0; --i)
        if (_pages[i]) return _pages[i];
    return nullptr;
}

QList<QWidget*> PageNavigator::pages() const {
    QList<QWidget*> out;
    for (const auto& p : _pages)
        if (p) out.append(p);
    return out;
}

// Brings the screen in line with the stack after a change. The topmost inline page and a window
// page above it can both be visible: with A inline and W in a window, A covers the host and W is
// raised over it. With W alone the navigator hides and the host's content stays in view.
void PageNavigator::_showTop() {
    // The top page covering the host's window, or none: then the navigator
    // gives the window back to what lies under it.
    QWidget* inlineTop = nullptr;
    for (int i = _pages.size() - 1; i >= 0 && !inlineTop; --i)
        if (_pages[i] && !_pages[i]->isWindow()) inlineTop = _pages[i];
    if (inlineTop) {
        show();
        raise();
        inlineTop->show();
        inlineTop->raise();
    } else {
        hide();
    }
    // Called in both cases, since the last inline page leaving is what brings the host's own
    // widgets back.
    _coverHost(inlineTop != nullptr);
    if (QWidget* t = top(); t && t->isWindow()) {
        t->show();
        t->raise();
    }
}

// What a page covers is hidden, not only drawn over: Tab and a screen reader
// would reach it otherwise. The message bar stays above every page.
void PageNavigator::_coverHost(bool covered) {
    if (!_host) return;
    if (!covered) {
        // The list is emptied before the widgets are shown, so anything their showing sets off
        // finds a clean start. It also makes a second uncovering harmless.
        const QList<QPointer<QWidget>> shown = std::exchange(_covered, {});
        for (const QPointer<QWidget>& w : shown)
            if (w) w->show();
        return;
    }
    for (QObject* child : _host->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // Widgets that are hidden already are left out, so uncovering does not reveal something
        // its owner had hidden. It also keeps a widget from being listed twice when pages are
        // pushed over each other.
        if (!w || w == this || w->isWindow() || w->isHidden() || qobject_cast<MessageBar*>(w)) continue;
        w->hide();
        _covered.append(w);
    }
}

// Takes a page off the screen now and leaves its deletion to the event loop. The callers have
// already removed it from the stack. The filter goes first, so a late close request is no longer
// answered with popPage().
void PageNavigator::_dropPage(QWidget* page) {
    if (!page) return;
    page->removeEventFilter(this);
    page->hide();
    // The page may be on the call stack (its own back button popped it).
    page->deleteLater();
}

bool PageNavigator::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _host && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) _layout();
    // The window manager's close button of a page in its own window is its back arrow.
    if (event->type() == QEvent::Close && watched != _host) {
        if (auto* page = qobject_cast<QWidget*>(watched); page && page->isWindow() && pages().contains(page)) {
            // Ignoring the event and returning true keeps Qt from closing the window itself;
            // popPage() then hides and deletes it, so the stack, the focus and the signal stay in
            // step.
            event->ignore();
            popPage(page);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Fits the navigator to the host and the inline pages to the navigator. Pages in their own window
// keep the place and size they have.
void PageNavigator::_layout() {
    if (!_host) return;
    setGeometry(_host->rect());
    for (const auto& p : _pages)
        if (p && !p->isWindow()) p->setGeometry(rect());
}

// Builds the bar at the top of a page: a back arrow, a centred title and optional actions, which
// the bar takes over as children. context is the page the arrow closes.
QWidget* buildAuthAppBar(QWidget* context, const QString& title, const QList<QWidget*>& actions, QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("authAppBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    // The selector names the bar alone, so the background does not spread to the buttons and the
    // title.
    bar->setStyleSheet(QStringLiteral("#authAppBar { background: %1; }").arg(css(kAuthBarBackground)));
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(0);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("backButton"));
    back->setIcon(authIcon(AuthIcon::back, QColor::fromRgba(kAuthText), 24));
    back->setIconSize(QSize(24, 24));
    back->setFixedSize(48, 48);
    back->setAutoRaise(true);
    back->setCursor(Qt::PointingHandCursor);
    back->setAccessibleName(QObject::tr("Back"));
    // Guarded, because the bar may outlive the page it was given. popPage() with that page closes
    // whatever was pushed above it too, and does nothing if the page is not on a stack.
    QPointer<QWidget> page = context;
    QObject::connect(back, &QToolButton::clicked, bar, [page] {
        if (!page) return;
        if (PageNavigator* nav = PageNavigator::of(page)) nav->popPage(page);
    });
    auto* label = new QLabel(title, bar);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 600;").arg(css(kAuthText)));
    label->setAccessibleName(title);
    setAccessibleRole(label, QAccessible::Heading);
    row->addWidget(back);
    row->addWidget(label, 1);
    if (actions.isEmpty()) {
        // An empty space as wide as the back button keeps the title in the middle of the bar. At a
        // width of 400, the margins take 8 and the two sides 96, leaving 296 for the title.
        row->addSpacing(48);
    } else {
        for (QWidget* a : actions) {
            a->setParent(bar);
            row->addWidget(a);
        }
    }
    return bar;
}

// ---- Message bar -----------------------------------------------------------------------------------

MessageBar::MessageBar(QWidget* window, const QString& text, QColor background)
    : QWidget(window), _background(background) {
    setObjectName(QString::fromLatin1(kMessageBarName));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    _label = new QLabel(text, this);
    _label->setWordWrap(true);
    _label->setTextFormat(Qt::PlainText);
    _label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _label->setStyleSheet(QStringLiteral("color: #FFFFFF; font-size: 14px;"));
    row->addWidget(_label);
    setAccessibleRole(this, QAccessible::AlertMessage);
    setAccessibleName(text);
    window->installEventFilter(this);
}

// Shows a text at the bottom of the window for the given time. There is one bar at a time: a new
// text replaces the visible one at once and gets the full duration.
MessageBar* MessageBar::show(async::Scheduler& scheduler, QWidget* anyWidgetOfWindow, const QString& text,
                             QColor background, async::Duration duration) {
    QWidget* window = anyWidgetOfWindow->window();
    if (MessageBar* old = current(window)) {
        // Hidden now, because the deletion waits for the event loop and two bars would overlap
        // until then.
        old->hide();
        old->deleteLater();
    }
    auto* bar = new MessageBar(window, text, background);
    bar->_place();
    // The static show() of this class hides the inherited one, hence the qualified call.
    bar->QWidget::show();
    bar->raise();
    // The window may delete the bar before its time is up, so the callback checks a guarded
    // pointer.
    QPointer<MessageBar> self = bar;
    bar->_timer = scheduler.singleShot(duration, [self] {
        if (!self) return;
        self->hide();
        self->deleteLater();
    });
    return bar;
}

MessageBar* MessageBar::current(QWidget* widget) {
    if (!widget) return nullptr;
    // Only the window's direct children are searched, and a hidden bar does not count: one that
    // has expired or been replaced may still exist until its deletion.
    for (QObject* child : widget->window()->children())
        if (auto* bar = qobject_cast<MessageBar*>(child); bar && bar->isVisible()) return bar;
    return nullptr;
}

QString MessageBar::text() const {
    return _label->text();
}

bool MessageBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) _place();
    // A child added to the window is stacked above its siblings, so the bar lifts itself back over
    // it.
    if (watched == parentWidget() && event->type() == QEvent::ChildAdded) raise();
    return QWidget::eventFilter(watched, event);
}

void MessageBar::_place() {
    QWidget* w = parentWidget();
    const int width = w->width() - 24;
    // Long text wraps and makes the bar taller, growing upwards. In a window of 400 × 700 the bar
    // is 376 wide; at the least height of 48 its top is at 700 - 48 - 12 = 640.
    const int height = std::max(48, heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height());
    setGeometry(12, w->height() - height - 12, width, height);
}

void MessageBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_background);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
}

// ---- Failure texts ---------------------------------------------------------------------------------------

namespace {
const QString kGenericFailure = QStringLiteral("Please try again later.");
}  // namespace

// Decides whether a failure's text can be shown to the user, and returns the general sentence if
// not. "Exception: Wrong password" comes out as "Wrong password"; "Socket closed" and an empty
// text give the general sentence.
QString _safeErrorMessage(const QString& errorText) {
    static const char* const kTechnical[] = {
        "network",    "socket",    "timeout",     "connection",       "failed host",    "<html",
        "traceback",  "stack",     "request obj", "internal server",  "<!doctype",      "typeerror",
        "null check", "undefined", "syntaxerror", "has no attribute", "is not defined", "request object"};
    static const QRegularExpression kLineNumber(QStringLiteral("line\\s+\\d+"));

    QString text = errorText;
    text.remove(QStringLiteral("Exception: "));
    text = text.trimmed();
    const QString lower = text.toLower();
    // The words match anywhere in the lower-case text, inside longer words too, so "Stacked" is
    // caught by "stack". New entries must be in lower case or they never match.
    for (const char* word : kTechnical)
        if (lower.contains(QLatin1String(word))) return kGenericFailure;
    if (text.isEmpty() || text.size() >= 201 || kLineNumber.match(lower).hasMatch() ||
        lower.contains(QStringLiteral("file \"")))
        return kGenericFailure;
    // The lower-case copy served only the tests; the user sees the original capitals.
    return text;
}

// The form for caught exceptions: the kind of error is judged first, and only a message error goes
// on to the tests on its text.
QString _safeErrorMessage(const std::exception_ptr& error) {
    // A lower layer's text (a captive portal's page decoded as JSON, a
    // certificate for another name, a garbled or oversized reply) names no
    // listed word often enough that only messages are judged by their text.
    if (!WebApiService::isMessageError(error)) return kGenericFailure;
    return _safeErrorMessage(WebApiService::errorText(error));
}
