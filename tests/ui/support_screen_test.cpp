// The support screen: the contact form's rules, the inquiry history and
// sending an inquiry against the sandbox service, and the language of the
// fixed texts.

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "app/components/auth_common.h"
#include "app/screens/support/support_screen.h"
#include "tests/ui/subscription_fixture.h"

namespace {

QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Runs the screen in a window from the base fixture, with its service calls going to the sandbox.
// The tests read the screen's own flags and labels instead of a mock, so renaming an object name
// breaks them as surely as a change in behaviour.
class SupportScreenTest : public BillingScreenTest {
protected:
    async::VirtualScheduler screenTime;
    SupportScreen* screen = nullptr;

    // Returns once the first history load has ended, whether it succeeded or failed. An ASSERT in
    // a helper leaves only the helper, so after a timeout the calling test still runs on.
    void open() {
        screen = new SupportScreen(*provider, screenTime, nullptr, makeWindow());
        screen->resize(400, 700);
        window->show();
        ASSERT_TRUE(spinUntil([&] { return !screen->_historyLoading; }));
    }
    // Finds labels at any depth and includes hidden ones, so text inside a collapsed tile counts
    // too. Comparing the whole list therefore also checks how many labels there are.
    QStringList texts(const char* objectName) const {
        QStringList out;
        for (auto* l : screen->historyView()->findChildren<QLabel*>(QString::fromLatin1(objectName))) out << l->text();
        return out;
    }
    // Having no message box reads as an empty string, which lets a test check that the error has
    // gone by comparing with QString().
    QString formError() const {
        auto* box = screen->formStatus()->findChild<MessageBox*>();
        return box ? box->message() : QString();
    }
};

}  // namespace

// The rows fix both the limits and their order. Blank input gets its own message, not the one
// about length; subjects of 5 and 100 characters pass while 4 and 101 fail, and messages of 10 and
// 1000 pass while 9 and 1001 fail. The first Chinese row has a four-character subject and
// full-width punctuation, yet reports the language, because that check precedes the lengths.
TEST(SupportForm, RulesInOrder) {
    const QString ok5 = QStringLiteral("Hello");
    const QString ok10 = QStringLiteral("0123456789");
    struct Case {
        QString subject, message;
        const char* error;  // empty: accepted
    } cases[] = {
        {QStringLiteral("   "), ok10, "Please enter a subject."},
        {ok5, QStringLiteral("  \n "), "Please enter your message."},
        {ok5, ok10, ""},
        {QString(100, QLatin1Char('s')), QString(1000, QLatin1Char('m')), ""},
        {QStringLiteral("Four"), ok10, "Subject must be at least 5 characters."},
        {QString(101, QLatin1Char('s')), ok10, "Subject must be 100 characters or less."},
        {ok5, QStringLiteral("123456789"), "Message must be at least 10 characters."},
        {ok5, QString(1001, QLatin1Char('m')), "Message must be 1000 characters or less."},
        {u("연결 문제 문의"), u("서버에 연결할 수 없습니다 도와주세요"), ""},
        {u("连接问题"), u("无法连接到服务器，请帮忙。"), "Please write your message in English for global support."},
        {u("连接问题咨询"), u("无法连接到服务器请帮忙一下"), ""},
        {ok5, u("ありがとう, it does not connect"), "Please write your message in English for global support."},
        {u("Café issue"), ok10, "Please write your message in English for global support."},
        {ok5, u("Broken again 😞 please"), "Please write your message in English for global support."},
        {u("Four"), u("😞"), "Please write your message in English for global support."},  // before the lengths
    };
    for (const Case& c : cases) {
        const auto error = SupportScreen::_validate(c.subject, c.message);
        // An accepted form yields no value, which becomes a null QString here. Qt treats null and
        // empty strings as equal, so it matches the "" of the accepted rows.
        EXPECT_EQ(error.value_or(QString()), QString::fromUtf8(c.error)) << c.subject.toStdString();
    }
}

TEST(SupportForm, AnsweredStates) {
    using Json = nlohmann::ordered_json;
    EXPECT_TRUE(SupportInquiry::fromJson(Json::parse(R"({"status": "DONE", "reply": "Fixed"})"))._isAnswered());
    // The status is compared without regard to case, and no reply text is needed beside it. The
    // next line shows the reverse: an answer is enough without a status.
    EXPECT_TRUE(SupportInquiry::fromJson(Json::parse(R"({"status": "ComPleted"})"))._isAnswered());
    EXPECT_TRUE(SupportInquiry::fromJson(Json::parse(R"({"answer": "Yes"})"))._isAnswered());
    // Alternative key names are read as well: title fills the subject, and the number 5 becomes
    // the text "5". A missing status reads as pending.
    const SupportInquiry fresh = SupportInquiry::fromJson(Json::parse(R"({"title": "T", "content": "C", "date": 5})"));
    EXPECT_FALSE(fresh._isAnswered());
    EXPECT_EQ(fresh.status, QStringLiteral("pending"));
    EXPECT_EQ(fresh.subject, QStringLiteral("T"));
    EXPECT_EQ(fresh.date, QStringLiteral("5"));
}

TEST_F(SupportScreenTest, HistoryShowsAnswersAndASentInquiryJoinsItAsPending) {
    signInAlice();
    open();
    EXPECT_EQ(texts("inquirySubject"), QStringList{QStringLiteral("Slow in Tokyo")});
    EXPECT_EQ(texts("inquiryBadge"), QStringList{QStringLiteral("Answered")});
    // The label exists even while its tile is collapsed, so existence and visibility are checked
    // apart. isVisibleTo looks no higher than the history view, so the result does not depend on
    // which tab is in front.
    auto* reply = screen->historyView()->findChild<QLabel*>(QStringLiteral("inquiryReply"));
    ASSERT_NE(reply, nullptr);
    EXPECT_FALSE(reply->isVisibleTo(screen->historyView()));  // tiles start collapsed
    screen->historyView()->findChild<QPushButton*>(QStringLiteral("tileHeader"))->click();
    EXPECT_TRUE(reply->isVisibleTo(screen->historyView()));
    EXPECT_EQ(texts("inquiryRepliedAt"), QStringList{QStringLiteral("Replied: 2025-03-02T09:00:00Z")});

    // The subject field carries its title icon, the send button a drawn one.
    const QList<QAction*> leading = screen->subjectField()->lineEdit()->actions();
    ASSERT_EQ(leading.size(), 1);
    EXPECT_FALSE(leading.first()->icon().isNull());
    auto* sendIcon = screen->findChild<QLabel*>(QStringLiteral("sendIcon"));
    ASSERT_NE(sendIcon, nullptr);
    EXPECT_FALSE(sendIcon->pixmap().isNull());
    screen->subjectField()->setText(QStringLiteral("  Cannot connect  "));
    screen->messageField()->setPlainText(QStringLiteral("Every server times out since this morning."));
    screen->sendButton()->click();
    // click() runs the handler at once and no events have been processed since, so the request is
    // still under way and the busy state can be seen.
    EXPECT_TRUE(screen->_sending);
    EXPECT_FALSE(screen->sendButton()->isEnabled());
    // Sending is followed by a reload of the history. Both flags must be clear before the badges
    // are compared, or the new inquiry might not be listed yet.
    ASSERT_TRUE(spinUntil([&] { return !screen->_sending && !screen->_historyLoading; }));
    const auto sent = sandbox->requestsTo("/api/support/inquiries");
    // Request 0 is the load made on opening and request 1 the inquiry. The count is a lower bound
    // because the reload adds another. The posted subject has lost the blanks typed around it.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1]["method"], "POST");
    EXPECT_EQ(sent[1]["body"]["subject"], "Cannot connect");
    EXPECT_TRUE(screen->_sent);
    EXPECT_NE(screen->formStatus()->findChild<QWidget*>(QStringLiteral("successBox")), nullptr);
    EXPECT_TRUE(screen->subjectField()->text().isEmpty());
    EXPECT_TRUE(screen->messageField()->toPlainText().isEmpty());
    EXPECT_EQ(texts("inquiryBadge"), (QStringList{QStringLiteral("Answered"), QStringLiteral("Pending")}));
}

TEST_F(SupportScreenTest, FailuresShowInTheFormAndInTheHistory) {
    signInAlice();
    // The fault has to be in place before open(), which already waits for the first load. It
    // matches GET alone and is used up by one request, so the retry below succeeds.
    sandbox->inject({{"path", "/api/support/inquiries"}, {"method", "GET"}, {"status", 500}});
    open();
    EXPECT_EQ(texts("historyError"), QStringList{QStringLiteral("Failed to load history.")});
    screen->historyView()->findChild<QPushButton*>(QStringLiteral("historyRetry"))->click();
    ASSERT_TRUE(spinUntil([&] { return !screen->_historyLoading; }));
    EXPECT_EQ(texts("inquirySubject").size(), 1);

    // A rule broken: nothing is sent; typing clears the box.
    screen->subjectField()->setText(QStringLiteral("Hi"));
    screen->messageField()->setPlainText(QStringLiteral("Long enough message"));
    screen->sendButton()->click();
    EXPECT_EQ(formError(), QStringLiteral("Subject must be at least 5 characters."));
    // The typed text lands after "Hi" and makes "Hi there", 8 characters, so the same form passes
    // the rules when it is sent again below.
    QTest::keyClicks(screen->subjectField()->lineEdit(), QStringLiteral(" there"));
    EXPECT_EQ(formError(), QString());

    // The service's own detail text is expected in the form word for word, in place of a general
    // failure message.
    sandbox->inject({{"path", "/api/support/inquiries"},
                     {"method", "POST"},
                     {"status", 429},
                     {"body", {{"detail", "Too many inquiries today"}}}});
    screen->sendButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !screen->_sending; }));
    EXPECT_EQ(formError(), QStringLiteral("Too many inquiries today"));
    EXPECT_EQ(screen->subjectField()->text(), QStringLiteral("Hi there"));  // the fields keep their content
}

TEST_F(SupportScreenTest, FixedTextsFollowTheApplicationLanguage) {
    signInAlice();
    struct Case {
        const char* lang;
        const char* notice;
        const char* firstQuestion;
    } cases[] = {{"fr", "Important Notice", "What is KORUvpn?"},
                 {"ko", "주요 확인 사항", "KORUvpn은 무엇인가요?"},
                 {"zh", "重要注意事项", "KORUvpn是什么？"}};
    // The language is set before each screen is built, so this covers the choice made at
    // construction, not a change on an open screen. French has no texts of its own here and gets
    // the English ones.
    for (const Case& c : cases) {
        provider->_f.languageCode = QString::fromLatin1(c.lang);
        delete window;
        // The deleted window must not stay reachable through the fixture's pointer; open() then
        // makes a new window and replaces the screen pointer as well.
        window = nullptr;
        open();
        EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("noticeTitle"))->text(), QString::fromUtf8(c.notice));
        EXPECT_EQ(screen->findChildren<QLabel*>(QStringLiteral("faqQuestion")).size(), 9);
        EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("faqQuestion"))->text(),
                  QString::fromUtf8(c.firstQuestion));
        EXPECT_EQ(screen->findChildren<QLabel*>(QStringLiteral("termsTitle")).size(), 3);
        // The tab title stays English in all three cases, unlike the notice and the questions.
        EXPECT_EQ(screen->tabs()->tabText(1), QStringLiteral("Contact"));
    }
}
