#pragma once

#include <QImage>
#include <QPainter>
#include <QRect>
#include <algorithm>
#include <cmath>

// The raster engine hands a fill of 96 rows or more to helper threads and
// waits for them; for the small areas of an animation frame, waking them costs
// more than the work. Calls f for bands of r short enough to stay on the
// painting thread at this device pixel ratio.
template <typename F>
void forEachBand(const QRect& r, double devicePixelRatio, F&& f) {
    const int rows = std::max(1, static_cast<int>(std::floor(64 / std::max(devicePixelRatio, 1.0))));
    for (int y = r.top(); y <= r.bottom(); y += rows)
        f(QRect(r.left(), y, r.width(), std::min(rows, r.bottom() + 1 - y)));
}

// Copies one part of a picture (drawn at its device pixel ratio, its top left
// corner at `origin`) to the same place, band by band. Paint events copy their
// region one rectangle at a time: one copy clipped to a region of several
// rectangles goes through the raster engine's span clipping, which costs more
// than the pixels it saves.
void drawPicturePart(QPainter& p, const QRect& part, const QImage& picture, QPoint origin = {});
