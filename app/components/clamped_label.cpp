/*
 * Paints word-wrapped text cut to a maximum number of lines, with an ellipsis on the last. One
 * line-breaking helper serves both the height given to layouts and the text painted, so the two
 * agree at a given width. The label's own text stays whole; the shortened one is recomputed when
 * needed.
 */
#include "app/components/clamped_label.h"

#include <QPainter>
#include <QTextLayout>

namespace {
// The lines the text breaks into at `width`: start and length of each.
QList<std::pair<int, int>> breakLines(const QString& text, const QFont& font, int width) {
    QList<std::pair<int, int>> out;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides how much text this line takes, so it is set before the next is
        // created.
        line.setLineWidth(width);
        out.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    return out;
}
}  // namespace

// A limit below 1 becomes 1, which keeps the index _maxLines - 1 valid.
ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(text, parent), _maxLines(std::max(1, maxLines)) {
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QString ClampedLabel::shownTextFor(int width) const {
    const QString full = text();
    if (width <= 0) return full;
    const auto lines = breakLines(full, font(), width);
    if (lines.size() <= _maxLines) return full;
    // With a limit of 2 and lines starting at 0, 20 and 41, the first 20 characters stay and
    // everything from 20 on is elided into one line.
    const int lastStart = lines[_maxLines - 1].first;
    const QString kept = full.left(lastStart);
    const QString rest = full.mid(lastStart).simplified();
    return kept + fontMetrics().elidedText(rest, Qt::ElideRight, width);
}

QString ClampedLabel::shownText() const {
    return shownTextFor(contentsRect().width());
}

int ClampedLabel::_linesFor(int width) const {
    if (width <= 0) return 1;
    return static_cast<int>(
        std::min<qsizetype>(_maxLines, std::max<qsizetype>(1, breakLines(text(), font(), width).size())));
}

int ClampedLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    // Margins come off before breaking, since painting uses contentsRect, and are added back to
    // the height.
    return _linesFor(width - m.left() - m.right()) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

QSize ClampedLabel::sizeHint() const {
    const QSize hint = QLabel::sizeHint();
    return QSize(hint.width(), heightForWidth(hint.width()));
}

QSize ClampedLabel::minimumSizeHint() const {
    return QSize(0, fontMetrics().lineSpacing());
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // The full text is offered on hover only when something was cut.
    setToolTip(shownText() == text() ? QString() : text());
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, shownText());
}
