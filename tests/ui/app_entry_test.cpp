#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "app/app_router.h"
#include "app/koru_vpn_app.h"
#include "async/virtual_scheduler.h"
#include "channels/engine_entry.h"
#include "channels/messenger.h"

extern "C" int koruvpn_app_entry(channels::BinaryMessenger*, QWidget*, async::Scheduler*);

namespace {

TEST(AppEntry, PreparesTheHostsWindowAndStartsTheApplication) {
    async::VirtualScheduler scheduler;
    channels::InProcessMessenger messenger(scheduler);
    // What the host makes: a window with a content widget.
    auto window = std::make_unique<QWidget>();
    auto* content = new QWidget(window.get());
    (new QVBoxLayout(window.get()))->addWidget(content);

    KoruAppEntryFn entry = &koruvpn_app_entry;
    ASSERT_EQ(entry(&messenger.appSide(), content, &scheduler), 0);
    auto* root = content->findChild<KoruVpnApp*>();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->router()->currentKey(), QStringLiteral("splash"));

    // The window is prepared once the event loop runs.
    scheduler.runUntilIdle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(400, 700));
    EXPECT_EQ(window->minimumSize(), QSize(400, 700));
    EXPECT_EQ(window->maximumSize(), QSize(400, 700));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));

    // The dark theme and Roboto hold for the whole application.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor::fromRgba(0xFF1A1A2E));
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), QColor::fromRgba(0xFF4FC3F7));
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), QStringLiteral("Roboto"));
    EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));

    // The splash gives way after its limit even though nothing has signed in.
    scheduler.advance(AppRouter::kSplashLimit);
    EXPECT_EQ(root->router()->currentKey(), QStringLiteral("login_0"));
}

TEST(AppEntry, RefusesToStartWithoutItsInputs) {
    async::VirtualScheduler scheduler;
    QWidget content;
    EXPECT_NE(koruvpn_app_entry(nullptr, nullptr, &scheduler), 0);
    EXPECT_NE(koruvpn_app_entry(nullptr, &content, nullptr), 0);
}

}  // namespace
