#include "app/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace theme {

namespace {
// QRgb is laid out as 0xAARRGGBB, so the leading FF means opaque; QColor::fromRgba keeps that
// alpha.
constexpr QRgb kMutedText = 0xFFB0BEC5;
constexpr QRgb kDisabledText = 0xFF607D8B;

// Where Debian's fonts-roboto puts the files.
const char* const kRobotoDirs[] = {
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF",
    "/usr/share/fonts/truetype/roboto/unhinted",
    "/usr/share/fonts/truetype/roboto/hinted",
};
// Left to fallback, the toolkit takes whichever CJK family fontconfig ranks
// first for a script (Japanese forms for Chinese text) and keeps it for the
// process; named, each script takes the face meant for it.
QString currentCjk = QStringLiteral("Noto Sans CJK KR");

QStringList families() {
    return {kFontFamily, currentCjk};
}
}  // namespace

// The search runs on the first call and its answer, even a false one, is kept until the process
// ends. The font database needs the GUI application object, so construct that first.
bool loadRoboto() {
    static const bool available = [] {
        if (QFontDatabase::hasFamily(kFontFamily)) return true;
        for (const char* dir : kRobotoDirs) {
            const QDir d(QString::fromLatin1(dir));
            // A missing directory gives an empty list. The pattern takes Roboto-Bold.ttf but not
            // RobotoCondensed-Bold.ttf, because the hyphen must follow the name directly.
            for (const QString& file : d.entryList({QStringLiteral("Roboto-*.ttf")}, QDir::Files)) {
                QFontDatabase::addApplicationFont(d.filePath(file));
            }
        }
        // The family is looked up again instead of counting added files, since its name is what
        // font() relies on.
        return QFontDatabase::hasFamily(kFontFamily);
    }();
    return available;
}

QString cjkFamily(const QString& languageCode) {
    if (languageCode == QLatin1String("ja")) return QStringLiteral("Noto Sans CJK JP");
    if (languageCode == QLatin1String("zh")) return QStringLiteral("Noto Sans CJK SC");
    return QStringLiteral("Noto Sans CJK KR");
}

QFont font(int pixelSize, QFont::Weight weight) {
    QFont f;
    f.setFamilies(families());
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

void apply(QApplication& app, const QString& title) {
    loadRoboto();
    QLocale::setDefault(QLocale(QLocale::English));
    app.setApplicationDisplayName(title);

    // Fusion draws every standard control from the palette, so the dark
    // scheme holds for dialogs and menus as well.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

    QPalette p;
    const QColor white(Qt::white);
    p.setColor(QPalette::Window, QColor::fromRgba(kPageBackground));
    p.setColor(QPalette::WindowText, white);
    p.setColor(QPalette::Base, QColor::fromRgba(kSurface));
    p.setColor(QPalette::AlternateBase, QColor::fromRgba(kPrimaryContainer));
    p.setColor(QPalette::Text, white);
    p.setColor(QPalette::Button, QColor::fromRgba(kSurface));
    p.setColor(QPalette::ButtonText, white);
    p.setColor(QPalette::BrightText, QColor::fromRgba(kError));
    p.setColor(QPalette::Highlight, QColor::fromRgba(kAccent));
    p.setColor(QPalette::HighlightedText, QColor::fromRgba(kOnPrimary));
    p.setColor(QPalette::Link, QColor::fromRgba(kAccent));
    p.setColor(QPalette::LinkVisited, QColor::fromRgba(kAccent));
    p.setColor(QPalette::ToolTipBase, QColor::fromRgba(kCard));
    p.setColor(QPalette::ToolTipText, white);
    p.setColor(QPalette::PlaceholderText, QColor::fromRgba(kMutedText));
    p.setColor(QPalette::Light, QColor::fromRgba(kPrimaryContainer));
    p.setColor(QPalette::Midlight, QColor::fromRgba(kPrimaryContainer));
    p.setColor(QPalette::Mid, QColor::fromRgba(kSurface));
    p.setColor(QPalette::Dark, QColor::fromRgba(kBackground));
    p.setColor(QPalette::Shadow, Qt::black);
    // Must follow the calls above: setColor without a group writes the active, inactive and
    // disabled groups alike and would overwrite this grey.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor::fromRgba(kDisabledText));
    }
    app.setPalette(p);

    QFont base = font(14);
    app.setFont(base);
}

void useLanguage(const QString& languageCode) {
    const QString cjk = cjkFamily(languageCode);
    if (cjk == currentCjk) return;
    currentCjk = cjk;
    // The toolkit keeps a font's fallback engine, keyed by its first family
    // alone, for as long as the font database stays as it is: a change to
    // the database (a font added and taken away again) is its way to drop
    // them, so that the next text shaped takes the new face.
    QDir fonts(QString::fromLatin1(kRobotoDirs[0]));
    for (const char* dir : kRobotoDirs)
        if (QDir(QString::fromLatin1(dir)).exists(QStringLiteral("Roboto-Regular.ttf"))) {
            fonts.setPath(QString::fromLatin1(dir));
            break;
        }
    const int added = QFontDatabase::addApplicationFont(fonts.filePath(QStringLiteral("Roboto-Regular.ttf")));
    if (added >= 0) QFontDatabase::removeApplicationFont(added);

    QFont base = QApplication::font();
    base.setFamilies(families());
    QApplication::setFont(base);
    // A font a widget was given, and a window's (a menu keeps the one it had
    // when it was polished), keeps the families it was made with.
    for (QWidget* w : QApplication::allWidgets()) {
        if (!w->testAttribute(Qt::WA_SetFont) && !w->isWindow()) continue;
        QFont f = w->font();
        if (f.families().value(0) != kFontFamily || f.families() == families()) continue;
        f.setFamilies(families());
        w->setFont(f);
    }
}

}  // namespace theme
