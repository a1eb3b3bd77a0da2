#pragma once

// Shared by the component tests: a shown window to put components in, and
// small checks on what they paint and expose.

#include <QAccessible>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "async/virtual_scheduler.h"
#include "tests/support/test_paths.h"

inline bool near(const QColor& a, const QColor& b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

inline void saveArtifact(const QImage& image, const QString& name) {
    image.save(QDir(testArtifactDir()).filePath(name));
}

inline QAccessibleInterface* accessible(QObject* o) {
    return QAccessible::queryAccessibleInterface(o);
}

// A shown window to put components in, so that they count as on screen.
class ComponentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<QWidget>();
        window->resize(400, 400);
        layout = new QVBoxLayout(window.get());
    }
    void showWindow() {
        window->show();
        scheduler.runUntilIdle();
    }

    async::VirtualScheduler scheduler;
    std::unique_ptr<QWidget> window;
    QVBoxLayout* layout = nullptr;
};
