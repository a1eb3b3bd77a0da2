// Every page reachable and leavable in the application as it is wired: the
// App library started through its entry point (its own platform, state
// holder and screens, nothing stood in), the sandbox service over TLS on
// loopback, driven through the widgets a user sees. Each journey ends on the
// screen it started from with the state holder as it was.

#include "tests/support/pixel_checks.h"
#include "tests/ui/app_journey_fixture.h"

namespace {

// Colours the design fixes below the usual contrast, each by name; nothing
// else is let through.
const std::vector<pixel_checks::Excused> kExcused = {
    {"field labels and hints of the light forms: grey #98A2B8", 0xFF98A2B8, std::nullopt},
    {"accent-blue text of the light forms (text and outlined buttons, the chosen tab and language)", 0xFF0288D1,
     std::nullopt},
    {"error red text of the light forms and event plans", 0xFFE53935, std::nullopt},
    {"white on accent blue: the main buttons, the Connect button, the chosen device count", 0xFFFFFFFF, 0xFF0288D1},
    {"white on red: the Disconnect button", 0xFFFFFFFF, 0xFFE53935},
    {"the Extend button: white on the accent #4FC3F7", 0xFFFFFFFF, 0xFF4FC3F7},
    {"a free event plan the user has had, drawn faded as not open to choose", std::nullopt, std::nullopt, "blocked"},
};

// What a person sees of `w`: saved at 1× and 2× beside the other artefacts
// ("journey_<name>"), and every text on it readable against what lies behind
// it. `fromScreen`: the web engine draws past the widgets' own painting, so on
// a display its window at 1× is taken from the screen.
void look(QWidget* w, const QString& name, bool fromScreen = false, const QList<QWidget*>& popups = {}) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QString file = QStringLiteral("journey_") + name;
    pixel_checks::saveShots(w, file, popups);
    QScreen* screen = w->screen();
    if (fromScreen && QGuiApplication::platformName() == QLatin1String("xcb") && screen)
        screen->grabWindow(w->winId()).save(QDir(testArtifactDir()).filePath(file + QStringLiteral(".png")));
    for (QWidget* shown : QList<QWidget*>{w} + popups) {
        if (!shown || !shown->isVisible()) continue;
        const auto texts = pixel_checks::readableTexts(shown);
        EXPECT_FALSE(texts.empty()) << name.toStdString() << ": no text found on " << shown->objectName().toStdString();
        const auto poor = pixel_checks::poorContrast(texts, kExcused);
        EXPECT_TRUE(poor.empty()) << name.toStdString() << ": texts below their contrast"
                                  << pixel_checks::describe(poor);
    }
}

class NavigationJourney : public AppJourney {};

}  // namespace

TEST_F(NavigationJourney, MainScreenToSubscriptionAndSupportAndBack) {
    signIn(kAlice, kAlicePassword);
    const ProviderState before = state();
    ASSERT_TRUE(before.loggedIn);
    auto* main = screen<VpnScreen>();

    struct Leg {
        const char* name;
        QString menuKey;
        bool byEscape;
    } legs[] = {
        {"subscription by back arrow", QStringLiteral("extend"), false},
        {"subscription by Escape", QStringLiteral("extend"), true},
        {"support by back arrow", QStringLiteral("support"), false},
        {"support by Escape", QStringLiteral("support"), true},
        {"settings by back arrow", QStringLiteral("settings"), false},
        {"settings by Escape", QStringLiteral("settings"), true},
    };
    for (const Leg& leg : legs) {
        SCOPED_TRACE(leg.name);
        menu(leg.menuKey);
        QWidget* page = leg.menuKey == QLatin1String("extend")
                            ? static_cast<QWidget*>(waitForPage<SubscriptionScreen>())
                        : leg.menuKey == QLatin1String("support") ? static_cast<QWidget*>(waitForPage<SupportScreen>())
                                                                  : waitForPage<SettingsScreen>();
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->isVisible());
        EXPECT_EQ(page->geometry(), QRect(QPoint(0, 0), window->size())) << "the page covers the window";
        QPointer<QWidget> gone = page;
        if (leg.byEscape)
            escape();
        else
            backArrow();
        ASSERT_TRUE(spinUntil([&] { return gone.isNull() && onMainScreen(); })) << "the page did not leave";
        EXPECT_EQ(screen<VpnScreen>(), main) << "the same main screen, not a new one";
        EXPECT_TRUE(main->isVisible());
        EXPECT_EQ(state(), before);
    }
}

// The tray's "Settings" leads to the same page, over the main screen, in the
// window it brings up; Escape leaves it.
TEST_F(NavigationJourney, TheTraysSettingsOpenTheSettingsPage) {
    signIn(kAlice, kAlicePassword);
    window->hide();
    TrayController::shared()._onMenuItem(QStringLiteral("settings"));
    auto* settings = waitForPage<SettingsScreen>();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(settings->geometry(), QRect(QPoint(0, 0), window->size()));
    QPointer<QWidget> gone = settings;
    escape();
    ASSERT_TRUE(spinUntil([&] { return gone.isNull() && onMainScreen(); }));
}

// Every page and overlay of a signed-in user in English and in Korean, each
// looked at: the main screen, its menu, language sheet and sign-out overlay,
// support's three tabs, the subscription screen and its language sheet, and
// the settings.
TEST_F(NavigationJourney, EveryPageInEnglishAndKorean) {
    signIn(kAlice, kAlicePassword);
    auto* main = screen<VpnScreen>();
    ASSERT_NE(main, nullptr);
    // The language is kept in the preferences the next test starts from.
    struct BackToEnglish {
        VpnProvider& p;
        ~BackToEnglish() { (void)p.changeLanguage(QStringLiteral("en")); }
    } restore{provider()};
    for (const QString& lang : {QStringLiteral("en"), QStringLiteral("ko")}) {
        SCOPED_TRACE(lang.toStdString());
        (void)provider().changeLanguage(lang);
        ASSERT_TRUE(spinUntil([&] { return provider().languageCode() == lang; }));
        spinUntil([] { return false; }, 200);
        look(window.get(), QStringLiteral("main_") + lang);

        QMenu* topMenu = main->topBarMenu();
        topMenu->popup(main->mapToGlobal(QPoint(main->width() - 8, 48)));
        ASSERT_TRUE(spinUntil([&] { return topMenu->isVisible(); }));
        look(window.get(), QStringLiteral("main_menu_") + lang, false, {topMenu});
        topMenu->hide();

        main->_showLanguagePicker();
        ASSERT_TRUE(spinUntil([&] { return main->languageSheet() && main->languageSheet()->isVisible(); }));
        spinUntil([] { return false; }, 400);
        look(window.get(), QStringLiteral("main_languages_") + lang);
        main->_closeLanguagePicker();
        ASSERT_TRUE(spinUntil([&] { return !main->languageSheet() || !main->languageSheet()->isVisible(); }));

        main->_setShowLogoutDialog(true);
        ASSERT_TRUE(spinUntil([&] { return main->logoutOverlay() && main->logoutOverlay()->isVisible(); }));
        spinUntil([] { return false; }, 300);
        look(window.get(), QStringLiteral("main_sign_out_") + lang);
        main->_setShowLogoutDialog(false);
        ASSERT_TRUE(spinUntil([&] { return !main->logoutOverlay() || !main->logoutOverlay()->isVisible(); }));

        menu(QStringLiteral("support"));
        auto* support = waitForPage<SupportScreen>();
        ASSERT_NE(support, nullptr);
        auto* tabs = support->findChild<QTabWidget*>(QStringLiteral("supportTabs"));
        ASSERT_NE(tabs, nullptr);
        ASSERT_EQ(tabs->count(), 3);
        ASSERT_TRUE(spinUntil([&] { return !support->_historyLoading; }));
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            spinUntil([] { return false; }, 200);
            look(window.get(), QStringLiteral("support_tab%1_").arg(i + 1) + lang);
            if (i == 0) faqTilesFitTheirQuestions(support);
        }
        escape();
        ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));

        menu(QStringLiteral("extend"));
        auto* subscription = waitForPage<SubscriptionScreen>();
        ASSERT_NE(subscription, nullptr);
        if (subscription->_lang != lang) (void)subscription->_changeLanguage(lang);
        ASSERT_TRUE(spinUntil([&] { return !subscription->_loading && subscription->_lang == lang; }));
        spinUntil([] { return false; }, 200);
        look(window.get(), QStringLiteral("subscription_") + lang);
        auto* selector = subscription->findChild<QWidget*>(QStringLiteral("connectionsSelector"));
        auto* scroll = subscription->findChild<QScrollArea*>(QStringLiteral("planScroll"));
        ASSERT_TRUE(selector && scroll);
        scroll->ensureWidgetVisible(selector);
        spinUntil([] { return false; }, 200);
        look(window.get(), QStringLiteral("subscription_devices_") + lang);
        subscription->_showLanguagePicker();
        ASSERT_TRUE(
            spinUntil([&] { return subscription->languageSheet() && subscription->languageSheet()->isVisible(); }));
        spinUntil([] { return false; }, 200);
        look(window.get(), QStringLiteral("subscription_languages_") + lang);
        subscription->languageSheet()->deleteLater();
        ASSERT_TRUE(spinUntil([&] { return !subscription->languageSheet(); }));
        backArrow();
        ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));

        menu(QStringLiteral("settings"));
        ASSERT_NE(waitForPage<SettingsScreen>(), nullptr);
        spinUntil([] { return false; }, 200);
        look(window.get(), QStringLiteral("settings_") + lang);
        escape();
        ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));
    }
}

// What pops up over the main screen stays inside the window's rectangle on
// the screen: the top bar's menu (a window of its own, with rounded corners),
// the language sheet and the expired dialog.
TEST_F(NavigationJourney, MenusSheetsAndDialogsStayInsideTheWindow) {
    signIn(kAlice, kAlicePassword);
    auto* main = screen<VpnScreen>();
    ASSERT_NE(main, nullptr);
    const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
    auto within = [&](QWidget* w) { return inside.contains(QRect(w->mapToGlobal(QPoint(0, 0)), w->size())); };

    // The menu opens from its button at the bar's right end, as a click opens it.
    auto* menuButton = main->topBar()->findChild<QToolButton*>();
    QList<QToolButton*> buttons = main->topBar()->findChildren<QToolButton*>();
    for (QToolButton* b : buttons)
        if (b->menu()) menuButton = b;
    ASSERT_NE(menuButton->menu(), nullptr);
    QMenu* menu = main->topBarMenu();
    bool seen = false;
    QTimer::singleShot(300, menu, [&] {
        seen = menu->isVisible();
        EXPECT_TRUE(within(menu)) << "menu at " << menu->x() << "," << menu->y() << " " << menu->width() << "x"
                                  << menu->height();
        // Its own shape: the corners are not painted, the middle of its edge is.
        const QImage shape = menu->grab().toImage();
        EXPECT_LT(qAlpha(shape.pixel(0, 0)), 64);
        EXPECT_LT(qAlpha(shape.pixel(shape.width() - 1, shape.height() - 1)), 64);
        EXPECT_EQ(qAlpha(shape.pixel(shape.width() / 2, 1)), 255);
        // On the screen: Xvfb has no compositing manager, so a corner that
        // is merely transparent shows black; it must show the window behind.
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            const QRect at(menu->mapToGlobal(QPoint(0, 0)), menu->size());
            const QImage seen = menu->screen()->grabWindow(0, at.x(), at.y(), at.width(), at.height()).toImage();
            const QImage behind = pixel_checks::grab(window.get());
            const QPoint origin = at.topLeft() - window->mapToGlobal(QPoint(0, 0));
            EXPECT_EQ(QColor(seen.pixel(seen.width() / 2, 1)).name().toStdString(),
                      QColor(shape.pixel(shape.width() / 2, 1)).name().toStdString())
                << "the menu is not where the screen is grabbed";
            for (const QPoint corner : {QPoint(0, 0), QPoint(at.width() - 1, 0), QPoint(0, at.height() - 1),
                                        QPoint(at.width() - 1, at.height() - 1)}) {
                const QRgb expected = behind.pixel(origin + corner) | 0xFF000000u;
                const QRgb shown = seen.pixel(corner) | 0xFF000000u;
                EXPECT_NE(expected, 0xFF000000u) << "the window is black behind the corner: proves nothing";
                EXPECT_EQ(QColor(shown).name().toStdString(), QColor(expected).name().toStdString())
                    << "the menu's corner at " << corner.x() << "," << corner.y();
            }
        }
        menu->close();
    });
    menuButton->click();
    ASSERT_TRUE(spinUntil([&] { return seen && !menu->isVisible(); }));

    main->_showLanguagePicker();
    ASSERT_TRUE(spinUntil([&] { return main->languageSheet() && main->languageSheet()->isVisible(); }));
    spinUntil([] { return false; }, 400);
    EXPECT_TRUE(within(main->languageSheet()));
    main->_closeLanguagePicker();

    AuthUser expired;
    expired.subscriptionExpired = true;
    main->_showExpiredDialog(expired);
    ASSERT_TRUE(spinUntil([&] { return main->currentDialog() && main->currentDialog()->isVisible(); }));
    EXPECT_TRUE(within(main->currentDialog()));
    main->currentDialog()->reject();
    ASSERT_TRUE(spinUntil([&] { return onMainScreen() && !main->currentDialog(); }));
}

// While the sign-in is on its way its button keeps the dark screen's look:
// no light slab on the dark card, and a spinner that stands out from it.
TEST_F(NavigationJourney, TheBusySignInButtonStaysOnTheDarkScreensLook) {
    sandbox->inject({{"path", "/api/auth/mlogin"}, {"delay_ms", 1500}});
    auto* login = screen<NativeLoginScreen>();
    ASSERT_NE(login, nullptr);
    typeInto(login->emailField()->lineEdit(), kAlice);
    typeInto(login->passwordField()->lineEdit(), kAlicePassword);
    login->signInButton()->click();
    LoadingButton* button = login->signInButton();
    ASSERT_TRUE(spinUntil([&] { return button->isBusy() && button->spinner()->isVisible(); }));
    spinUntil([] { return false; }, 300);  // the spinner's arc has grown
    look(window.get(), QStringLiteral("account_login_busy"));
    const QImage picture = pixel_checks::grab(window.get());
    const QRgb fill =
        pixel_checks::dominantColour(picture, QRect(button->mapTo(window.get(), QPoint()), button->size()));
    EXPECT_LT(luminance(fill), 0.2) << "a light slab on the dark screen: " << QColor(fill).name().toStdString();
    EXPECT_GE(pixel_checks::standOut(window.get(), button->spinner()), 3.0);
    ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));
}

// A page that grows long enough to scroll stays where it was: the contact
// form keeps its fields' width when the history fills the page.
TEST_F(NavigationJourney, TheContactPageStaysPutWhenItsHistoryMakesItScroll) {
    signIn(kAlice, kAlicePassword);
    menu(QStringLiteral("support"));
    auto* support = waitForPage<SupportScreen>();
    ASSERT_NE(support, nullptr);
    support->tabs()->setCurrentIndex(1);
    ASSERT_TRUE(spinUntil([&] { return !support->_historyLoading; }));
    auto* page = support->findChild<QWidget*>(QStringLiteral("contactTab"));
    auto* area = qobject_cast<QScrollArea*>(page->parentWidget()->parentWidget());
    ASSERT_NE(area, nullptr);
    spinUntil([] { return false; }, 200);
    ASSERT_EQ(area->verticalScrollBar()->maximum(), 0) << "the page scrolled before its history came";
    const pixel_checks::Placements before = pixel_checks::placements(page);

    SandboxService::json history = SandboxService::json::array();
    for (int i = 0; i < 10; ++i)
        history.push_back({{"id", i},
                           {"subject", "Question number " + std::to_string(i)},
                           {"message", "Something about the connection that needs an answer."},
                           {"status", i % 2 ? "answered" : "pending"},
                           {"created_at", "2026-12-2" + std::to_string(i % 10)}});
    sandbox->inject(
        {{"path", "/api/support/inquiries"}, {"method", "GET"}, {"status", 200}, {"body", {{"inquiries", history}}}});
    support->findChild<QPushButton*>(QStringLiteral("refreshHistory"))->click();
    ASSERT_TRUE(spinUntil([&] { return !support->_historyLoading && support->_inquiries.size() == 10; }));
    spinUntil([] { return false; }, 200);
    ASSERT_GT(area->verticalScrollBar()->maximum(), 0) << "the history did not make the page scroll";
    const std::vector<std::string> moved = pixel_checks::movedSideways(before, pixel_checks::placements(page));
    std::string list;
    for (const std::string& m : moved) list += "\n  " + m;
    EXPECT_TRUE(moved.empty()) << "moved sideways:" << list;
    auto* bar = area->findChild<QScrollBar*>(QStringLiteral("overlayScrollBar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    look(window.get(), QStringLiteral("support_contact_history"));
    escape();
    ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));
}

TEST_F(NavigationJourney, SignInToResetAndBack) {
    const ProviderState before = state();
    auto* login = screen<NativeLoginScreen>();
    ASSERT_NE(login, nullptr);
    look(window.get(), QStringLiteral("account_login"));
    for (bool byEscape : {false, true}) {
        SCOPED_TRACE(byEscape ? "Escape" : "back arrow");
        login->resetPasswordButton()->click();
        auto* reset = waitForPage<ResetPasswordScreen>();
        ASSERT_NE(reset, nullptr);
        if (!byEscape) look(window.get(), QStringLiteral("account_reset"));
        QPointer<QWidget> gone = reset;
        if (byEscape)
            escape();
        else
            backArrow();
        ASSERT_TRUE(spinUntil([&] { return gone.isNull() && onSignIn(); }));
        EXPECT_EQ(screen<NativeLoginScreen>(), login);
        EXPECT_TRUE(login->isVisible());
        EXPECT_EQ(state(), before);
    }
}

// A new user: sign-up gets a session at once and goes on to buying a plan;
// back from there is the main screen, whose connect button then offers the
// plan again through the expired dialog.
TEST_F(NavigationJourney, SignUpToSubscriptionWithASessionThenExpiredDialogToRenewAndBack) {
    const QString email = QStringLiteral("journey-%1@koruvpn.test").arg(getpid());
    auto* login = screen<NativeLoginScreen>();
    ASSERT_NE(login, nullptr);
    login->signupButton()->click();
    auto* signup = waitForPage<SignupScreen>();
    ASSERT_NE(signup, nullptr);
    look(window.get(), QStringLiteral("account_signup_step1"));
    // The step lines run through the middle of the dots they join.
    ASSERT_EQ(signup->stepLines().size(), 2);
    for (QWidget* line : signup->stepLines()) {
        const int lineMiddle = line->mapTo(window.get(), line->rect().center()).y();
        for (QWidget* dot : signup->stepDots()) {
            auto* circle = dot->findChild<QLabel*>(QStringLiteral("circle"));
            ASSERT_NE(circle, nullptr);
            EXPECT_NEAR(circle->mapTo(window.get(), circle->rect().center()).y(), lineMiddle, 1);
        }
    }

    typeInto(signup->emailField()->lineEdit(), email);
    signup->sendButton()->click();
    ASSERT_TRUE(spinUntil([&] { return signup->codeSent() && !signup->isSending(); }));
    const QString code = sandbox->lastCode(email, QStringLiteral("signup"));
    ASSERT_FALSE(code.isEmpty());
    typeInto(signup->codeField()->lineEdit(), code);
    signup->verifyButton()->click();
    ASSERT_TRUE(spinUntil([&] { return signup->step() == 2; }));
    typeInto(signup->passwordField()->lineEdit(), QStringLiteral("journey-pass-9"));
    typeInto(signup->confirmationField()->lineEdit(), QStringLiteral("journey-pass-9"));
    look(window.get(), QStringLiteral("account_signup_step2"));
    // Under the pointer the password's eye stays inside the light field: no
    // dark square behind it.
    QToolButton* eye = signup->passwordField()->obscureToggle();
    ASSERT_NE(eye, nullptr);
    QTest::mouseMove(eye);
    ASSERT_TRUE(spinUntil([&] { return eye->underMouse(); }, 2000));
    spinUntil([] { return false; }, 100);
    look(window.get(), QStringLiteral("account_signup_step2_eye"));
    const QImage hovered = pixel_checks::grab(window.get());
    const QRgb behindEye =
        pixel_checks::dominantColour(hovered, QRect(eye->mapTo(window.get(), QPoint()), eye->size()));
    EXPECT_LT(contrast(behindEye, kAuthFieldFill), 1.15) << QColor(behindEye).name().toStdString();
    signup->submitButton()->click();

    auto* subscription = waitForPage<SubscriptionScreen>();
    ASSERT_NE(subscription, nullptr);
    EXPECT_EQ(navigator()->depth(), 1) << "the subscription screen took the sign-up page's place";
    EXPECT_TRUE(provider().isLoggedIn()) << "the new account has no session";
    ASSERT_TRUE(provider().user().has_value());
    EXPECT_EQ(provider().user()->email.value_or(QString()), email);
    ASSERT_TRUE(spinUntil([&] { return !subscription->_loading && !fading(); }));
    EXPECT_EQ(key(), QStringLiteral("vpn"));
    EXPECT_TRUE(subscription->isVisible());
    look(window.get(), QStringLiteral("signup_subscription"));
    const ProviderState signedUp = state();

    backArrow();
    ASSERT_TRUE(spinUntil([&] { return onMainScreen(); })) << "back from the subscription screen is the main screen";
    auto* main = screen<VpnScreen>();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->isVisible());

    // No plan yet: the connect button opens the expired dialog, whose main
    // button opens the subscription screen.
    main->connectButton()->click();
    ASSERT_TRUE(spinUntil([&] { return main->currentDialog() != nullptr; }));
    look(main->currentDialog(), QStringLiteral("main_expired_dialog"));
    QPushButton* renew = nullptr;
    for (QPushButton* b : main->currentDialog()->findChildren<QPushButton*>())
        if (b->text() == QLatin1String("Renew") || b->text() == QLatin1String("Purchase Plan")) renew = b;
    ASSERT_NE(renew, nullptr);
    renew->click();
    subscription = waitForPage<SubscriptionScreen>();
    ASSERT_NE(subscription, nullptr);
    QPointer<QWidget> gone = subscription;
    escape();
    ASSERT_TRUE(spinUntil([&] { return gone.isNull() && onMainScreen(); }));
    EXPECT_EQ(screen<VpnScreen>(), main);
    EXPECT_EQ(main->currentDialog(), nullptr);
    ProviderState after = state();
    EXPECT_EQ(after, signedUp);
}

// The payment page opens in a window of its own over the main window and
// leaves by its back arrow, its Escape key or the window's close button; a
// pay address that cannot be put on the payment host shows the browser panel
// and loads nothing. The page runs in a helper process, whose window is in the
// payment window; when the page is gone, so is every process of the helper.
TEST_F(NavigationJourney, SubscriptionToPaymentViewAndBack) {
    signIn(kAlice, kAlicePassword);
    const ProviderState before = state();
    menu(QStringLiteral("extend"));
    auto* subscription = waitForPage<SubscriptionScreen>();
    ASSERT_NE(subscription, nullptr);
    ASSERT_TRUE(spinUntil([&] { return !subscription->_loading; }));
    const bool display = QGuiApplication::platformName() == QLatin1String("xcb");

    enum class Leave { backArrow, escape, closeButton };
    struct Leg {
        const char* name;
        Leave leave;
        const char* refusedPayUrl;  // the service's pay address, when not its own
    } legs[] = {
        {"back arrow", Leave::backArrow, nullptr},
        {"Escape", Leave::escape, nullptr},
        {"window close button", Leave::closeButton, nullptr},
        {"foreign address the strict parse refuses", Leave::backArrow, "https://elsewhere.test/pay/a b"},
    };
    for (const Leg& leg : legs) {
        SCOPED_TRACE(leg.name);
        QList<qint64> helperTree;
        sandbox->clear();
        if (leg.refusedPayUrl)
            sandbox->inject({{"path", "/api/checkout/prepare"},
                             {"status", 200},
                             {"body", {{"success", true}, {"pay_url", leg.refusedPayUrl}, {"merchant_uid", "m-1"}}}});
        subscription->_selectPlan(13);
        (void)subscription->_handleSubscribe();
        PaymentWebViewScreen* payment = waitForPage<PaymentWebViewScreen>();
        ASSERT_NE(payment, nullptr);
        if (leg.leave == Leave::backArrow && !leg.refusedPayUrl) checkingPaymentSpinnerBesideItsCaption(subscription);
        EXPECT_TRUE(payment->isWindow()) << "the payment page shares the main window";
        EXPECT_EQ(payment->size(), window->size());
        EXPECT_TRUE(subscription->isVisible()) << "the page under the payment window is gone";
        if (leg.refusedPayUrl) {
            EXPECT_TRUE(payment->isFallback());
            EXPECT_TRUE(payment->paymentUrl().isEmpty()) << payment->paymentUrl().toStdString();
            auto* again = payment->fallbackPanel()->findChild<QPushButton*>(QStringLiteral("openAgain"));
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again->size(), QSize(200, 40));
            EXPECT_EQ(again->icon().pixmap(18, 18).toImage(),
                      authIcon(AuthIcon::refresh, QColor::fromRgba(kAuthAccent), 18).pixmap(18, 18).toImage())
                << "\"Open Again\" shows another icon than refresh";
            spinUntil([] { return false; }, 300);
            look(payment, QStringLiteral("payment_fallback"));
        } else if (display) {
            // Until its first page has come the view is blank: the spinner and
            // the 2-px line show instead, from the first moment on.
            auto* line = payment->findChild<QWidget*>(QStringLiteral("paymentProgress"));
            ASSERT_NE(line, nullptr);
            int loadingFrames = 0;
            const auto whileLoading = [&] {
                if (!payment->isLoading()) return;
                ++loadingFrames;
                EXPECT_TRUE(line->isVisible()) << "no 2-px line while the page loads";
                EXPECT_EQ(payment->shownBody()->objectName().toStdString(), "paymentSpinner");
            };
            whileLoading();
            EXPECT_GT(loadingFrames, 0) << "the page opened as if loaded";
            ASSERT_TRUE(spinUntil([&] { return whileLoading(), payment->webView(); }));
            auto* view = dynamic_cast<HelperPaymentView*>(payment->webView());
            ASSERT_NE(view, nullptr);
            // The pay page's address comes from the helper once it navigates.
            ASSERT_TRUE(
                spinUntil([&] { return whileLoading(), !view->url().isEmpty() && !payment->isLoading(); }, 30000));
            EXPECT_EQ(payment->shownBody(), view);
            EXPECT_FALSE(line->isVisible());
            EXPECT_FALSE(payment->isFallback());
            ASSERT_NE(view->helperPid(), 0);
            helperTree = process_tree::descendants(view->helperPid()) << view->helperPid();
            EXPECT_GT(helperTree.size(), 1) << "the engine's processes are not under the helper";
            // The page's pixels, drawn by the helper, inside the payment window
            // below its bar: the pay page's dark text on white.
            ASSERT_TRUE(spinUntil(
                [&] {
                    const QImage page = payment->screen()->grabWindow(payment->winId()).toImage();
                    for (int y = 60; y < page.height(); y += 2)
                        for (int x = 0; x < page.width(); x += 2)
                            if (qGray(page.pixel(x, y)) < 64) return true;
                    return false;
                },
                15000))
                << "the helper's window is not in the payment window";
            QFile maps(QStringLiteral("/proc/self/maps"));
            ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
            EXPECT_FALSE(maps.readAll().contains("libQt6WebEngine")) << "the web engine is in the client";
            look(payment, QStringLiteral("payment_view"), true);
        }
        QPointer<QWidget> gone = payment;
        switch (leg.leave) {
            case Leave::backArrow:
                backArrow();
                break;
            case Leave::escape:
                escape();
                break;
            case Leave::closeButton:
                payment->close();
                break;
        }
        ASSERT_TRUE(spinUntil([&] { return gone.isNull() && !subscription->_processing; }));
        ASSERT_TRUE(spinUntil([&] { return process_tree::running(helperTree).isEmpty(); }, 15000))
            << process_tree::running(helperTree).size() << " processes of the payment helper left";
        EXPECT_EQ(topPage(), subscription) << "back from the payment is the subscription screen";
        EXPECT_TRUE(subscription->isVisible());
        EXPECT_EQ(subscription->successDialog(), nullptr);
    }
    EXPECT_TRUE(sandbox->requestsTo(QStringLiteral("/api/billing/subscribe/confirm")).empty());
    backArrow();
    ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));
    EXPECT_EQ(state(), before);
}

// The session ends (here the state holder signs out, as a refused token
// does) while its pages are open: they close with it, the payment window and
// its helper included, and the sign-in screen is what is left.
TEST_F(NavigationJourney, SessionEndClosesTheOpenPages) {
    const bool display = QGuiApplication::platformName() == QLatin1String("xcb");
    for (const bool withPayment : {false, true}) {
        SCOPED_TRACE(withPayment ? "subscription and its payment window" : "subscription");
        signIn(kAlice, kAlicePassword);
        menu(QStringLiteral("extend"));
        auto* subscription = waitForPage<SubscriptionScreen>();
        ASSERT_NE(subscription, nullptr);
        ASSERT_TRUE(spinUntil([&] { return !subscription->_loading; }));
        QPointer<QWidget> payment;
        QList<qint64> helperTree;
        if (withPayment) {
            subscription->_selectPlan(13);
            (void)subscription->_handleSubscribe();
            payment = waitForPage<PaymentWebViewScreen>();
            ASSERT_NE(payment, nullptr);
            if (display) {
                auto* page = static_cast<PaymentWebViewScreen*>(payment.data());
                ASSERT_TRUE(spinUntil([&] { return page->webView(); }));
                auto* view = dynamic_cast<HelperPaymentView*>(page->webView());
                ASSERT_TRUE(view && view->helperPid());
                helperTree = process_tree::descendants(view->helperPid()) << view->helperPid();
            }
        }
        QPointer<QWidget> gone = subscription;
        (void)provider().logout();
        ASSERT_TRUE(spinUntil([&] { return onSignIn() && gone.isNull() && payment.isNull(); }))
            << "still open: " << (topPage() ? topPage()->objectName().toStdString() : std::string("nothing"));
        ASSERT_TRUE(spinUntil([&] { return process_tree::running(helperTree).isEmpty(); }, 15000));
        EXPECT_FALSE(state().loggedIn);
    }
}
