#pragma once

#include <QMainWindow>
#include <memory>

#include "host/platform_channels.h"
#include "host/ui_engine.h"

// The single main window: it embeds the UI engine, which runs App in the
// window's content, serves the channels App drives the tunnel through, and is
// what the tunnel manager reports to.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Sized for App's fixed main screen, in logical pixels.
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 700;

    // Another client of this desktop session runs and now shows itself.
    bool handedOver() const { return _engine->handedOver(); }

private:
    std::unique_ptr<UiEngine> _engine;
    std::shared_ptr<host::PlatformChannels> _channels;
};
