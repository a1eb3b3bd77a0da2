// The process-wide WebApiService. Kept apart so that code which builds its
// own instance (tests) does not pull in the engine.

#include <QDebug>
#include <memory>

#include "app/platform/qt_http_client.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"

namespace {

std::unique_ptr<WebApiService>& slot() {
    static std::unique_ptr<WebApiService> instance;
    return instance;
}

// Until the application hands in the engine's debug log (createInstance or
// setLog), lines go to the console with the application's tag.
void engineLog(const QString& message) { qInfo().noquote() << "[KORUvpn]" << message; }

}  // namespace

WebApiService& WebApiService::createInstance(const Facilities& facilities, LogFn log) {
    if (!facilities.scheduler || !facilities.http)
        throw std::logic_error("WebApiService::createInstance needs a scheduler and an HTTP client factory");
    const ClientSettings& settings = facilities.settings ? *facilities.settings : ClientSettings::current();
    slot() = std::make_unique<WebApiService>(*facilities.scheduler, *facilities.http, settings,
                                             log ? std::move(log) : LogFn(engineLog));
    return *slot();
}

WebApiService& WebApiService::instance() {
    auto& s = slot();
    if (!s) {
        static async::QtScheduler scheduler;
        static QtHttpClientFactory factory(scheduler, ClientSettings::current());
        s = std::make_unique<WebApiService>(scheduler, factory, ClientSettings::current(), LogFn(engineLog));
    }
    return *s;
}
