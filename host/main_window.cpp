#include "host/main_window.h"

#include <QWidget>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    resize(kWidth, kHeight);

    _engine = std::make_unique<UiEngine>();

    // Installing the content must not resize the window.
    const QRect frame = geometry();
    auto* content = new QWidget(this);
    setCentralWidget(content);
    setGeometry(frame);

    // App brings its own platform facilities; nothing else is registered here.
    auto& vpnManager = host::VpnManager::shared();
    _channels = std::make_shared<host::PlatformChannels>(vpnManager);
    _channels->setupChannels(_engine->hostMessenger());
    vpnManager.setDelegate(_channels);

    setWindowTitle(QStringLiteral("koruvpn"));

    // App starts once the channels answer, so its first calls find them.
    _engine->start(content);
}

MainWindow::~MainWindow() {
    // App's objects use the engine's scheduler and messenger until the process
    // exits: its widgets while they are hidden and destroyed after this, its
    // singletons in the exit handlers. So the engine is never destroyed.
    (void)_engine.release();
}
