// What the forms show when a request meets something other than the service:
// a captive portal, a certificate for another name, a garbled, compressed or
// oversized reply. The real screens over the real HTTP client and TLS, against
// a server of the test's own that answers any bytes it is told to.

#include <QPlainTextEdit>

#include "app/components/auth_common.h"
#include "app/screens/account/native_login_screen.h"
#include "app/screens/account/reset_password_screen.h"
#include "app/screens/account/signup_screen.h"
#include "app/screens/support/support_screen.h"
#include "tests/support/exchange_server.h"
#include "tests/ui/account_fixture.h"
#include "tests/ui/subscription_fixture.h"

namespace {

// Builds a complete reply around a head that must come without its final line break, as the break
// before Content-Length ends the last header. The length is counted from the body: "{}" gives
// Content-Length: 2.
QByteArray reply(const QByteArray& head, const QByteArray& body) {
    return head + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One reply, sent as it stands to whatever a form requests.
struct Failure {
    const char* name;
    QByteArray bytes;
    bool otherName = false;  // answered by a server whose certificate names another host
};

// Entries that need a wrong status line or length are spelled out, since reply() would write a
// correct length. 16777217 is one byte more than 16 MiB, announced ahead of a single byte of body.
// The gzip bytes carry their size, 4, because a plain C string would end at the zero byte and lose
// it.
const Failure kTechnical[] = {
    {"captive portal page answered with 200",
     reply("HTTP/1.1 200 OK\r\nContent-Type: text/html", "<html><body>Sign in to the Wi-Fi</body></html>")},
    {"certificate for another name", reply("HTTP/1.1 200 OK\r\nContent-Type: application/json", "{}"), true},
    {"malformed status line", "HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\n{}"},
    {"compressed body", reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip", QByteArray("\x1f\x8b\x08\x00", 4))},
    {"oversized body", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n{"},
    {"invalid length", "HTTP/1.1 400 Bad Request\r\nContent-Length: ten\r\n\r\n"},
    {"body not UTF-8", reply("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json", "\xff\xfe")},
};

class FailureTexts : public BillingScreenTest {
protected:
    // The certificates must exist before a test object is built: its two servers take these
    // pointers in their member initialisers.
    static void SetUpTestSuite() {
        BillingScreenTest::SetUpTestSuite();
        pki = new Pki({"IP:127.0.0.1"});
        otherPki = new Pki({"DNS:elsewhere.koruvpn.test"});
    }
    // Runs after the last test object is destroyed, so no server is left holding a deleted Pki.
    static void TearDownTestSuite() {
        delete pki;
        delete otherPki;
        BillingScreenTest::TearDownTestSuite();
    }

    void SetUp() override {
        BillingScreenTest::SetUp();
        signInAlice();  // the support form sends with the holder's token
    }

    // The real API client, aimed at the server that answers `f`.
    WebApiService& apiFor(const Failure& f) {
        ExchangeServer& server = f.otherName ? otherName : right;
        // The bytes are copied into the handler, so it does not depend on how long f lives.
        server.verbatim = [bytes = f.bytes](const ExchangeServer::Seen&) { return bytes; };
        ClientSettings s = settings;
        s.apiHost = s.paymentHost = s.accountWebHost = server.host();
        // The client gets both authorities, so for otherName the issuer is known and the host name
        // is what does not match. Each call replaces the previous factory and client: a screen
        // built on them must be gone by then, as the scopes in shown() ensure.
        rawFactory = std::make_unique<QtHttpClientFactory>(network, QList<QSslCertificate>{pki->ca, otherPki->ca});
        rawApi = std::make_unique<WebApiService>(network, *rawFactory, s, [](const QString&) {});
        return *rawApi;
    }

    AccountScreenContext accountContext(WebApiService& api) {
        // The leading :: is needed: this method hides the free function of the same name.
        return ::accountContext(network, api, settings, prefs, secure, recorder);
    }

    // What each form shows after its request met `f`.
    std::map<std::string, QString> shown(const Failure& f) {
        std::map<std::string, QString> out;
        for (const bool reset : {false, true}) {
            AccountWindow win;
            win.put(new QWidget);
            // The cast gives both branches of the conditional a common type.
            EmailCodeScreen* screen =
                reset ? static_cast<EmailCodeScreen*>(new ResetPasswordScreen(accountContext(apiFor(f))))
                      : new SignupScreen(accountContext(apiFor(f)));
            win.navigator()->push(screen);
            typeInto(screen->emailField()->lineEdit(), QStringLiteral("new@koruvpn.test"));
            screen->sendButton()->click();
            // EXPECT and not ASSERT, which cannot be used in a function that returns a value: a
            // timeout is recorded and the remaining forms still run.
            EXPECT_TRUE(spinUntil([&] { return !screen->isSending(); }, 20000));
            out[reset ? "reset send code" : "sign-up send code"] = screen->emailError().value_or(QString());
        }
        {
            AccountWindow win;
            auto* screen = win.put(new NativeLoginScreen(accountContext(apiFor(f))));
            EXPECT_TRUE(spinUntil([&] { return screen->credentialsLoaded(); }));
            typeInto(screen->emailField()->lineEdit(), QStringLiteral("alice@koruvpn.test"));
            typeInto(screen->passwordField()->lineEdit(), QStringLiteral("alice-pass-1"));
            screen->signInButton()->click();
            EXPECT_TRUE(spinUntil([&] { return !screen->isLoading(); }, 20000));
            // Both tests choose the expected text by this exact key, so it must change in all
            // three places together.
            out["sign-in"] = screen->errorMessage().value_or(QString());
        }
        {
            auto* screen = new SupportScreen(*provider, network, &apiFor(f), makeWindow());
            screen->resize(400, 700);
            window->show();
            // The history load is waited out first, as the server answers it with the same bytes
            // as the submit.
            EXPECT_TRUE(spinUntil([&] { return !screen->_historyLoading; }, 20000));
            screen->subjectField()->setText(QStringLiteral("Slow in Seoul"));
            screen->messageField()->setPlainText(QStringLiteral("Pages load slowly in the evening."));
            screen->sendButton()->click();
            EXPECT_TRUE(spinUntil([&] { return !screen->_sending; }, 20000));
            // With no message box the text is empty, which fails the comparison instead of
            // dereferencing null.
            auto* box = screen->formStatus()->findChild<MessageBox*>();
            out["support submit"] = box ? box->message() : QString();
            // The message is already copied into the map. The pointer is cleared because the
            // fixture's window member outlives this call, and the next call makes a new window.
            delete window;
            window = nullptr;
        }
        return out;
    }

    static inline Pki* pki = nullptr;
    static inline Pki* otherPki = nullptr;
    ExchangeServer right{pki};
    ExchangeServer otherName{otherPki};
    // Declared before rawApi and so destroyed after it, as the client is built on this factory.
    std::unique_ptr<QtHttpClientFactory> rawFactory;
    std::unique_ptr<WebApiService> rawApi;
    SessionRecorder recorder;
};

TEST_F(FailureTexts, ALowerLayersFailureShowsOnlyTheGenericText) {
    const QString generic = QStringLiteral("Please try again later.");
    // Hides the fixture's network member in this test only; shown() still uses the member.
    const QString network = QString::fromUtf8(NativeLoginScreen::kNetworkTrouble);
    for (const Failure& f : kTechnical) {
        SCOPED_TRACE(f.name);
        // Four forms for each of the seven replies, 28 comparisons. Sign-in has a text of its own
        // for these failures.
        for (const auto& [form, text] : shown(f)) {
            SCOPED_TRACE(form);
            EXPECT_EQ(text, form == "sign-in" ? network : generic);
        }
    }
}

// The counterpart of the test above: a readable detail in an error reply reaches the user, while
// the 400 with a body that is not UTF-8 gives the generic text. Sign-in again differs, turning the
// 401 into its own wording.
TEST_F(FailureTexts, TheServicesOwnRefusalStillShowsAsItSaysIt) {
    const Failure refusal{"refused", reply("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json",
                                           R"({"detail":"Invalid password"})")};
    for (const auto& [form, text] : shown(refusal)) {
        SCOPED_TRACE(form);
        EXPECT_EQ(text, form == "sign-in" ? QString::fromUtf8(NativeLoginScreen::kWrongCredentials)
                                          : QStringLiteral("Invalid password"));
    }
}

}  // namespace
