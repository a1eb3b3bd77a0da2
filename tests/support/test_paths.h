#pragma once

#include <QString>

// Paths of the source tree, the build tree and the test artefacts directory
// (screenshots and logs kept after a run, never committed).
QString testSourcePath(const QString& relative);
QString testBinaryPath(const QString& relative);
QString testArtifactDir();
