// The shared form pieces: the failure text rule, the busy button, the error
// box and the top bar of a pushed page.

#include <QAccessible>
#include <QLabel>
#include <QToolButton>

#include "app/components/auth_common.h"
#include "app/components/circular_progress.h"
#include "tests/support/pixel_checks.h"
#include "tests/ui/account_fixture.h"

// Surrounding blanks and repeated "Exception: " prefixes go first, then what is left is judged. So
// both prefixes before "Invalid code" vanish, while an empty rest, markup, a stack trace or a
// timeout gives the generic text.
TEST(SafeErrorMessage, ShowsShortServerTextsAndHidesTechnicalOnes) {
    const QString generic = QStringLiteral("Please try again later.");
    // The length limit is inclusive and counts the stripped text: 200 letters pass, 201 do not,
    // and 200 behind the 11 characters of a prefix still pass.
    const std::pair<QString, QString> cases[] = {
        {"Exception: Email already registered", "Email already registered"},
        {"  Exception: Exception: Invalid code  ", "Invalid code"},
        {"TimeoutException: no response head within the limit (timed out)", generic},
        {"SocketException: Connection reset by peer", generic},
        {"Exception: <!DOCTYPE html><html><body>502</body></html>", generic},
        {"Exception: Traceback (most recent call last)", generic},
        {"Error at line  42 of handler", generic},
        {"Error in File \"app.py\"", generic},
        {"Exception: Internal Server Error", generic},
        {"Exception: ", generic},
        {"", generic},
        {QString(200, QLatin1Char('a')), QString(200, QLatin1Char('a'))},
        {QString(201, QLatin1Char('a')), generic},
        {"Exception: " + QString(200, QLatin1Char('b')), QString(200, QLatin1Char('b'))},
    };
    for (const auto& [text, expected] : cases) {
        // Names the failing case; the cut keeps the 200-letter inputs from flooding the output.
        SCOPED_TRACE(text.left(60).toStdString());
        EXPECT_EQ(_safeErrorMessage(text), expected);
    }
    // Our own errors arrive with their "Exception: " text form.
    EXPECT_EQ(_safeErrorMessage(std::make_exception_ptr(async::Exception("Code expired"))), "Code expired");
}

TEST(AuthCommon, LoadingButtonDropsItsActionWhileBusy) {
    async::VirtualScheduler sched;
    // Declared before the window, so it is destroyed after the button the window owns.
    AccountWindow win;
    int pressed = 0;
    auto* button = win.put(buildLoadingButton(
        sched, false, [&] { ++pressed; }, QStringLiteral("가입하기")));
    button->click();
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(button->height(), 48);
    button->setBusy(true);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_TRUE(button->spinner()->isVisible());
    EXPECT_EQ(button->spinner()->size(), QSize(22, 22));
    // The visible caption is gone while busy, so the accessible name has to carry it.
    EXPECT_EQ(button->accessibleName(), "가입하기");
    // Drawn in the disabled grey while busy, not in the accent blue, with a
    // spinner that can be seen on it.
    const QImage busy = button->grab().toImage();
    // Sampled near the left edge at mid-height; the mask drops alpha so that only the colour is
    // compared.
    EXPECT_EQ(busy.pixelColor(12, busy.height() / 2).rgb() & 0xFFFFFF, kAuthDisabledBackground & 0xFFFFFF);
    EXPECT_GE(pixel_checks::standOut(win.window.get(), button->spinner()), 3.0);
    // click() on a disabled button does nothing, so the count stays at 1.
    button->click();
    EXPECT_EQ(pressed, 1);
    button->setBusy(false);
    EXPECT_EQ(button->text(), "가입하기");
    EXPECT_FALSE(button->spinner()->isVisible());
}

TEST(AuthCommon, AppBarPopsItsPageAndKeepsTheTitleCentred) {
    AccountWindow win;
    // put() also shows the window; without that, lower could not become visible below whatever the
    // navigator did.
    win.put(new QWidget);
    auto* lower = new QWidget;
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    auto* bar = buildAuthAppBar(page, QStringLiteral("회원가입"));
    v->addWidget(bar);
    PageNavigator* nav = win.navigator();
    nav->push(lower);
    nav->push(page);
    EXPECT_EQ(bar->height(), 56);
    EXPECT_FALSE(lower->isVisible());
    auto* back = bar->findChild<QToolButton*>("backButton");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->accessibleName(), "Back");
    const auto titles = bar->findChildren<QLabel*>();
    ASSERT_EQ(titles.size(), 1);
    EXPECT_EQ(titles[0]->text(), "회원가입");
    // Measured against the whole bar, so a title centred only in the space beside the back button
    // would be off; 2 pixels allow for rounding.
    EXPECT_NEAR(titles[0]->geometry().center().x(), bar->width() / 2, 2);

    // The arrow takes the depth from 2 to 1 and uncovers lower; popping that last page hides the
    // navigator itself.
    back->click();
    EXPECT_EQ(nav->depth(), 1);
    EXPECT_EQ(nav->top(), lower);
    EXPECT_TRUE(lower->isVisible());
    nav->pop();
    EXPECT_EQ(nav->depth(), 0);
    EXPECT_FALSE(nav->isVisible());
}

TEST(AuthCommon, MessageBoxAndFieldErrorsAreExposed) {
    AccountWindow win;
    auto* box = win.put(buildMessageBox(QStringLiteral("Signup failed")));
    auto* iface = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::AlertMessage);
    EXPECT_EQ(iface->text(QAccessible::Name), "Signup failed");

    // The decoration's first argument ends up as the placeholder, the second as the accessible
    // name.
    auto* field =
        win.put(new AuthTextField(kInputDecoration(QStringLiteral("6자리 입력"), QStringLiteral("인증코드"))));
    EXPECT_EQ(field->lineEdit()->placeholderText(), "6자리 입력");
    EXPECT_EQ(field->lineEdit()->accessibleName(), "인증코드");
    field->setErrorText(QStringLiteral("인증코드를 입력해 주세요."));
    EXPECT_TRUE(field->errorLabel()->isVisible());
    EXPECT_TRUE(field->lineEdit()->styleSheet().contains("#e53935"));
    // An empty text clears the error, and the label is hidden again.
    field->setErrorText(QString());
    EXPECT_FALSE(field->errorLabel()->isVisible());
}
