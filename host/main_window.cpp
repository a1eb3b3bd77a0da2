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
    // App's widgets use the engine's scheduler until they are gone (hiding
    // them on close stops their animations on it): they go before the engine.
    delete takeCentralWidget();
}
