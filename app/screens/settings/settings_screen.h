#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>

#include "app/desktop/autostart_entry.h"
#include "app/providers/vpn_provider.h"
#include "async/scheduler.h"

class InfoCard;
class QLabel;
class QVBoxLayout;
class Preferences;

// An on/off switch: a pill with a round knob, the accent colour when on.
class SettingSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The settings page, pushed on the window's page stack from the main screen's
// menu: how the client connects, and how it sits on the desktop. Every switch
// writes its preference (or the autostart entry) at once.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    SettingsScreen(VpnProvider& provider, Preferences& preferences, AutostartEntry autostart,
                   async::Scheduler& scheduler, QWidget* parent = nullptr);
    ~SettingsScreen() override;

    // A titled switch row appended to `rows`; `toggled` runs on the user's
    // change only, never when the page shows a state it was told.
    SettingSwitch* addSwitchRow(QVBoxLayout* rows, const QString& name, std::function<void(bool)> toggled);
    // The rows of the "Connection" card, where connection switches go.
    QVBoxLayout* connectionRows() const { return _connectionRows; }

    SettingSwitch* switchNamed(const QString& name) const;
    InfoCard* connectionCard() const { return _connectionCard; }
    InfoCard* desktopCard() const { return _desktopCard; }

private:
    void _rebuild();
    void _setTexts(const QString& name, const QString& title, const QString& subtitle);

    VpnProvider& _provider;
    Preferences& _prefs;
    AutostartEntry _autostart;
    async::Scheduler& _scheduler;
    VpnProvider::Subscription _listening;
    QLabel* _title = nullptr;
    InfoCard* _connectionCard = nullptr;
    InfoCard* _desktopCard = nullptr;
    QVBoxLayout* _connectionRows = nullptr;
    QVBoxLayout* _desktopRows = nullptr;
};
