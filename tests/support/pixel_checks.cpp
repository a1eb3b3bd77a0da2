/*
 * Renders a window off screen and measures the contrast of its texts. readableTexts() picks the
 * samples: letter colours come from palettes, except for tabs, where they are read from drawn
 * pixels, while backgrounds are the commonest colour in the rendered area. poorContrast() then
 * keeps the samples below their required ratio that no excuse matches, and describe() turns those
 * into a message. Logical and device pixels meet here: dominantColour() takes a rectangle in the
 * picture's own pixels, whereas inkIn() takes a logical one and scales it. placements() and
 * movedSideways() work apart from this on widget geometry, as two snapshots compared by widget.
 */
#include "tests/support/pixel_checks.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTextEdit>

#include <algorithm>
#include <sstream>

#include "tests/support/test_paths.h"

namespace pixel_checks {

namespace {

QString hex(QRgb c) {
    return QColor::fromRgb(c).name(QColor::HexRgb);
}

// Climbs from the widget itself and stops at three names; unnamed widgets are passed over without
// using up a place. A label "title" in an unnamed frame in "card" gives "QLabel(title < card)".
QString whereOf(const QWidget* w) {
    QStringList names;
    for (const QWidget* p = w; p && names.size() < 3; p = p->parentWidget())
        if (!p->objectName().isEmpty()) names << p->objectName();
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('(') + names.join(QLatin1String(" < ")) +
           QLatin1Char(')');
}

QColor colourOf(const QWidget* w, QPalette::ColorRole role) {
    // Qt palettes hold separate colours for active and inactive windows, so the group has to
    // follow the window's state at the time of drawing. The disabled group is not considered:
    // callers filter disabled widgets out first.
    const QPalette::ColorGroup group = w->window()->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    return w->palette().color(group, role);
}

// A reader sees a widget's text when the widget is what the window shows at
// the middle of it: the widget itself, something inside it, or a widget it
// lies in that lets the mouse through to it.
bool uncovered(const QWidget* window, const QWidget* w, const QRect& area) {
    // One point stands for the whole area, so something lying over an edge but not over the middle
    // does not count as covering. childAt() gives null where no child lies, and then the window
    // itself is what shows.
    const QWidget* hit = window->childAt(area.center());
    if (!hit) return w == window;
    return hit == w || w->isAncestorOf(hit) || hit->isAncestorOf(w);
}

// What of `local` (in `w`'s coordinates) the window shows, in window coordinates.
QRect shownPart(const QWidget* window, const QWidget* w, const QRect& local) {
    // For a hidden or fully clipped widget the visible region is empty, which ends in an empty
    // rectangle that callers take as "nothing to read". The clipping must come before mapTo(),
    // while both rectangles are still in the widget's coordinates.
    const QRect visible = local & w->visibleRegion().boundingRect();
    if (visible.isEmpty()) return {};
    return QRect(w->mapTo(window, visible.topLeft()), visible.size()) & window->rect();
}

// The letters' box of a plain label text, inside its contents.
QRect labelTextBox(const QLabel* l, const QString& plain, bool rich) {
    const QRect contents = l->contentsRect();
    if (rich) return contents;
    // In a right-to-left layout, left and right alignment swap; without this the box would lie on
    // the side away from the letters.
    int flags = static_cast<int>(QStyle::visualAlignment(l->layoutDirection(), l->alignment()));
    if (l->wordWrap()) flags |= Qt::TextWordWrap;
    return l->fontMetrics().boundingRect(contents, flags, plain) & contents;
}

// The colour of letters drawn in `area` of a picture at several device
// pixels per logical one, where their strokes have pixels they cover whole:
// the one that stands out most from the background.
QRgb inkIn(const QImage& fine, const QRect& area, qreal dpr, QRgb background) {
    // Logical to device pixels: an area at (10, 5) of 20 by 8 at a ratio of 4 becomes (40, 20) of
    // 80 by 32. The clip keeps pixel() inside the image.
    const QRect r = QRect((area.topLeft() * dpr), (area.size() * dpr)) & fine.rect();
    QRgb best = background;
    // 1 is the contrast of a colour with itself, so an area of one flat colour returns the
    // background.
    double most = 1;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = fine.pixel(x, y);
            if (const double k = contrast(c, background); k > most) {
                most = k;
                best = c;
            }
        }
    return best;
}

TextSample sampleOf(const QWidget* w, const QString& text, const QRect& area, QRgb colour, QRgb background,
                    const QFont& font) {
    TextSample s;
    s.widget = w;
    s.where = whereOf(w);
    s.text = text.simplified().left(60);
    s.area = area;
    s.colour = colour;
    s.background = background;
    // QFontInfo tells the size of the font actually used, in pixels, even when the font was set in
    // points and QFont::pixelSize() would be -1.
    const QFontInfo info(font);
    s.pixelSize = info.pixelSize();
    s.bold = info.weight() >= QFont::Bold;
    s.ratio = contrast(s.colour, s.background);
    return s;
}

// Gathers the samples of one window. widget() works out text, letter area and colour for each kind
// of widget, and all of them end in add(), which drops blank, clipped and covered texts.
struct Collector {
    QWidget* window;
    // Must be drawn at a ratio of 1: window coordinates are used directly as its pixel positions.
    QImage picture;
    std::vector<TextSample> out;

    void add(const QWidget* w, const QString& text, const QRect& localArea, QRgb colour, const QFont& font) {
        if (text.trimmed().isEmpty()) return;
        const QRect area = shownPart(window, w, localArea);
        if (area.isEmpty() || !uncovered(window, w, area)) return;
        out.push_back(sampleOf(w, text, area, colour, dominantColour(picture, area), font));
    }

    void widget(const QWidget* w) {
        if (auto* l = qobject_cast<const QLabel*>(w)) {
            if (l->text().isEmpty()) return;
            const bool rich =
                l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
            const QString plain = rich ? QTextDocumentFragment::fromHtml(l->text()).toPlainText() : l->text();
            add(w, plain, labelTextBox(l, plain, rich), colourOf(w, w->foregroundRole()).rgb(), w->font());
        } else if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
            add(w, b->text(), b->rect(), colourOf(w, w->foregroundRole()).rgb(), w->font());
        } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
            const bool hint = e->text().isEmpty();
            // displayText() is what the field shows, so a password field yields its mask
            // characters and not the password.
            add(w, hint ? e->placeholderText() : e->displayText(), e->rect(),
                colourOf(w, hint ? QPalette::PlaceholderText : QPalette::Text).rgb(), w->font());
        } else if (auto* p = qobject_cast<const QPlainTextEdit*>(w)) {
            textBox(p, p->toPlainText(), p->placeholderText());
        } else if (auto* t = qobject_cast<const QTextEdit*>(w)) {
            textBox(t, t->toPlainText(), t->placeholderText());
        } else if (auto* bar = qobject_cast<const QTabBar*>(w)) {
            tabs(bar);
        }
    }

    // A text box's text, or its hint while empty, over its viewport.
    void textBox(const QAbstractScrollArea* box, const QString& text, const QString& hint) {
        const bool empty = text.isEmpty();
        // The sample belongs to the viewport, which leaves out frame and scroll bars, while colour
        // and font come from the box. A mark set on the box still counts, since marked() climbs
        // the parents.
        add(box->viewport(), empty ? hint : text, box->viewport()->rect(),
            colourOf(box, empty ? QPalette::PlaceholderText : QPalette::Text).rgb(), box->font());
    }

    // A style sheet colours tabs through rules the tab bar's palette never
    // sees: their letters' colour is read from a fine drawing of the bar.
    void tabs(const QTabBar* bar) {
        // At one pixel per logical pixel, smoothing blends thin strokes into the background and
        // the ink would read too faint.
        constexpr qreal kFine = 4;
        const QRect inWindow(bar->mapTo(window, QPoint()), bar->size());
        QImage fine(inWindow.size() * kFine, QImage::Format_ARGB32);
        fine.setDevicePixelRatio(kFine);
        fine.fill(Qt::transparent);
        // Rendering a region puts its top left corner at the image's origin, so `fine` is in the
        // bar's coordinates. That is why inkIn() below gets `band`, while `picture` is read with
        // `area`, in window coordinates.
        window->render(&fine, QPoint(), QRegion(inWindow));
        for (int i = 0; i < bar->count(); ++i) {
            if (!bar->isTabVisible(i) || !bar->isTabEnabled(i)) continue;
            const QRect tab = bar->tabRect(i);
            // The middle band holds the letters and none of the tab's edges.
            const QRect band = tab.adjusted(4, tab.height() / 4, -4, -tab.height() / 4);
            const QRect area = shownPart(window, bar, band);
            if (area.isEmpty()) continue;
            const QRgb background = dominantColour(picture, area);
            const QRgb ink = inkIn(fine, band, kFine, background);
            add(bar, bar->tabText(i), band, ink, bar->font());
        }
    }
};

// A menu's entries are drawn by the style from the menu's own palette.
void collectMenu(const QMenu* menu, std::vector<TextSample>& out) {
    const QImage picture = const_cast<QMenu*>(menu)->grab().toImage();
    for (QAction* a : menu->actions()) {
        if (!a->isVisible() || a->isSeparator() || !a->isEnabled()) continue;
        const QRect r = menu->actionGeometry(a);
        if (r.isEmpty()) continue;
        out.push_back(sampleOf(menu, a->text().remove(QLatin1Char('&')), r, colourOf(menu, QPalette::ButtonText).rgb(),
                               dominantColour(picture, r), a->font()));
    }
}

}  // namespace

QImage grab(QWidget* window, qreal dpr) {
    QImage picture(window->size() * dpr, QImage::Format_ARGB32);
    // With the ratio set before rendering, the painter works in logical units and fills the whole
    // image: 400 by 300 at 2 gives 800 by 600 pixels.
    picture.setDevicePixelRatio(dpr);
    // A popup with rounded corners leaves them unpainted.
    picture.fill(Qt::transparent);
    window->render(&picture);
    return picture;
}

void saveShots(QWidget* window, const QString& name, const QList<QWidget*>& popups) {
    // Popups are windows of their own, which rendering `window` leaves out. Screen positions
    // relate the two: a popup at (130, 240) over a window at (100, 200) is drawn at (30, 40).
    const QPoint origin = window->mapToGlobal(QPoint());
    for (const qreal dpr : {1.0, 2.0}) {
        QImage picture = grab(window, dpr);
        {
            // The inner block ends the painter before the picture is saved.
            QPainter p(&picture);
            for (QWidget* popup : popups)
                if (popup && popup->isVisible()) p.drawImage(popup->mapToGlobal(QPoint()) - origin, grab(popup, dpr));
        }
        const QString file = name + (dpr > 1 ? QStringLiteral("@2x.png") : QStringLiteral(".png"));
        picture.save(QDir(testArtifactDir()).filePath(file));
    }
}

// Counts every pixel of the area that lies in the picture. On a tie the colour that reached the
// count first wins: A B B A gives B. An area outside the picture gives 0.
QRgb dominantColour(const QImage& picture, const QRect& area) {
    QHash<QRgb, int> counts;
    const QRect r = area & picture.rect();
    QRgb best = 0;
    int most = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            // Forced opaque, so that pixels differing in alpha alone count as one colour.
            const QRgb c = picture.pixel(x, y) | 0xFF000000u;
            if (const int n = ++counts[c]; n > most) {
                most = n;
                best = c;
            }
        }
    return best;
}

double standOut(QWidget* window, const QWidget* mark, qreal dpr) {
    const QImage picture = grab(window, dpr);
    // Scaled here for dominantColour(); the unscaled rectangle goes to inkIn(), which multiplies
    // by `dpr` itself. Scaling both would look in the wrong place.
    const QRect area(mark->mapTo(window, QPoint()) * dpr, mark->size() * dpr);
    const QRgb ground = dominantColour(picture, area);
    return contrast(inkIn(picture, QRect(mark->mapTo(window, QPoint()), mark->size()), dpr, ground), ground);
}

std::vector<TextSample> readableTexts(QWidget* window) {
    if (auto* menu = qobject_cast<QMenu*>(window)) {
        std::vector<TextSample> out;
        collectMenu(menu, out);
        return out;
    }
    Collector c{window, grab(window), {}};
    const auto shown = [](const QWidget* w) { return w->isVisible() && w->isEnabled(); };
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        // Child windows such as dialogs are found as children too, but are not part of this
        // window's drawing.
        if (!shown(w) || w->isWindow()) continue;
        c.widget(w);
    }
    return c.out;
}

namespace {

// A sample whose widget has been deleted arrives as null and counts as unmarked; so does a
// property that was never set.
bool marked(const QWidget* w, const char* property) {
    for (; w; w = w->parentWidget())
        if (w->property(property).toBool()) return true;
    return false;
}

// Ignores alpha, so an excuse may be written as 0xRRGGBB and still match an opaque sample.
bool sameColour(QRgb a, QRgb b) {
    return (a | 0xFF000000u) == (b | 0xFF000000u);
}

// Every condition that is set must hold, and an unset one matches anything; an entry with none set
// would excuse all texts.
bool excusedBy(const Excused& e, const TextSample& s) {
    if (e.text && !sameColour(*e.text, s.colour)) return false;
    if (e.background && !sameColour(*e.background, s.background)) return false;
    return !e.markedBy || marked(s.widget, e.markedBy);
}

}  // namespace

std::vector<TextSample> poorContrast(const std::vector<TextSample>& texts, const std::vector<Excused>& excused) {
    std::vector<TextSample> out;
    for (const TextSample& s : texts) {
        // Meeting the ratio exactly passes. At 3.2, plain text of 16 px fails (needs 4.5) and text
        // of 20 px passes (needs 3).
        if (s.ratio >= s.required()) continue;
        if (std::none_of(excused.begin(), excused.end(), [&](const Excused& e) { return excusedBy(e, s); }))
            out.push_back(s);
    }
    return out;
}

std::string describe(const std::vector<TextSample>& samples) {
    std::ostringstream os;
    for (const TextSample& s : samples)
        os << "\n  " << s.where.toStdString() << " \"" << s.text.toStdString() << "\" " << hex(s.colour).toStdString()
           << " on " << hex(s.background).toStdString() << ": " << s.ratio << " (needs " << s.required() << ", "
           << s.pixelSize << " px" << (s.bold ? " bold" : "") << ")";
    return os.str();
}

Placements placements(const QWidget* root) {
    Placements out;
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->isWindow()) continue;
        out.insert(w, {w, QRect(w->mapTo(root, QPoint()), w->size())});
    }
    return out;
}

std::vector<std::string> movedSideways(const Placements& before, const Placements& after) {
    std::vector<std::string> out;
    for (auto it = before.begin(); it != before.end(); ++it) {
        // The key is a bare address that a new widget may reuse after a deletion. The QPointer
        // turns null then, so the key serves for lookup and is not dereferenced.
        if (!it->widget) continue;
        const auto later = after.find(it.key());
        if (later == after.end() || later->widget != it->widget) continue;
        const QRect a = it->rect, b = later->rect;
        // Vertical moves and height changes pass. Left 10 and width 200 becoming left 10 and width
        // 180 is reported.
        if (a.left() == b.left() && a.width() == b.width()) continue;
        std::ostringstream os;
        os << whereOf(it->widget).toStdString() << ": x " << a.left() << " → " << b.left() << ", width " << a.width()
           << " → " << b.width();
        out.push_back(os.str());
    }
    return out;
}

}  // namespace pixel_checks
