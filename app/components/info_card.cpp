/*
 * Builds a titled, rounded card and, for cards made by fromRows, a column of label and value rows
 * that can be replaced in place. InfoCard keeps no copy of the row data: rows() reads it back from
 * the labels of the row widgets, which rowWidgets() finds through the child's layout. setRows
 * updates the widgets that exist, appends what is lacking and deletes the surplus. Each row cuts
 * its value to the width at hand while painting, so the stored text stays whole.
 */
#include "app/components/info_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/components/accessibility.h"
#include "app/theme.h"

namespace {
constexpr QRgb kCard = 0xFF16213E;
constexpr QRgb kRowLabel = 0xFFB0BEC5;
constexpr QRgb kDivider = 0xFF263547;
constexpr double kCornerRadius = 14;
constexpr int kPadding = 16;
constexpr int kTitleGap = 10;
constexpr int kRowMargin = 4;
constexpr int kDividerHeight = 1;

void setTextColour(QLabel* label, QRgb rgb) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(rgb));
    label->setPalette(p);
}

// The column of rows inside a card made by fromRows.
class RowsColumn : public QWidget {
public:
    // No margins or spacing here: the card has the padding and each row brings its own margins.
    // The top alignment keeps rows together when the column is taller than they are.
    explicit RowsColumn(QWidget* parent = nullptr) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->setAlignment(Qt::AlignTop);
    }
};
}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // Ignored makes the layout disregard the text's width, so a long value takes the space that is
    // left instead of widening the card.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
    // Zero width lets the label shrink below its text; the height still comes from QLabel, so a
    // line is not cut off.
    return QSize(0, QLabel::minimumSizeHint().height());
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

// QLabel's own painting is replaced altogether, so the text is drawn plain: rich text or a pixmap
// set on this label would not show as such.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), static_cast<int>(alignment()), shownText());
}

InfoRowWidget::InfoRowWidget(const InfoRow& row, QWidget* parent)
    : QWidget(parent), _label(new QLabel(this)), _value(new ElidedLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    // The divider sits in the bottom margin.
    layout->setContentsMargins(0, kRowMargin, 0, kRowMargin + kDividerHeight);
    layout->setSpacing(12);
    _label->setFont(theme::font(13));
    setTextColour(_label, kRowLabel);
    _label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    _value->setFont(theme::font(13));
    setTextColour(_value, 0xFFFFFFFF);
    _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(_label);
    layout->addWidget(_value, 1);
    // A screen reader reads the row as one line, as it is seen, and not its
    // two labels again after it.
    setAccessibleRole(this, QAccessible::StaticText);
    setAccessibleLeaf(this);
    setRow(row);
}

void InfoRowWidget::setRow(const InfoRow& row) {
    // Unchanged text is left alone, which spares a relayout and a repaint when a card is refreshed
    // with the same data.
    if (_label->text() != row.label) _label->setText(row.label);
    if (_value->text() != row.value) {
        _value->setText(row.value);
        _value->setAccessibleName(row.value);
    }
    updateAccessibleName(this, row.label + QStringLiteral(": ") + row.value);
}

void InfoRowWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor::fromRgba(kDivider), 0.5));
    // The middle of the last pixel row: a row 30 high draws its divider at 29.5, inside the margin
    // reserved for it.
    const double y = height() - kDividerHeight / 2.0;
    p.drawLine(QPointF(0, y), QPointF(width(), y));
}

InfoCard::InfoCard(const QString& title, QWidget* child, QWidget* parent)
    : QWidget(parent), _title(new QLabel(title, this)), _child(child) {
    setAccessibleRole(this, QAccessible::Grouping);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(0);
    _title->setFont(theme::font(15));
    setAccessibleRole(_title, QAccessible::Heading);
    _title->setAccessibleName(title);
    setTextColour(_title, theme::kAccent);
    layout->addWidget(_title, 0, Qt::AlignLeft);
    layout->addSpacing(kTitleGap);
    // The layout makes the card the child's parent, which is how ownership passes. A null child
    // gives a card with a title alone.
    if (_child) layout->addWidget(_child);
}

InfoCard* InfoCard::fromRows(const QList<InfoRow>& rows, const QString& title, QWidget* parent) {
    auto* card = new InfoCard(title, new RowsColumn, parent);
    card->setRows(rows);
    return card;
}

void InfoCard::setTitle(const QString& title) {
    _title->setText(title);
    _title->setAccessibleName(title);
    setAccessibleName(title);
}

QList<InfoRowWidget*> InfoCard::rowWidgets() const {
    QList<InfoRowWidget*> out;
    if (!_child || !_child->layout()) return out;
    for (int i = 0; i < _child->layout()->count(); ++i) {
        if (auto* w = qobject_cast<InfoRowWidget*>(_child->layout()->itemAt(i)->widget())) out.append(w);
    }
    return out;
}

void InfoCard::setRows(const QList<InfoRow>& rows) {
    // Without a child that has a vertical layout there is nowhere to put rows, and the call does
    // nothing.
    auto* layout = _child ? qobject_cast<QVBoxLayout*>(_child->layout()) : nullptr;
    if (!layout) return;
    QList<InfoRowWidget*> existing = rowWidgets();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (i < existing.size()) {
            existing[i]->setRow(rows[i]);
        } else {
            layout->addWidget(new InfoRowWidget(rows[i], _child));
        }
    }
    // `existing` was taken before any row was added, so its indexes still hold. With 5 widgets and
    // 3 rows, widgets 0 to 2 were updated above and 3 and 4 go here. They are deleted at once, so
    // pointers from an earlier rowWidgets() may dangle after this call.
    for (qsizetype i = rows.size(); i < existing.size(); ++i) {
        layout->removeWidget(existing[i]);
        delete existing[i];
    }
}

QList<InfoRow> InfoCard::rows() const {
    QList<InfoRow> out;
    for (auto* w : rowWidgets()) out.append(w->row());
    return out;
}

void InfoCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kCard));
    p.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
}
