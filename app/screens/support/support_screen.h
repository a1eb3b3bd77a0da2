#pragma once

#include <QString>
#include <QWidget>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/scheduler.h"
#include "async/task.h"

class AuthTextField;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class VpnProvider;
class WebApiService;

// One inquiry as the history shows it; every value read as text.
struct SupportInquiry {
    QString subject;
    QString message;
    QString reply;
    QString status = QStringLiteral("pending");
    QString date;
    QString repliedAt;

    static SupportInquiry fromJson(const nlohmann::ordered_json& map);
    bool _isAnswered() const;
};

// The help screen: a fixed FAQ with an important notice, a contact form
// that sends an inquiry and lists the user's earlier ones with the service's
// replies, and the fixed terms. FAQ, notice and terms follow the application
// language; the contact tab is in English.
//
// Members whose names begin with "_" are internals, public for tests.
class SupportScreen : public QWidget {
    Q_OBJECT
public:
    SupportScreen(VpnProvider& provider, async::Scheduler& scheduler, WebApiService* api = nullptr,
                  QWidget* parent = nullptr);
    ~SupportScreen() override;

    // ---- State -------------------------------------------------------------------
    bool _sending = false;
    std::optional<QString> _formError;
    bool _sent = false;
    std::vector<SupportInquiry> _inquiries;
    bool _historyLoading = true;
    std::optional<QString> _historyError;

    QString _langCode() const;
    QString _token() const;
    QString _t(const QString& korean, const QString& english, const QString& japanese, const QString& chinese) const;
    static bool _containsNonSupportedLanguage(const QString& text);
    // The rule the form breaks first, or none when it can be sent.
    static std::optional<QString> _validate(const QString& subject, const QString& message);

    async::Task<> _loadInquiryHistory();
    async::Task<> _submitInquiry();

    QTabWidget* tabs() const { return _tabs; }
    AuthTextField* subjectField() const { return _subject; }
    QPlainTextEdit* messageField() const { return _message; }
    QPushButton* sendButton() const { return _send; }
    QWidget* historyView() const { return _history; }
    QWidget* formStatus() const { return _formStatus; }

private:
    QWidget* _buildFaqTab();
    QWidget* _buildImportantNotice();
    QWidget* _buildContactTab();
    QWidget* _successBox();
    void _buildHistoryList();
    void _buildFormStatus();
    void _updateSendButton();
    QWidget* _buildTermsTab();
    QWidget* _buildTermsSection(const QString& title, const QString& body);

    VpnProvider& _provider;
    async::Scheduler& _scheduler;
    WebApiService& _api;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QTabWidget* _tabs = nullptr;
    AuthTextField* _subject = nullptr;
    QPlainTextEdit* _message = nullptr;
    QPushButton* _send = nullptr;
    QWidget* _formStatus = nullptr;
    QVBoxLayout* _formStatusLayout = nullptr;
    QWidget* _history = nullptr;
    QVBoxLayout* _historyLayout = nullptr;
};
