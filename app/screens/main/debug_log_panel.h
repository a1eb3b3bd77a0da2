#pragma once

#include <QRgb>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "async/broadcast.h"
#include "async/scheduler.h"

class QLabel;
class QTextEdit;
class QToolButton;

// The live view of the engine's debug log: the last 200 lines, with bursts
// gathered for 200 ms into one update so that a connect's flood of lines
// costs one repaint. It shows only lines that arrive while it exists.
class DebugLogBox : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 200;
    static constexpr async::Duration kFlushDelay = std::chrono::milliseconds(200);

    using MessageBar = std::function<void(const QString& text, QRgb background, async::Duration shown)>;

    DebugLogBox(async::Scheduler& scheduler, async::Broadcast<QString>& logStream, MessageBar messageBar,
                QWidget* parent = nullptr);
    ~DebugLogBox() override;

    QStringList lines;         // on display, oldest first
    QStringList pendingLines;  // since the last flush

    void _onLine(const QString& line);
    void _flush();
    void copyLogs();
    void clearLogs();

    // Updates of the list on display since the box was made.
    int updateCount() const { return _updates; }
    QTextEdit* view() const { return _view; }
    QLabel* emptyLabel() const { return _empty; }
    QToolButton* copyButton() const { return _copy; }
    QToolButton* clearButton() const { return _clear; }
    // Each row has this much room above and below its line.
    static constexpr int kRowPadding = 2;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _show();

    async::Scheduler& _scheduler;
    MessageBar _messageBar;
    async::Broadcast<QString>::Subscription _logSubscription;
    async::Timer _flushTimer;
    int _updates = 0;
    QTextEdit* _view;
    QLabel* _empty;
    QToolButton* _copy;
    QToolButton* _clear;
};
