#pragma once

#include <QLabel>

// A wrapping label of at most `maxLines` lines: text beyond them is cut at
// the end of the last line with an ellipsis, never in the middle of a line.
// text() keeps the whole text; the tooltip shows it when it is cut.
class ClampedLabel : public QLabel {
    Q_OBJECT
public:
    ClampedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

    int maxLines() const { return _maxLines; }
    // The text as drawn at the current width.
    QString shownText() const;
    QString shownTextFor(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int _linesFor(int width) const;
    int _maxLines;
};
