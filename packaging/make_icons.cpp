// Scales the logo into the hicolor theme's app icons:
//   koruvpn_make_icons LOGO OUTDIR SIZE... → OUTDIR/<n>x<n>/apps/koruvpn.png
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: koruvpn_make_icons LOGO OUTDIR SIZE...\n");
        return 2;
    }
    // The image format plugins (JPEG) are found through the application.
    QCoreApplication app(argc, argv);
    const QImage logo(QString::fromLocal8Bit(argv[1]));
    if (logo.isNull()) {
        std::fprintf(stderr, "koruvpn_make_icons: cannot read %s\n", argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int size = QByteArray(argv[i]).toInt();
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        const QImage icon = logo.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (size <= 0 || !QDir().mkpath(dir) || !icon.save(dir + QStringLiteral("/koruvpn.png"), "PNG")) {
            std::fprintf(stderr, "koruvpn_make_icons: cannot write the %s px icon\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
