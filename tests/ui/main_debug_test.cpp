/*
 * Drives the main screen's debug panel through its widgets: clicks on the product label bring up a
 * password field, the unlock code opens the panel, and the panel's log box collects what the VPN
 * service logs. Each test signs in, builds the screen and then taps, in that order, because the
 * helpers work on the `screen` pointer that makeScreen() sets. Pauses are steps of the fixture's
 * virtual scheduler, so the tests can check one side of a time limit and then the other.
 */
#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>

#include "app/screens/main/debug_log_panel.h"
#include "tests/support/pixels.h"
#include "tests/ui/main_fixture.h"

class MainDebugTest : public MainScreenTest {
protected:
    // Advances the clock only between clicks, so ten taps 100 ms apart span 900 ms and a single
    // tap ignores `apart`. A pause before the first tap is up to the caller.
    void tapProduct(int times, async::Duration apart) {
        for (int i = 0; i < times; ++i) {
            if (i > 0) scheduler.advance(apart);
            screen->productLabel()->click();
        }
        settle();
    }
    // Does not check the outcome, so it serves for wrong codes as well as the right one.
    void unlock(const QString& code) {
        screen->unlockField()->setText(code);
        QTest::keyClick(screen->unlockField(), Qt::Key_Return);
        settle();
    }
    // The unlocked panel's log box on a signed-in main screen.
    DebugLogBox* openLogBox() {
        // Returns null if the panel did not open, so callers assert on the result before using it.
        signIn();
        makeScreen();
        tapProduct(10, 100ms);
        unlock(settings.debugUnlockCode);
        return screen->logBox();
    }
};

// After nine quick taps and 2 s of silence, the tenth tap is the first of a new run: the counter
// reads 1, not 10.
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
    // Ten taps with 1400 ms gaps span 12.6 s and still count as one run, so the limit is on the
    // pause between two taps, not on the whole run.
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
    const QString info = screen->debugInfo();
    EXPECT_TRUE(info.startsWith(QStringLiteral("=== DEBUG INFO ===\n\nAPI Server: ") + settings.apiBaseUrl()));
    // The id, region and host come from signIn() and server() in the fixture; neither of them sets
    // the port.
    EXPECT_TRUE(info.contains(
        QStringLiteral("Server Count: 1\nSelected: kr-1\nHost: 127.0.0.1\nPort: 51820\nRegion: Korea\n")));
    EXPECT_TRUE(info.contains(QStringLiteral("Mode: KORUvpn\n\nError: None")));
    EXPECT_FALSE(info.contains(QStringLiteral("Config Host")));
    EXPECT_FALSE(info.contains(settings.debugUnlockCode)) << "the code is never shown";

    // The same gesture closes an open panel. The field is emptied too, so the code has to be typed
    // again next time.
    tapProduct(10, 100ms);
    EXPECT_FALSE(screen->showDebugPassword);
    EXPECT_FALSE(screen->showDebugPanel);
    EXPECT_FALSE(screen->debugPanel()->isVisible());
    EXPECT_EQ(screen->logBox(), nullptr);
    EXPECT_TRUE(screen->unlockField()->text().isEmpty());
}

TEST_F(MainDebugTest, ABurstOfLinesIsOneUpdateOfTheLast200) {
    DebugLogBox* box = openLogBox();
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
    // 10 + 189 = 199 ms since the last line, just short of the pause; the next 2 ms bring it to
    // 201.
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

TEST_F(MainDebugTest, PanelRowsIconsAndLineHeight) {
    DebugLogBox* box = openLogBox();
    ASSERT_NE(box, nullptr);
    for (int i = 0; i < 3; ++i) vpn->log(QStringLiteral("row %1").arg(i));
    // Longer than the 200 ms pause, so the rows are in the view before they are measured.
    scheduler.advance(300ms);
    settle();
    ASSERT_EQ(box->lines.size(), 3);

    // Each log row has 2 above and 2 below its line.
    QTextDocument* doc = box->view()->document();
    const QTextBlock first = doc->firstBlock();
    const QRectF a = doc->documentLayout()->blockBoundingRect(first);
    const QRectF b = doc->documentLayout()->blockBoundingRect(first.next());
    // Ascent plus descent is the height of the text alone, so the rest of the distance between two
    // row tops is padding.
    const qreal line = first.layout()->lineAt(0).ascent() + first.layout()->lineAt(0).descent();
    EXPECT_NEAR(b.top() - a.top(), line + 2 * DebugLogBox::kRowPadding, 1.0);

    // Copy and clear are drawn icons in the accent colour, named for screen readers.
    for (QToolButton* button : {box->copyButton(), box->clearButton()}) {
        const QImage icon = button->icon().pixmap(20, 20).toImage();
        // Counts nearly opaque pixels that are strong in blue and weak in red. Thresholds allow
        // for blended edges, while white or grey strokes fail the limit on red.
        int accent = 0;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x)
                if (qAlpha(icon.pixel(x, y)) > 200 && qBlue(icon.pixel(x, y)) > 200 && qRed(icon.pixel(x, y)) < 120)
                    ++accent;
        EXPECT_GT(accent, 10) << button->accessibleName().toStdString();
    }
    EXPECT_EQ(box->copyButton()->accessibleName(), QStringLiteral("Copy logs"));
    EXPECT_EQ(box->clearButton()->accessibleName(), QStringLiteral("Clear logs"));

    // The info block's lines stand 18 px apart (size 12 at line height 1.5),
    // as its pixels show: the tops of the ink of lines that begin with a
    // capital ("Server Count", "Selected", "Host", ...) follow each other at
    // that distance.
    QLabel* info = screen->debugInfoLabel();
    const QImage text = info->grab().toImage();
    // The corner pixel stands for the background, so the label must draw no text there.
    const QRgb background = text.pixel(0, 0);
    std::vector<int> tops;
    bool inked = false;
    // A pixel row is inked as soon as one pixel stands out from the background. Only the change
    // from blank to inked records a top, so a text line gives one entry however tall it is.
    for (int y = 0; y < text.height(); ++y) {
        bool row = false;
        for (int x = 0; x < text.width() && !row; ++x) row = contrast(text.pixel(x, y), background) > 1.5;
        if (row && !inked) tops.push_back(y);
        inked = row;
    }
    // Counts how often each distance occurs, because blank lines and lower first letters give
    // other distances. Tops at 3, 21, 39 and 75 give 18 twice and 36 once, so 18 is the most
    // common.
    std::map<int, int> gaps;
    for (std::size_t i = 1; i < tops.size(); ++i) ++gaps[tops[i] - tops[i - 1]];
    // On an empty map max_element() returns end(), which must not be dereferenced below.
    ASSERT_FALSE(gaps.empty());
    const auto common =
        std::max_element(gaps.begin(), gaps.end(), [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(common->first, VpnScreen::kDebugInfoLineHeight) << "most lines are this far apart";
    EXPECT_GE(common->second, 4);

    // The panel alone, on the page's colour.
    QImage panel(screen->debugPanel()->size(), QImage::Format_ARGB32);
    panel.fill(QColor::fromRgba(VpnScreen::kPage));
    // DrawChildren without DrawWindowBackground leaves out the panel's own window background, so
    // the page colour filled in above shows through.
    screen->debugPanel()->render(&panel, QPoint(), QRegion(), QWidget::DrawChildren);
    panel.save(testArtifactDir() + QStringLiteral("/main_debug_panel_itself.png"));
}
