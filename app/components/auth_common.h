#pragma once

// The light form look shared by the account, subscription, payment and
// support screens: text fields, three button styles, the error box, the busy
// button and the top bar of a pushed page; beside them the page navigator the
// pushed pages live on, the transient message bar, and the one rule by which
// these screens turn a failure into a text for the user. Nothing here holds
// state of its own beyond the widgets it makes.

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

#include "async/scheduler.h"

class QLabel;
class QToolButton;
class CircularProgress;

// ---- Colours (ARGB) -----------------------------------------------------------

inline constexpr QRgb kAuthAccent = 0xFF0288D1;
inline constexpr QRgb kAuthError = 0xFFE53935;
inline constexpr QRgb kAuthDisabledBackground = 0xFFDCE1EA;
inline constexpr QRgb kAuthDisabledText = 0xFF98A2B8;
inline constexpr QRgb kAuthFieldFill = 0xFFFAFBFD;
inline constexpr QRgb kAuthFieldBorder = 0xFFDCE1EA;
inline constexpr QRgb kAuthHint = 0xFF98A2B8;
inline constexpr QRgb kAuthIcon = 0xFF60708A;
inline constexpr QRgb kAuthBarBackground = 0xFFF7F8FA;
inline constexpr QRgb kAuthPageBackground = 0xFFF7F8FA;
inline constexpr QRgb kAuthText = 0xFF1F2937;
inline constexpr QRgb kAuthSubtleText = 0xFF6B7280;
inline constexpr QRgb kAuthSuccess = 0xFF2E7D32;
inline constexpr QRgb kAuthWarning = 0xFFFB8C00;
inline constexpr QRgb kMessageBoxBackground = 0xFFFEF2F2;
inline constexpr QRgb kMessageBoxBorder = 0xFFFECACA;
inline constexpr int kAuthRadius = 10;

// ---- Icons --------------------------------------------------------------------

enum class AuthIcon {
    email,
    lock,
    eye,
    eyeOff,
    close,
    error,
    back,
    warning,
    check,
    checkCircle,
    exit,       // a door with an arrow leaving it
    copy,       // two overlapping sheets
    clearAll,   // three staggered lines
    title,      // a "T" on a line: the subject of a message
    openInNew,  // a box with an arrow out of its corner
    send,       // a paper plane
    refresh,    // a circular arrow turning clockwise
};

// A small line icon painted at `size` logical pixels in `colour`.
QIcon authIcon(AuthIcon kind, QColor colour, int size = 20);

// ---- Text fields ----------------------------------------------------------------

struct InputDecoration {
    QString hintText;
    QString labelText;
    std::optional<AuthIcon> prefixIcon;
    // A trailing control, e.g. the show/hide toggle of a password field; the
    // field takes ownership.
    QWidget* suffixIcon = nullptr;
};

// The decoration of a light text field.
InputDecoration kInputDecoration(const QString& hintText, const QString& labelText,
                                 std::optional<AuthIcon> prefixIcon = std::nullopt, QWidget* suffixIcon = nullptr);

// A labelled text field with an error line under it. The label floats above
// the box and turns accent blue while the field has focus; an error turns the
// border and the label red until it is cleared.
class AuthTextField : public QWidget {
    Q_OBJECT
public:
    enum class Look { light, dark };

    explicit AuthTextField(const InputDecoration& decoration, QWidget* parent = nullptr, Look look = Look::light);

    QLineEdit* lineEdit() const { return _edit; }
    QString text() const { return _edit->text(); }
    void setText(const QString& text) { _edit->setText(text); }
    QString labelText() const { return _labelText; }

    // Empty clears the error.
    void setErrorText(const QString& error);
    QString errorText() const { return _error; }
    bool hasError() const { return !_error.isEmpty(); }
    QLabel* errorLabel() const { return _errorLabel; }

    // Obscured text, with an eye button in the trailing slot that toggles it.
    void makePasswordField(bool withToggle);
    bool isObscured() const { return _edit->echoMode() != QLineEdit::Normal; }
    QToolButton* obscureToggle() const { return _toggle; }

signals:
    void submitted();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _restyle();
    void _placeToggle();

    Look _look;
    QString _labelText;
    QString _error;
    QLabel* _label;
    QLineEdit* _edit;
    QLabel* _errorLabel;
    QToolButton* _toggle = nullptr;
};

// ---- Buttons -----------------------------------------------------------------------

// Filled accent blue, white text 15 semi-bold, vertical padding 14.
extern const QString kPrimaryButtonStyle;
// Transparent with an accent-blue outline, accent-blue text 14 semi-bold, 48 high.
extern const QString kOutlineButtonStyle;
// Link-like: accent-blue text 13, medium weight.
extern const QString kTextButtonStyle;

// A button in one of the styles above, with its accessible name set to its label.
QPushButton* buildStyledButton(const QString& label, const QString& style, QWidget* parent = nullptr);

// The full-width main button, 48 high, with a busy state: while busy its
// action is off (the button shows as disabled) and a spinner replaces the
// label, drawn to stand out from the disabled fill. The dark look is the
// sign-in screen's own, on the application's dark background: the theme's
// accent with dark text, and its disabled blue with an accent spinner.
class LoadingButton : public QPushButton {
    Q_OBJECT
public:
    using Look = AuthTextField::Look;

    LoadingButton(async::Scheduler& scheduler, const QString& label, QWidget* parent = nullptr,
                  Look look = Look::light);

    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    // Enabled when not busy and `enabled`.
    void setActionEnabled(bool enabled);
    QString label() const { return _label; }
    CircularProgress* spinner() const { return _spinner; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _apply();

    QString _label;
    bool _busy = false;
    bool _actionEnabled = true;
    CircularProgress* _spinner;
};

LoadingButton* buildLoadingButton(async::Scheduler& scheduler, bool busy, std::function<void()> action,
                                  const QString& label, QWidget* parent = nullptr,
                                  LoadingButton::Look look = LoadingButton::Look::light);

// ---- Message box -------------------------------------------------------------------

// A full-width pale red box with an error icon and the message (errors only).
class MessageBox : public QWidget {
    Q_OBJECT
public:
    explicit MessageBox(const QString& message, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QString message() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* _text;
};

MessageBox* buildMessageBox(const QString& message, QWidget* parent = nullptr);

// ---- Pushed pages ------------------------------------------------------------------

// The stack of pages pushed over a window's content, like routes over the home
// screen: the top page covers the window; popping shows what lies under it.
// Every page of the application, from the main screen or the sign-in screen,
// lives here, so the back arrow and the window's Escape key leave any of them
// the same way. Pages are owned by the navigator and deleted once popped. The
// window's own content (the router and its screens) stays below, so a pushed
// page outlives a change of the screen under it.
class PageNavigator : public QWidget {
    Q_OBJECT
public:
    // Covers `host` and follows its size; hidden while no page covers it.
    explicit PageNavigator(QWidget* host);

    // The navigator of the window `widget` is in, made on first use.
    static PageNavigator* of(QWidget* widget);

    void push(QWidget* page);
    // A page in a top-level window of its own, placed over the host's window
    // and modal to it; closing that window pops the page. For content that
    // would otherwise switch the host's whole window to GPU composition for
    // the rest of its life (the web engine's view does).
    void pushWindow(QWidget* page);
    // The top page is replaced by `page` (nothing pushed: a plain push).
    void pushReplacement(QWidget* page);
    // Pops the top page; answers false when the stack is empty.
    bool pop();
    // Pops `page` and everything above it.
    void popPage(QWidget* page);

    QWidget* top() const;
    int depth() const { return static_cast<int>(_pages.size()); }
    QList<QWidget*> pages() const;

signals:
    void pagesChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _layout();
    void _dropPage(QWidget* page);
    void _showTop();
    void _coverHost(bool covered);
    void _focusInto(QWidget* page);
    void _restoreFocus(const QPointer<QWidget>& opener);

    QPointer<QWidget> _host;
    QList<QPointer<QWidget>> _pages;
    // The control that had the focus when each page was pushed.
    QHash<const QWidget*, QPointer<QWidget>> _openers;
    // What the top page hides of the host.
    QList<QPointer<QWidget>> _covered;
};

// The top bar of a pushed page: 56 high on a light background, a back arrow
// that pops `context`'s page from its navigator, the title centred, and the
// actions at the right (or an empty 48-wide space so the title stays centred).
QWidget* buildAuthAppBar(QWidget* context, const QString& title, const QList<QWidget*>& actions = {},
                         QWidget* parent = nullptr);

// ---- Message bar -------------------------------------------------------------------

// A transient bar at the bottom of the window for `duration`; a newer bar of
// the same window replaces an older one.
class MessageBar : public QWidget {
    Q_OBJECT
public:
    static MessageBar* show(async::Scheduler& scheduler, QWidget* anyWidgetOfWindow, const QString& text,
                            QColor background, async::Duration duration);
    // The bar shown now in the window of `widget`, if any.
    static MessageBar* current(QWidget* widget);

    QString text() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    MessageBar(QWidget* window, const QString& text, QColor background);
    void _place();

    QLabel* _label;
    QColor _background;
    async::Timer _timer;
};

// ---- Failure texts -------------------------------------------------------------------

// What the user is shown for a failure: the failure's text without
// "Exception: ", unless it looks technical, is empty or is 201 characters or
// longer, in which case "Please try again later.". For a failure, only a
// message of the service or of our own is shown; a lower layer's failure
// always gives "Please try again later.".
QString _safeErrorMessage(const QString& errorText);
QString _safeErrorMessage(const std::exception_ptr& error);
