#pragma once

#include <QLabel>
#include <QList>
#include <QString>
#include <QWidget>

class QVBoxLayout;

// One label/value line of a card built with InfoCard::fromRows.
struct InfoRow {
    QString label;
    QString value;
    friend bool operator==(const InfoRow&, const InfoRow&) = default;
};

// A label that cuts its text with an ellipsis when it does not fit, while
// text() and the accessible name keep the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The widget of one InfoRow: label at the left, value at the right, a thin
// divider below.
class InfoRowWidget : public QWidget {
    Q_OBJECT
public:
    explicit InfoRowWidget(const InfoRow& row, QWidget* parent = nullptr);
    void setRow(const InfoRow& row);
    InfoRow row() const { return {_label->text(), _value->text()}; }
    QLabel* labelWidget() const { return _label; }
    ElidedLabel* valueWidget() const { return _value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* _label;
    ElidedLabel* _value;
};

// A titled card around any content, filling the available width.
class InfoCard : public QWidget {
    Q_OBJECT
public:
    // The card takes ownership of child.
    InfoCard(const QString& title, QWidget* child, QWidget* parent = nullptr);

    // A card whose content is a column of rows, in list order.
    static InfoCard* fromRows(const QList<InfoRow>& rows, const QString& title, QWidget* parent = nullptr);

    QString title() const { return _title->text(); }
    void setTitle(const QString& title);
    QWidget* child() const { return _child; }

    // For a card made by fromRows: shows these rows, reusing the row widgets
    // that are already there so a rebuild does not flicker.
    void setRows(const QList<InfoRow>& rows);
    QList<InfoRow> rows() const;
    QList<InfoRowWidget*> rowWidgets() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* _title;
    QWidget* _child;
};
