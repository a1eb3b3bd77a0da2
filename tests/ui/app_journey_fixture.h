#pragma once

// The application as it is wired, for journeys through its screens: the App
// library started through its entry point (its own platform, state holder and
// screens, nothing stood in), the sandbox service over TLS on loopback,
// driven through the widgets a user sees.

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "app/app_router.h"
#include "app/components/auth_common.h"
#include "app/components/circular_progress.h"
#include "app/koru_vpn_app.h"
#include "app/platform/client_settings.h"
#include "app/screens/account/native_login_screen.h"
#include "app/screens/account/reset_password_screen.h"
#include "app/screens/account/signup_screen.h"
#include "app/screens/main/tray_controller.h"
#include "app/screens/main/vpn_provider_holder.h"
#include "app/screens/main/vpn_screen.h"
#include "app/screens/settings/settings_screen.h"
#include "app/screens/subscription/payment_helper_view.h"
#include "app/screens/subscription/payment_web_view_screen.h"
#include "app/screens/subscription/subscription_screen.h"
#include "app/screens/support/support_screen.h"
#include "async/qt_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/pixel_checks.h"
#include "tests/support/process_tree.h"
#include "tests/support/sandbox_service.h"
#include "tests/support/spin_until.h"
#include "tests/support/test_paths.h"
#include "tests/ui/app_process.h"

extern "C" int koruvpn_app_entry(channels::BinaryMessenger*, QWidget*, async::Scheduler*);

namespace {

// The payment page needs a real display: under one (Xvfb in the test
// command) this executable asks for it before the application object exists.
const bool kPlatformChosen = [] {
    if (std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

const QString kAlice = QStringLiteral("alice@koruvpn.test");
const QString kAlicePassword = QStringLiteral("alice-pass-1");

inline void typeInto(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// What a page must leave as it found it.
struct ProviderState {
    bool loggedIn = false;
    QString userId;
    QString token;
    VpnState vpnState = VpnState::disconnected;
    QString selection;
    qsizetype servers = 0;
    bool operator==(const ProviderState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ProviderState& s) {
    return os << "{loggedIn=" << s.loggedIn << " user=" << s.userId.toStdString() << " token=" << !s.token.isEmpty()
              << " state=" << int(s.vpnState) << " selection=" << s.selection.toStdString() << " servers=" << s.servers
              << "}";
}

class AppJourney : public SandboxSuiteTest {
protected:
    static async::QtScheduler& scheduler() { return appProcessScheduler(); }
    static channels::InProcessMessenger& messenger() { return appProcessMessenger(); }

    void SetUp() override {
        ASSERT_NE(sandbox, nullptr) << startError.toStdString();
        // The process keeps the settings of the first start; the sandbox is one for the suite.
        static const bool settingsSet = [] {
            ClientSettings::setCurrent(sandbox->settings());
            return true;
        }();
        (void)settingsSet;
        sandbox->clear();
        window = std::make_unique<QWidget>();
        auto* content = new QWidget(window.get());
        (new QVBoxLayout(window.get()))->addWidget(content);
        window->layout()->setContentsMargins(0, 0, 0, 0);
        ASSERT_EQ(koruvpn_app_entry(&messenger().appSide(), content, &scheduler()), 0);
        root = content->findChild<KoruVpnApp*>();
        ASSERT_NE(root, nullptr);
        ASSERT_TRUE(spinUntil([&] { return key().startsWith(QStringLiteral("login_")) && !fading(); }))
            << "start-up never reached the sign-in screen: " << key().toStdString();
    }

    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString key() const { return root ? root->router()->currentKey() : QString(); }
    bool fading() const { return root->router()->isTransitioning(); }
    VpnProvider& provider() const { return static_cast<VpnProviderHolder&>(root->provider()).provider(); }
    PageNavigator* navigator() const { return PageNavigator::of(window.get()); }
    QWidget* topPage() const { return navigator()->top(); }
    template <typename T>
    T* screen() const {
        return qobject_cast<T*>(root->router()->currentScreen());
    }

    ProviderState state() const {
        const VpnProvider& p = provider();
        ProviderState s;
        s.loggedIn = p.isLoggedIn();
        s.userId = p.user() ? p.user()->userId : QString();
        s.token = p.accessToken().value_or(QString());
        s.vpnState = p.vpnState();
        s.selection = p.selection().id;
        s.servers = p.servers().size();
        return s;
    }

    // What the user sees on top: the page above the router's screen, else that screen.
    QWidget* shown() const {
        QWidget* page = topPage();
        return page ? page : root->router()->currentScreen();
    }
    bool onMainScreen() const { return key() == QStringLiteral("vpn") && !topPage() && !fading(); }
    bool onSignIn() const { return key().startsWith(QStringLiteral("login_")) && !topPage(); }

    void signIn(const QString& email, const QString& password) {
        auto* login = screen<NativeLoginScreen>();
        ASSERT_NE(login, nullptr);
        typeInto(login->emailField()->lineEdit(), email);
        typeInto(login->passwordField()->lineEdit(), password);
        login->signInButton()->click();
        ASSERT_TRUE(spinUntil([&] { return onMainScreen(); })) << "no main screen after signing in";
    }

    void menu(const QString& menuKey) {
        auto* main = screen<VpnScreen>();
        ASSERT_NE(main, nullptr);
        for (QAction* a : main->topBarMenu()->actions())
            if (a->data().toString() == menuKey) return a->trigger();
        FAIL() << "no menu entry " << menuKey.toStdString();
    }

    void backArrow() {
        QWidget* page = topPage();
        ASSERT_NE(page, nullptr);
        auto* back = page->findChild<QToolButton*>(QStringLiteral("backButton"));
        if (!back) back = page->findChild<QToolButton*>(QStringLiteral("paymentBack"));
        ASSERT_NE(back, nullptr) << "page " << page->objectName().toStdString() << " has no back arrow";
        ASSERT_TRUE(back->isVisible());
        back->click();
    }

    // Escape as the window gets it, through the window system's key path.
    void escape() {
        QWidget* target = topPage() ? topPage()->window() : window.get();
        // The tests share one display, where another one's window may hold
        // the focus: the window is made the active one as the user's click would.
        QApplication::setActiveWindow(target);
        ASSERT_EQ(QApplication::activeWindow(), target);
        QTest::keyClick(target->windowHandle(), Qt::Key_Escape);
    }

    template <typename T>
    T* waitForPage() {
        T* page = nullptr;
        EXPECT_TRUE(spinUntil([&] { return (page = qobject_cast<T*>(topPage())) != nullptr; }))
            << "no " << T::staticMetaObject.className() << " on top";
        return page;
    }

    // "Checking payment..." stands with its spinner in the middle of the busy
    // button, the two side by side.
    static void checkingPaymentSpinnerBesideItsCaption(QWidget* subscription) {
        auto* button = subscription->findChild<QPushButton*>(QStringLiteral("subscribeButton"));
        ASSERT_NE(button, nullptr);
        auto* spinner = button->findChild<QWidget*>(QStringLiteral("subscribeSpinner"));
        auto* caption = button->findChild<QLabel*>(QStringLiteral("subscribeCaption"));
        ASSERT_TRUE(spinner && caption);
        EXPECT_EQ(caption->text().toStdString(), "Checking payment...");
        const QRect s = spinner->geometry(), c = caption->geometry();
        const int inkLeft = c.left() + caption->contentsRect().left();
        EXPECT_GE(inkLeft - s.right(), 4);
        EXPECT_LE(inkLeft - s.right(), 16) << "the spinner stands away from its caption";
        const int captionRight = c.left() + caption->fontMetrics().horizontalAdvance(caption->text());
        EXPECT_NEAR((s.left() + captionRight) / 2.0, button->width() / 2.0, 3) << "the pair is not in the middle";
    }

    // Each FAQ tile is as tall as its question laid out at the tile's width,
    // with the help mark centred beside it, and is heard by its question.
    static void faqTilesFitTheirQuestions(QWidget* support) {
        int tiles = 0;
        for (QLabel* q : support->findChildren<QLabel*>(QStringLiteral("faqQuestion"))) {
            SCOPED_TRACE(q->text().toStdString());
            auto* header = qobject_cast<QPushButton*>(q->parentWidget()->parentWidget());
            ASSERT_NE(header, nullptr);
            ++tiles;
            EXPECT_EQ(q->height(), q->heightForWidth(q->width())) << "the question is not laid out at its width";
            EXPECT_EQ(header->height(), std::max(q->height(), 22) + 24);
            QLabel* mark = nullptr;
            for (QLabel* l : q->parentWidget()->findChildren<QLabel*>())
                if (l != q && l->text() == QLatin1String("?")) mark = l;
            ASSERT_NE(mark, nullptr);
            EXPECT_NEAR(mark->mapTo(header, mark->rect().center()).y(), q->mapTo(header, q->rect().center()).y(), 1);
            EXPECT_EQ(header->accessibleName().toStdString(), q->text().toStdString());
        }
        EXPECT_EQ(tiles, 9);
    }

    std::unique_ptr<QWidget> window;
    QPointer<KoruVpnApp> root;
};

}  // namespace
