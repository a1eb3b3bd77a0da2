#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/vpn_config.h"
#include "app/models/vpn_server.h"
#include "app/platform/client_settings.h"
#include "app/platform/facilities.h"
#include "app/platform/http_client.h"
#include "async/scheduler.h"
#include "async/task.h"

// The service answered with a status outside 200–299. The message is the one
// fit to show a user (see WebApiService::_extractErrorMsg); the status is kept
// for callers that need to tell a refused sign-in from other failures, and
// whether the body carried the service's stale-sign-in code, which the shown
// message may not repeat.
class ApiError : public async::Exception {
public:
    ApiError(const QString& message, int status, bool staleLoginCode = false);
    int status() const { return _status; }
    bool staleLoginCode() const { return _staleLoginCode; }

private:
    int _status;
    bool _staleLoginCode;
};

// A response body that is not valid UTF-8 or not valid JSON.
class ApiFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A response of the wrong JSON shape (a list where an object is needed, a
// list element that is not an object, ...). Never retried.
class ApiTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The application's client of the service's HTTP API. Owns one HTTP client,
// retries what looks transient, replaces the client when the network layer
// breaks, and turns error responses into short user-facing messages.
class WebApiService {
public:
    using Json = nlohmann::ordered_json;
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    WebApiService(async::Scheduler& scheduler, HttpClientFactory& http, ClientSettings settings, LogFn log);
    ~WebApiService();
    WebApiService(const WebApiService&) = delete;
    WebApiService& operator=(const WebApiService&) = delete;

    // The process-wide client. createInstance builds it at start-up with the
    // application's facilities; without that, instance() builds one on first
    // use with the Qt facilities and the current settings, logging to the
    // console until setLog hands it the engine's debug log.
    static WebApiService& createInstance(const Facilities& facilities, LogFn log);
    static WebApiService& instance();

    void setLog(LogFn log) { _log = std::move(log); }
    const ClientSettings& settings() const { return _settings; }

    // ---- Account ---------------------------------------------------------
    async::Task<Json> directLogin(QString userId, QString password);
    // {"access_token", "refresh_token"}, each possibly empty.
    async::Task<QMap<QString, QString>> refreshAuthToken(QString refreshToken);
    async::Task<Json> getUserInfo(QString accessToken);
    async::Task<bool> signupSendCode(QString email);
    async::Task<bool> signupVerifyCode(QString email, QString code);
    async::Task<bool> signupComplete(QString email, QString password);
    async::Task<bool> resetPasswordSendCode(QString email);
    async::Task<bool> resetPasswordVerifyCode(QString email, QString code);
    async::Task<bool> resetPasswordSetNew(QString email, QString newPassword);

    // ---- Service ---------------------------------------------------------
    async::Task<QList<VpnServer>> getServerList(QString token);
    async::Task<VpnConfig> getServerConnectInfo(QString token, QString serverId = {});

    // ---- Billing and support ---------------------------------------------
    async::Task<std::vector<Json>> getSubscriptionPlans(QString token, QString locale);
    async::Task<Json> subscribePlan(int connections, int planId, QString token);
    async::Task<Json> confirmSubscription(int connections, QString merchantUid, int planId, QString token);
    // `amount` goes out in its shortest decimal form ("9900", "9.99").
    async::Task<Json> prepareCheckout(double amount, QString baseUrl, QString currency, QString email, QString lang,
                                      QString planCode, QString productName, int recurring, QString userId);
    async::Task<std::vector<Json>> getInquiryList(QString token);
    async::Task<Json> submitInquiry(QString token, QString message, QString subject);

    // ---- Transport (shared by the endpoints) -----------------------------
    // One exchange: the body text of a 2xx response, else an ApiError.
    async::Task<QString> _httpRequestString(Headers headers, QByteArray method, QUrl url,
                                            std::optional<QString> body = std::nullopt);
    async::Task<Json> _apiFetchHttp(Json body, QString path, QString token, int maxAttempts = 3,
                                    async::Duration timeout = std::chrono::seconds(8));
    async::Task<Json> _apiFetch(Json body, QString path, QString token);
    // The server list endpoint's reply, read in one pass over its text: a list
    // straight into its entries (and into the log's text of it), any other
    // value into a document.
    struct ServerListReply {
        bool isList = false;
        qsizetype size = 0;        // elements of the list
        QList<VpnServer> servers;  // those read before `error`, if any
        std::exception_ptr error;  // the first element that gave no entry
        Json document;             // the reply when it is not a list
        QString logText;           // as the log shows the reply, secrets masked
    };
    // Throws what a reply that is not JSON throws elsewhere (ApiFormatError).
    // `logText` is filled only when `forLog`.
    static ServerListReply _decodeServerList(const std::string& text, bool forLog);
    async::Task<ServerListReply> _apiGetHttp(QString token);
    async::Task<ServerListReply> _apiGet(QString token);
    async::Task<Json> _cdnPost(QString path, Json body);
    QList<VpnServer> _extractServersFromMap(const Json& map) const;

    static QString _extractErrorMsg(const QString& body);
    static bool _looksLikeTechnicalError(const QString& text);
    static bool _isTransientError(const std::exception_ptr& error);
    static bool _isSocketError(const std::exception_ptr& error);

    // Closes the current client (aborting everything running on it) and
    // makes a fresh one.
    void resetHttpClient();

    // A copy with the value of every member whose key mentions a token, a
    // password or a private key replaced, at any depth.
    static Json maskSecrets(const Json& value);
    // The log's text of a reply or request: compact JSON, secrets masked.
    static QString logText(const Json& value);
    // The keys whose values maskSecrets replaces (UTF-8).
    static bool isSecretKey(std::string_view key);
    // The reply text's document, or an ApiFormatError naming only the position.
    static Json _parseJson(const std::string& text);
    static constexpr const char* kMask = "***";
    // The text form of a JSON value as the log and error messages show it:
    // texts bare, lists "[a, b]", objects "{k: v}".
    static QString textForm(const Json& value);
    // The text form of a failure: "Exception: …" for ours, what() otherwise.
    static QString errorText(const std::exception_ptr& error);
    // True when the failure carries a message of the service or of our own
    // (an async::Exception), false for what a lower layer raised: transport,
    // TLS, framing, decoding and shape errors, whose texts are not for users.
    static bool isMessageError(const std::exception_ptr& error);
    // True when the service itself rejected the session: a 401 answer, or an
    // answer naming the stale sign-in. Never a transport failure, whatever
    // its text (an address or port may well contain "401").
    static bool isSessionRejected(const std::exception_ptr& error);

    QString apiUrl(const QString& path) const;

private:
    struct Attempt {
        Headers headers;
        QByteArray method;
        QUrl url;
        std::optional<QString> body;
        bool requireObject = true;
    };
    async::Task<Json> _retryLoop(Attempt attempt, int maxAttempts, async::Duration limit, QString retryFormat);
    // The loop itself, over any exchange: `exchange()` makes one attempt's task.
    template <typename T, typename Exchange>
    async::Task<T> _retrying(Exchange exchange, int maxAttempts, async::Duration limit, QString retryFormat);
    async::Task<Json> _decodeExchange(Attempt attempt);
    async::Task<ServerListReply> _decodeServerListExchange(Attempt attempt);
    // One exchange bounded by `limit`, no retries, no client reset.
    async::Task<Json> _singleJson(Headers headers, QByteArray method, QUrl url, std::optional<QString> body,
                                  async::Duration limit);
    async::Task<bool> _codeCall(QString path, Json body, int kind, QString fallbackMessage);
    Headers _jsonHeaders(const QString& token) const;
    void _logLine(const QString& line) const;

    async::Scheduler& _scheduler;
    HttpClientFactory& _http;
    ClientSettings _settings;
    LogFn _log;
    std::unique_ptr<HttpClient> _apiClient;
};
