// The payment view: result detection rules, the browser fallback, and the
// real embedded browser against the sandbox's pay pages in both completion
// styles (a redirect to the return address, and the completion text found by
// the page scripts). The browser needs a display.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QPushButton>
#include <QToolButton>

#include <cstdlib>

#include <signal.h>

#include "app/components/auth_common.h"
#include "app/screens/subscription/payment_helper_view.h"
#include "app/screens/subscription/payment_web_view_screen.h"
#include "app/screens/subscription/subscription_screen.h"
#include "tests/support/process_tree.h"
#include "tests/ui/subscription_fixture.h"

namespace {

// The browser cannot draw on the offscreen platform: under a display (Xvfb
// in the test command) this executable asks for a real one, before the
// application object exists. The engine's OpenGL set-up is left to the
// payment view, which makes it on first use as it does in the client.
const bool kPlatformChosen = [] {
    if (std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

bool hasDisplay() {
    const QString p = QGuiApplication::platformName();
    return p != QLatin1String("offscreen") && p != QLatin1String("minimal");
}

// Payment helpers and web engine processes this one started.
int browserProcesses() {
    int n = 0;
    for (qint64 pid : process_tree::descendants(QCoreApplication::applicationPid())) {
        process_tree::Entry e;
        if (process_tree::read(pid, &e) && !process_tree::ended(pid) &&
            (e.name == "koruvpn-payment" || e.name.startsWith("QtWebEngine")))
            ++n;
    }
    return n;
}

// Whether this process has mapped any of the web engine's libraries.
bool mapsWebEngine() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngine");
}

HelperPaymentView* helperView(PaymentWebViewScreen* screen) {
    return dynamic_cast<HelperPaymentView*>(screen->webView());
}

// The helper and everything under it, while it runs.
QList<qint64> helperTree(PaymentWebViewScreen* screen) {
    HelperPaymentView* view = helperView(screen);
    if (!view || !view->helperPid()) return {};
    return process_tree::descendants(view->helperPid()) << view->helperPid();
}

class PaymentViewTest : public BillingScreenTest {
protected:
    // The screens' time, real here (the browser runs in real time); it
    // outlives the window, which goes in TearDown.
    async::QtScheduler screenTime;

    // The order whose pay page the sandbox has served; empty before that.
    QString payUid() const {
        for (const auto& r : sandbox->requests()) {
            const QString path = QString::fromStdString(r["path"].get<std::string>());
            if (r["method"] == "GET" && path.startsWith(QStringLiteral("/pay/"))) return path.mid(5);
        }
        return {};
    }
    bool servedPayPage() const { return !payUid().isEmpty(); }
    // The view on the sandbox's account page, on a shown window's page stack.
    PaymentWebViewScreen* openAccountPage(bool ownWindow) {
        makeWindow()->show();
        PaymentWebViewScreen::Options o;
        o.extraCaFile = settings.extraCaFile;
        auto* view =
            new PaymentWebViewScreen(screenTime, sandbox->baseUrl() + QStringLiteral("/me/subscription?mobile=1"),
                                     QString::fromLatin1(SubscriptionScreen::kReturnUrl), o);
        if (ownWindow)
            PageNavigator::of(window)->pushWindow(view);
        else
            PageNavigator::of(window)->push(view);
        return view;
    }
    // What the sandbox was asked, for failure messages.
    std::string requestLine() const {
        std::string out;
        for (const auto& r : sandbox->requests())
            out += r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                   std::to_string(r["status"].get<int>()) + "; ";
        return out;
    }
};

}  // namespace

TEST(PaymentDetection, ResultPagesAndPhrases) {
    struct Case {
        const char* address;
        bool result;
    } cases[] = {
        {"https://pay.test/Payment/Success?id=1", true}, {"https://pay.test/x?STATUS=PAID", true},
        {"https://pay.test/pay_result", true},           {"https://pay.test/a#__koru_close__", true},
        {"https://pay.test/pay/abc?mobile=1", false},    {"https://pay.test/payment/failed", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PaymentWebViewScreen::_isResultPage(QString::fromLatin1(c.address)), c.result) << c.address;
    EXPECT_FALSE(PaymentWebViewScreen::loadPhrases().contains(QString::fromUtf8("결제완료")));
    EXPECT_TRUE(PaymentWebViewScreen::pollPhrases().contains(QString::fromUtf8("결제완료")));
    EXPECT_TRUE(PaymentWebViewScreen::detectionScript({QStringLiteral("it's done")}, QStringLiteral("paid|x"))
                    .contains(QStringLiteral("'it\\'s done'")));
}

TEST(PaymentFallback, AddressesThatAreNotHttpsAreNeverLoaded) {
    async::VirtualScheduler time;
    for (const char* address : {"http://127.0.0.1:1/pay/x?mobile=1", "", "file:///etc/passwd"}) {
        SCOPED_TRACE(address);
        QList<QUrl> opened;
        PaymentWebViewScreen::Options o;
        bool viewAsked = false;
        o.webViewAvailable = [&] {
            viewAsked = true;
            return true;
        };
        o.urlOpener = PaymentWebViewScreen::UrlOpener{[](const QUrl&) { return true; },
                                                      [&](const QUrl& u) {
                                                          opened << u;
                                                          return true;
                                                      }};
        QWidget host;
        auto* view = new PaymentWebViewScreen(time, QString::fromLatin1(address),
                                              QString::fromLatin1(SubscriptionScreen::kReturnUrl), o);
        PageNavigator::of(&host)->push(view);
        EXPECT_TRUE(viewAsked);
        EXPECT_TRUE(view->isFallback());
        EXPECT_EQ(view->webView(), nullptr) << "no engine was made for it";
        EXPECT_TRUE(opened.isEmpty()) << "handed to the browser instead";
    }
}

TEST(PaymentFallback, WithoutAWebViewThePaymentGoesToTheBrowser) {
    async::VirtualScheduler time;
    QList<QUrl> opened;
    PaymentWebViewScreen::Options o;
    o.webViewAvailable = [] { return false; };
    o.urlOpener = PaymentWebViewScreen::UrlOpener{[](const QUrl& u) { return u.scheme() == QLatin1String("https"); },
                                                  [&](const QUrl& u) {
                                                      opened << u;
                                                      return true;
                                                  }};
    QWidget host;
    host.resize(400, 700);
    auto* view = new PaymentWebViewScreen(time, QStringLiteral("https://127.0.0.1:1/pay/x?mobile=1"),
                                          QString::fromLatin1(SubscriptionScreen::kReturnUrl), o);
    PageNavigator::of(&host)->push(view);
    auto result = view->result();
    EXPECT_TRUE(view->isFallback());
    EXPECT_EQ(view->webView(), nullptr);
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://127.0.0.1:1/pay/x?mobile=1"))});
    auto* again = view->fallbackPanel()->findChild<QPushButton*>(QStringLiteral("openAgain"));
    host.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(again->height(), 40);
    EXPECT_FALSE(again->icon().isNull()) << "a drawn icon, not a glyph";
    again->click();
    EXPECT_EQ(opened.size(), 2);
    view->fallbackPanel()->findChild<QPushButton*>(QStringLiteral("fallbackCancel"))->click();
    ASSERT_TRUE(result.isDone());
    EXPECT_EQ(awaitTask(async::run([result]() -> async::Task<std::optional<bool>> {
                  co_return co_await result;
              })).value.value(),
              std::nullopt);
}

TEST_F(PaymentViewTest, PaidInTheEmbeddedBrowserInBothCompletionStyles) {
    if (!hasDisplay()) GTEST_SKIP() << "skipped: the embedded browser needs a display (run the ui label under Xvfb)";
    signInBob();
    bool firstView = true;
    for (const char* mode : {"redirect", "completed"}) {
        SCOPED_TRACE(mode);
        sandbox->clear();
        sandbox->configure({{"pay_page_mode", mode}});
        delete window;
        window = nullptr;
        SubscriptionScreen::Options o;
        o.localeName = [] { return std::optional<QString>(QStringLiteral("en_US")); };
        auto* screen = new SubscriptionScreen(*provider, screenTime, o, makeWindow());
        window->show();
        ASSERT_TRUE(spinUntil([&] { return !screen->_loading; }));
        // The browser runs in processes of its own, started by the first payment view only.
        if (firstView) {
            EXPECT_EQ(browserProcesses(), 0) << "the web engine runs before any payment view";
        }
        screen->_selectPlan(13);
        (void)screen->_handleSubscribe();

        // The pay page has been served and its load has ended (it starts
        // before the request goes out).
        PaymentWebViewScreen* view = nullptr;
        ASSERT_TRUE(spinUntil(
            [&] {
                auto* nav = PageNavigator::of(screen);
                view = nav ? qobject_cast<PaymentWebViewScreen*>(nav->top()) : nullptr;
                return view && view->webView() && !view->isLoading() && servedPayPage();
            },
            30000))
            << "the pay page never loaded";
        ASSERT_FALSE(view->isFallback()) << "the pay page was refused";
        EXPECT_TRUE(view->webView()->url().path().startsWith(QStringLiteral("/pay/")));
        EXPECT_TRUE(view->webView()->url().query().contains(QStringLiteral("mobile=1")));
        EXPECT_TRUE(view->isPolling());
        if (firstView) {
            EXPECT_GT(browserProcesses(), 1) << "the helper and the engine's processes under it";
        }
        EXPECT_FALSE(mapsWebEngine()) << "the engine is in the client";
        firstView = false;

        view->webView()->runJavaScript(QStringLiteral("document.getElementById('pay').click();"));
        ASSERT_TRUE(spinUntil([&] { return !screen->_processing; }, 30000))
            << "the payment was never detected; requests: " << requestLine();
        EXPECT_EQ(sandbox->requestsTo(QStringLiteral("/pay/") + payUid() + QStringLiteral("/submit")).size(), 1u);
        ASSERT_NE(screen->successDialog(), nullptr);
        EXPECT_EQ(provider->user()->productName, QStringLiteral("Premium 12 months"));
    }
}

// The window torn down while the payment is open (the client quitting): the
// payment page goes with the pages under it, and the subscription screen's
// flow, which waited for it, ends without touching them.
TEST_F(PaymentViewTest, WindowGoneWhileThePaymentIsOpen) {
    signInBob();
    SubscriptionScreen::Options o;
    o.localeName = [] { return std::optional<QString>(QStringLiteral("en_US")); };
    makeWindow()->show();
    auto* screen = new SubscriptionScreen(*provider, screenTime, o);
    PageNavigator* nav = PageNavigator::of(window);
    nav->push(screen);
    ASSERT_TRUE(spinUntil([&] { return !screen->_loading; }));
    screen->_selectPlan(13);
    (void)screen->_handleSubscribe();
    ASSERT_TRUE(spinUntil([&] { return qobject_cast<PaymentWebViewScreen*>(nav->top()); }));
    // Raised over the payment window, the screen's page goes after it.
    screen->raise();
    delete window;
    window = nullptr;
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(sandbox->requestsTo(QStringLiteral("/api/billing/subscribe/confirm")).empty());
}

TEST_F(PaymentViewTest, BackArrowLeavesWithoutResultAndStopsPolling) {
    if (!hasDisplay()) GTEST_SKIP() << "skipped: the embedded browser needs a display (run the ui label under Xvfb)";
    auto* view = openAccountPage(false);
    auto result = view->result();
    ASSERT_TRUE(view->isPolling());
    QPointer<PaymentWebViewScreen> alive = view;
    view->findChild<QToolButton*>(QStringLiteral("paymentBack"))->click();
    EXPECT_FALSE(view->isPolling());
    ASSERT_TRUE(result.isDone());
    // Popped pages go with the deferred deletions, which a bare event pump skips.
    ASSERT_TRUE(spinUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !alive;
    }));
}

// A card issuer's verification window: a pop-up of the payment page opens in
// a window of the payment view's own, under the same rules (the return
// address ends the payment from there too), and goes with the view.
TEST_F(PaymentViewTest, PopUpsOpenInAChildWindowUnderTheSameRules) {
    if (!hasDisplay()) GTEST_SKIP() << "skipped: the embedded browser needs a display (run the ui label under Xvfb)";
    auto* view = openAccountPage(true);
    auto result = view->result();
    ASSERT_TRUE(spinUntil([&] { return view->webView() && !view->isLoading(); }, 30000));
    ASSERT_FALSE(view->isFallback());

    view->webView()->runJavaScript(QStringLiteral("window.open('/me/subscription?popup=1', 'verify');"));
    ASSERT_TRUE(spinUntil([&] { return helperView(view)->popups() == 1; })) << "no pop-up window opened";
    EXPECT_FALSE(result.isDone());
    const QList<qint64> tree = helperTree(view);
    // The pop-up sends the user to the return address: the payment is done.
    view->webView()->runJavaScript(QStringLiteral("window.open('', 'verify').location.href = '%1?imp_success=true';")
                                       .arg(QString::fromLatin1(SubscriptionScreen::kReturnUrl)));
    ASSERT_TRUE(spinUntil([&] { return result.isDone(); }));
    EXPECT_EQ(awaitTask(async::run([result]() -> async::Task<std::optional<bool>> {
                  co_return co_await result;
              })).value.value(),
              std::optional<bool>(true));
    // The pop-up goes with the view, and the view with its helper.
    ASSERT_TRUE(spinUntil([&] { return process_tree::running(tree).isEmpty(); }, 15000));
}

// The helper's input is its only way in and its end: closed (the client let
// go of the view, quit or crashed), the helper and every process of the
// engine under it end; a line past the bound ends it as well, and so does the
// death of the process that started it while the input stays open (here a
// shell in the client's place, killed).
TEST_F(PaymentViewTest, HelperEndsWithItsChannel) {
    if (!hasDisplay()) GTEST_SKIP() << "skipped: the embedded browser needs a display (run the ui label under Xvfb)";
    const QString program = HelperPaymentView::program();
    ASSERT_FALSE(program.isEmpty()) << "no koruvpn-payment beside libApp.so";
    enum class End { closeInput, overlongLine, parentKilled };
    for (const End end : {End::closeInput, End::overlongLine, End::parentKilled}) {
        SCOPED_TRACE(end == End::closeInput     ? "input closed"
                     : end == End::overlongLine ? "line past the bound"
                                                : "parent killed");
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (end == End::parentKilled) {
            // What this process writes reaches the helper through the shell's
            // pipe, which a process outside the helper keeps open for a while
            // after the shell is gone: only the parent's death can end it. (A
            // shell's job reads /dev/null unless told otherwise.)
            helper.start(
                QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("exec 3<&0; { cat <&3; sleep 20; } | \"$0\" & wait"), program});
        } else {
            helper.start(program, {});
        }
        helper.write(payment_channel::encode({{"op", "setup"}, {"returnUrl", "koruvpn://pay/result"}}));
        helper.write(payment_channel::encode({{"op", "load"}, {"url", "about:blank"}}));
        payment_channel::LineBuffer lines(payment_channel::kMaxLineFromHelper);
        bool loaded = false;
        ASSERT_TRUE(spinUntil(
            [&] {
                lines.append(helper.readAllStandardOutput());
                while (auto m = lines.next()) loaded = loaded || m->value("ev") == QLatin1String("finished");
                return loaded;
            },
            30000))
            << "the helper never loaded a page";
        qint64 helperPid = helper.processId();
        if (end == End::parentKilled) {
            helperPid = 0;
            for (const qint64 pid : process_tree::descendants(helper.processId())) {
                process_tree::Entry e;
                if (process_tree::read(pid, &e) && e.name == "koruvpn-payment" && !helperPid) helperPid = pid;
            }
            ASSERT_NE(helperPid, 0) << "no helper under the shell";
        }
        const QList<qint64> tree = process_tree::descendants(helperPid) << helperPid;
        EXPECT_GT(tree.size(), 1) << "no engine process under the helper";
        switch (end) {
            case End::closeInput:
                helper.closeWriteChannel();
                break;
            case End::overlongLine:
                helper.write(QByteArray(payment_channel::kMaxLineToHelper + 1, 'x'));
                break;
            case End::parentKilled:
                ::kill(pid_t(helper.processId()), SIGKILL);
                break;
        }
        ASSERT_TRUE(spinUntil([&] { return process_tree::running(tree).isEmpty(); }, 15000))
            << process_tree::running(tree).size() << " processes left";
        ASSERT_TRUE(helper.state() == QProcess::NotRunning || helper.waitForFinished(5000));
        if (end != End::parentKilled) {
            EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
        }
    }
    // Not started by the client: nothing to speak to, nothing done.
    QProcess stray;
    stray.setStandardInputFile(QStringLiteral("/dev/null"));
    stray.start(program, {});
    ASSERT_TRUE(stray.waitForFinished(10000));
    EXPECT_EQ(stray.exitCode(), 2);
}
