/*
 * Collects log lines from a broadcast stream and shows them in a read-only text view with copy and
 * clear buttons. A line goes from _onLine into pendingLines; a timer then calls _flush, which
 * moves the batch into lines, trims it and has _show rebuild the whole view. The stream and the
 * timer both call back into this object, so the destructor cancels both. Results of copying are
 * reported through the MessageBar callback, which may be empty.
 */
#include "app/screens/main/debug_log_panel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/auth_common.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/screens/main/main_texts.h"
#include "app/theme.h"

using namespace std::chrono_literals;

namespace {
constexpr QRgb kCard = 0xFF16213E;
constexpr int kLogHeight = 300;

// The button shows only an icon, so the label serves as both its tooltip and its accessible name.
QToolButton* iconButton(QWidget* parent, AuthIcon icon, const QString& label) {
    auto* b = new QToolButton(parent);
    b->setIcon(authIcon(icon, QColor::fromRgba(theme::kAccent), 20));
    b->setIconSize(QSize(20, 20));
    b->setToolTip(label);
    b->setAccessibleName(label);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { color: #4FC3F7; border: none; }"));
    return b;
}
}  // namespace

DebugLogBox::DebugLogBox(async::Scheduler& scheduler, async::Broadcast<QString>& logStream, MessageBar messageBar,
                         QWidget* parent)
    : QWidget(parent), _scheduler(scheduler), _messageBar(std::move(messageBar)) {
    setAccessibleName(QStringLiteral("Real-time Logs"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Real-time Logs"), this);
    title->setFont(theme::font(15, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: #4FC3F7;"));
    header->addWidget(title, 1);
    _copy = iconButton(this, AuthIcon::copy, QStringLiteral("Copy logs"));
    _clear = iconButton(this, AuthIcon::clearAll, QStringLiteral("Clear logs"));
    header->addWidget(_copy);
    header->addWidget(_clear);
    column->addLayout(header);

    auto* region = new QWidget(this);
    region->setFixedHeight(kLogHeight);
    auto* stack = new QStackedLayout(region);
    _empty = new QLabel(QStringLiteral("No logs yet"), region);
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setStyleSheet(QStringLiteral("color: #90A4AE;"));
    // A rich text view: the plain one ignores the room each row has around it.
    _view = new QTextEdit(region);
    _view->setReadOnly(true);
    _view->setAcceptRichText(false);
    _view->setAccessibleName(QStringLiteral("Real-time Logs"));
    _view->setLineWrapMode(QTextEdit::NoWrap);
    _view->setFrameShape(QFrame::NoFrame);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(11);
    _view->setFont(mono);
    _view->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: #90A4AE; }"));
    _view->verticalScrollBar()->setStyleSheet(darkScrollBarStyle());
    _view->horizontalScrollBar()->setStyleSheet(darkScrollBarStyle());
    // The first widget added to a QStackedLayout becomes the current one, so the box starts out
    // with the empty label without a call to _show.
    stack->addWidget(_empty);
    stack->addWidget(_view);
    column->addWidget(region);

    connect(_copy, &QToolButton::clicked, this, &DebugLogBox::copyLogs);
    connect(_clear, &QToolButton::clicked, this, &DebugLogBox::clearLogs);

    // Subscribed last, because a line leads to _show, which needs _view and _empty to be set.
    _logSubscription = logStream.subscribe([this](const QString& line) { _onLine(line); });
}

// Both callbacks capture this and must not run once the box is gone.
DebugLogBox::~DebugLogBox() {
    _logSubscription.cancel();
    _flushTimer.cancel();
}

// Only stores the line and schedules a flush; the view is not touched. A flush that finds nothing
// pending returns early and does not count as an update.
void DebugLogBox::_onLine(const QString& line) {
    pendingLines << line;
    _flushTimer = _scheduler.singleShot(kFlushDelay, [this] { _flush(); });
}

void DebugLogBox::_flush() {
    if (pendingLines.isEmpty()) return;
    lines << pendingLines;
    pendingLines.clear();
    // Drops the oldest lines from the front: 150 on display plus 80 pending make 230, so the first
    // 30 go. A batch larger than kMaxLines keeps only its own newest lines.
    if (lines.size() > kMaxLines) lines.remove(0, lines.size() - kMaxLines);
    _show();
}

void DebugLogBox::_show() {
    ++_updates;
    // The cast relies on the constructor having given the view's parent a QStackedLayout.
    auto* stack = static_cast<QStackedLayout*>(_view->parentWidget()->layout());
    stack->setCurrentWidget(lines.isEmpty() ? static_cast<QWidget*>(_empty) : _view);
    // Replaces the whole document, which also loses the block formats, so the row spacing below is
    // applied again on each update.
    _view->setPlainText(lines.join(QLatin1Char('\n')));
    // Margins between blocks collapse into one, so the room below a row is
    // part of its line's height and only the room above is a margin.
    QTextCursor all(_view->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat row;
    row.setTopMargin(kRowPadding);
    row.setLineHeight(kRowPadding, QTextBlockFormat::LineDistanceHeight);
    all.mergeBlockFormat(row);
    // Follows the newest line without an animation.
    _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->maximum());
}

// Copies what is on display; lines still waiting for a flush are not included. The count in the
// message is that of the copied lines.
void DebugLogBox::copyLogs() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        if (_messageBar) _messageBar(vpnscreen::copyFailedMessage(QStringLiteral("no clipboard")), theme::kError, 2s);
        return;
    }
    clipboard->setText(lines.join(QLatin1Char('\n')));
    if (_messageBar) _messageBar(vpnscreen::copiedLogsMessage(static_cast<int>(lines.size())), 0xFF0288D1, 2s);
}

// Going through _show brings the empty label back and counts as an update.
void DebugLogBox::clearLogs() {
    lines.clear();
    _show();
}

// Paints the rounded card by hand; the text view has a transparent background, so the card shows
// through it.
void DebugLogBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 14, 14);
    p.fillPath(path, QColor::fromRgba(kCard));
}
