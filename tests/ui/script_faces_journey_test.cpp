// The face CJK text takes beside Roboto on the real screens: the one of the
// UI language's region, named rather than left to the toolkit's fallback, and
// of a stroke weight that matches the Latin text next to it.

#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <cmath>

#include "app/components/info_card.h"
#include "tests/support/pixel_checks.h"
#include "tests/ui/app_journey_fixture.h"

namespace {

class ScriptFaces : public AppJourney {
protected:
    void useLanguage(const QString& lang) {
        (void)provider().changeLanguage(lang);
        ASSERT_TRUE(spinUntil([&] { return provider().languageCode() == lang; }));
    }
    // The language is kept in the preferences the next test starts from.
    void TearDown() override {
        if (root && root->hasProvider()) (void)provider().changeLanguage(QStringLiteral("en"));
        AppJourney::TearDown();
    }
};

// The family each run of `text` is drawn in with `font`, in order.
QStringList facesOf(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList out;
    for (const QGlyphRun& run : layout.glyphRuns()) out << run.rawFont().familyName();
    return out;
}

// The mean ink of `label`'s glyphs over the boxes they cover, drawn in the
// window at `dpr`: 1 for solid blocks of the text's colour, 0 for none. Each
// run of inked columns is one glyph (or a few touching ones), boxed from its
// highest to its lowest inked row, so that the measure does not depend on
// how much of the em square a script fills.
double strokeDarkness(QWidget* window, QLabel* label, qreal dpr) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QImage picture = pixel_checks::grab(window, dpr);
    const QRect area(label->mapTo(window, QPoint()) * dpr, label->size() * dpr);
    const double ground = qGray(pixel_checks::dominantColour(picture, area));
    const double full = qGray(label->palette().color(label->foregroundRole()).rgb()) - ground;
    const auto ink = [&](int x, int y) { return (qGray(picture.pixel(x, y)) - ground) / full; };
    const auto inked = [&](int x) {
        for (int y = area.top(); y <= area.bottom(); ++y)
            if (ink(x, y) >= 0.05) return true;
        return false;
    };
    double sum = 0, boxes = 0;
    for (int x = area.left(); x <= area.right();) {
        if (!inked(x)) {
            ++x;
            continue;
        }
        const int from = x;
        while (x <= area.right() && inked(x)) ++x;
        int top = area.bottom(), bottom = area.top();
        for (int cx = from; cx < x; ++cx)
            for (int y = area.top(); y <= area.bottom(); ++y) {
                const double v = ink(cx, y);
                if (v >= 0.05) top = std::min(top, y), bottom = std::max(bottom, y);
                sum += std::max(0.0, v);
            }
        boxes += double(x - from) * (bottom - top + 1);
    }
    return boxes > 0 ? sum / boxes : 0;
}

}  // namespace

// Han characters take the forms of the UI language's region, in a widget with
// a font of its own and in one with the application's; switching the
// language switches them without a restart.
TEST_F(ScriptFaces, HanTextTakesTheFaceOfTheLanguagesRegion) {
    signIn(kAlice, kAlicePassword);
    auto* main = screen<VpnScreen>();
    ASSERT_NE(main, nullptr);
    const QString han = QString::fromUtf8("设置直骨");
    const struct {
        const char* lang;
        const char* face;
    } cases[] = {
        {"zh", "Noto Sans CJK SC"}, {"ja", "Noto Sans CJK JP"}, {"ko", "Noto Sans CJK KR"}, {"en", "Noto Sans CJK KR"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        useLanguage(QString::fromLatin1(c.lang));
        for (const QWidget* w :
             {static_cast<const QWidget*>(main->welcomeLabel()), static_cast<const QWidget*>(main->topBarMenu())}) {
            EXPECT_EQ(facesOf(han, w->font()).join(QLatin1Char(',')).toStdString(), c.face)
                << w->metaObject()->className();
        }
    }
}

// Korean beside Latin text of the same size and weight on the main screen is
// as dark: closer to Roboto's own weight than half the way to its next
// weight, which is how far a reader notices one face as heavier.
TEST_F(ScriptFaces, KoreanIsAsDarkAsTheLatinTextBesideIt) {
    signIn(kAlice, kAlicePassword);
    auto* main = screen<VpnScreen>();
    ASSERT_NE(main, nullptr);
    useLanguage(QStringLiteral("ko"));
    QLabel* label = main->welcomeLabel();
    const QFont shipped = label->font();
    const QString latin = QStringLiteral("Connect Server settings");
    const QString korean = QString::fromUtf8("연결 서버 설정 로그아웃");
    const struct {
        QFont::Weight weight;
        QFont::Weight next;  // Roboto's neighbouring weight, for the scale
    } cases[] = {{QFont::Normal, QFont::Medium}};
    for (const auto& c : cases) {
        for (const qreal dpr : {1.0, 2.0}) {
            SCOPED_TRACE(std::to_string(c.weight) + " at " + std::to_string(dpr));
            const auto darkness = [&](const QString& text, QFont::Weight weight) {
                QFont f = shipped;
                f.setWeight(weight);
                label->setFont(f);
                label->setText(text);
                return strokeDarkness(window.get(), label, dpr);
            };
            const double ko = darkness(korean, c.weight);
            const double en = darkness(latin, c.weight);
            const double step = std::abs(std::log(darkness(latin, c.next) / en));
            ASSERT_GT(en, 0.1) << "no Latin text found";
            EXPECT_LT(std::abs(std::log(ko / en)), step / 2)
                << "Korean " << ko << ", Latin " << en << ", next weight's step " << step;
        }
    }
    label->setFont(shipped);
}
