/*
 * Resolves paths against the source and build directories compiled in, so the working directory
 * doesn't matter.
 */
#include "tests/support/test_paths.h"

#include <QDir>

QString testSourcePath(const QString& relative) { return QDir(QStringLiteral(KORU_SOURCE_DIR)).filePath(relative); }

QString testBinaryPath(const QString& relative) { return QDir(QStringLiteral(KORU_BINARY_DIR)).filePath(relative); }

QString testArtifactDir() {
    const QString dir = testBinaryPath(QStringLiteral("test-artifacts"));
    // Creates missing parents too, and accepts a directory that already exists.
    QDir().mkpath(dir);
    return dir;
}
