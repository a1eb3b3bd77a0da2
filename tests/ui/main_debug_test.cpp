#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include "app/screens/main/debug_log_panel.h"
#include "tests/ui/main_fixture.h"

class MainDebugTest : public MainScreenTest {
protected:
    void tapProduct(int times, async::Duration apart) {
        for (int i = 0; i < times; ++i) {
            if (i > 0) scheduler.advance(apart);
            screen->productLabel()->click();
        }
        settle();
    }
    void unlock(const QString& code) {
        screen->unlockField()->setText(code);
        QTest::keyClick(screen->unlockField(), Qt::Key_Return);
        settle();
    }
};

TEST_F(MainDebugTest, NineTapsAndAPauseStartTheCountAgain) {
    signIn();
    makeScreen();
    tapProduct(9, 100ms);
    scheduler.advance(2s);
    tapProduct(1, 0ms);
    EXPECT_FALSE(screen->showDebugPassword);
    EXPECT_EQ(screen->productTapCount, 1);
    EXPECT_FALSE(screen->unlockField()->isVisible());
}

TEST_F(MainDebugTest, TenTapsShowTheFieldTenMoreHideEverything) {
    signIn();
    makeScreen();
    tapProduct(10, 1400ms);
    ASSERT_TRUE(screen->showDebugPassword);
    EXPECT_TRUE(screen->unlockField()->isVisible());
    EXPECT_EQ(screen->unlockField()->echoMode(), QLineEdit::Password);

    unlock(QStringLiteral("wrong"));
    EXPECT_FALSE(screen->showDebugPanel);
    EXPECT_FALSE(screen->debugPanel()->isVisible());
    EXPECT_EQ(screen->unlockField()->text(), QStringLiteral("wrong")) << "a wrong code stays in the field";
    EXPECT_FALSE(screen->messageBar()->isVisible());

    unlock(settings.debugUnlockCode);
    ASSERT_TRUE(screen->showDebugPanel);
    EXPECT_TRUE(screen->debugPanel()->isVisible());
    ASSERT_NE(screen->logBox(), nullptr);
    const QString info = screen->debugInfoLabel()->text();
    EXPECT_TRUE(info.startsWith(QStringLiteral("=== DEBUG INFO ===\n\nAPI Server: ") + settings.apiBaseUrl()));
    EXPECT_TRUE(info.contains(
        QStringLiteral("Server Count: 1\nSelected: kr-1\nHost: 127.0.0.1\nPort: 51820\nRegion: Korea\n")));
    EXPECT_TRUE(info.contains(QStringLiteral("Mode: KORUvpn\n\nError: None")));
    EXPECT_FALSE(info.contains(QStringLiteral("Config Host")));
    EXPECT_FALSE(info.contains(settings.debugUnlockCode)) << "the code is never shown";

    tapProduct(10, 100ms);
    EXPECT_FALSE(screen->showDebugPassword);
    EXPECT_FALSE(screen->showDebugPanel);
    EXPECT_FALSE(screen->debugPanel()->isVisible());
    EXPECT_EQ(screen->logBox(), nullptr);
    EXPECT_TRUE(screen->unlockField()->text().isEmpty());
}

TEST_F(MainDebugTest, ABurstOfLinesIsOneUpdateOfTheLast200) {
    signIn();
    makeScreen();
    tapProduct(10, 100ms);
    unlock(settings.debugUnlockCode);
    DebugLogBox* box = screen->logBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->emptyLabel()->isVisible());
    EXPECT_EQ(box->emptyLabel()->text(), QStringLiteral("No logs yet"));
    const int before = box->updateCount();
    for (int i = 0; i < 250; ++i) {
        vpn->log(QStringLiteral("line %1").arg(i));
        if (i % 25 == 24) scheduler.advance(10ms);  // 250 lines within 100 ms
    }
    EXPECT_EQ(box->updateCount(), before);
    // The last line came 10 ms ago.
    scheduler.advance(189ms);
    EXPECT_EQ(box->updateCount(), before) << "the 200 ms pause starts after the last line";
    scheduler.advance(2ms);
    EXPECT_EQ(box->updateCount(), before + 1);
    ASSERT_EQ(box->lines.size(), 200);
    EXPECT_TRUE(box->lines.first().endsWith(QStringLiteral("line 50")));
    EXPECT_TRUE(box->lines.last().endsWith(QStringLiteral("line 249")));
    EXPECT_TRUE(box->view()->isVisible());
    EXPECT_EQ(box->view()->document()->blockCount(), 200);
    screenshot(QStringLiteral("debug_panel"));

    box->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), box->lines.join(QLatin1Char('\n')));
    EXPECT_TRUE(screen->messageBar()->isVisible());
    EXPECT_EQ(screen->messageBar()->text(), QStringLiteral("✅ 200줄 로그가 클립보드에 복사되었습니다"));
    scheduler.advance(2001ms);
    EXPECT_FALSE(screen->messageBar()->isVisible());

    box->clearButton()->click();
    EXPECT_TRUE(box->lines.isEmpty());
    EXPECT_TRUE(box->emptyLabel()->isVisible());
}
