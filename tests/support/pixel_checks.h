#pragma once

// What a person sees of a window, judged from its pixels: the window drawn at
// a chosen pixel ratio, every text a reader meets on it with its colour and
// the colour actually behind it, and where each shown widget stands. The
// geometry of a screen can be right while its words vanish into a background
// nobody meant; these checks look at the result instead of the intent.

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QRgb>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/pixels.h"

namespace pixel_checks {

// `window` drawn as it shows now, at `dpr` device pixels to a logical one.
QImage grab(QWidget* window, qreal dpr = 1.0);

// Saves `window` at 1× and 2× in the test artefacts as "<name>.png" and
// "<name>@2x.png"; `popups` (a menu, a list that pops out) are drawn over it
// where they stand on the screen.
void saveShots(QWidget* window, const QString& name, const QList<QWidget*>& popups = {});

// The colour most of `area` has: what lies behind a text drawn there.
QRgb dominantColour(const QImage& picture, const QRect& area);

// How far the strongest pixel of `mark` stands out from the colour most of
// its square has, with `window` drawn at `dpr`: for a spinner, an icon, a
// line on their ground, which need 3 to be seen.
double standOut(QWidget* window, const QWidget* mark, qreal dpr = 2.0);

// One text as a reader meets it.
struct TextSample {
    QPointer<const QWidget> widget;
    QString where;  // the widget, by class and the names of the widgets around it
    QString text;
    QRect area;  // where its letters are, in the window's coordinates
    QRgb colour = 0;
    QRgb background = 0;
    int pixelSize = 0;
    bool bold = false;
    double ratio = 0;

    bool large() const { return pixelSize >= 18 || (bold && pixelSize >= 14); }
    // The accessibility guidelines' level AA: 3 for large text, else 4.5.
    double required() const { return large() ? 3.0 : 4.5; }
};

// A colour pair whose contrast the product's design fixes below the usual
// ratio, named so that each one is a decision on record, not an oversight;
// or the texts of widgets marked by a true dynamic property (themselves or a
// widget they lie in), such as a choice drawn faded because it is not open.
struct Excused {
    const char* name;
    std::optional<QRgb> text;        // any colour when none
    std::optional<QRgb> background;  // any background when none
    const char* markedBy = nullptr;
};

// Every text of `window` a person can read now: shown, enabled (the text of
// an inactive control needs no contrast), inside the window and not covered
// by another widget. Labels, buttons, check boxes, fields (their text or,
// when empty, their hint), text boxes, tabs and a popup menu's entries.
std::vector<TextSample> readableTexts(QWidget* window);

// The texts that miss the ratio they need, except the excused.
std::vector<TextSample> poorContrast(const std::vector<TextSample>& texts, const std::vector<Excused>& excused);

// One line per sample, for a test's failure message.
std::string describe(const std::vector<TextSample>& samples);

// Where every shown widget under `root` stands, in `root`'s coordinates; a
// widget deleted since is no longer compared.
struct Placement {
    QPointer<const QWidget> widget;
    QRect rect;
};
using Placements = QHash<const QWidget*, Placement>;
Placements placements(const QWidget* root);

// The widgets shown in both placements whose left edge or width differs:
// what moved sideways between the two.
std::vector<std::string> movedSideways(const Placements& before, const Placements& after);

}  // namespace pixel_checks
