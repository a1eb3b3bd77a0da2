#pragma once

// What a reader's eye makes of pixels: relative luminance and contrast ratio
// as the web's accessibility guidelines define them (4.5 for text, 3 for
// large text and shapes).

#include <QImage>
#include <QRect>
#include <QRgb>
#include <algorithm>
#include <cmath>

inline double luminance(QRgb c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

inline double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast between any two pixels of `area`: a text's against
// what lies under it.
inline double contrastIn(const QImage& picture, const QRect& area) {
    double lo = 1, hi = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const double l = luminance(picture.pixel(x, y));
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
    return (hi + 0.05) / (lo + 0.05);
}
