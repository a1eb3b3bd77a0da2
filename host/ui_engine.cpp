#include "host/ui_engine.h"

#include <QCoreApplication>
#include <QDir>

#include "channels/engine_entry.h"
#include "host/host_log.h"

UiEngine::UiEngine() = default;

// App stays loaded until the process ends: its objects live in the window.
UiEngine::~UiEngine() = default;

QString UiEngine::libraryPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("App"));
}

bool UiEngine::start(QWidget* content) {
    _library.setFileName(libraryPath());
    if (!_library.load()) {
        hostlog::plain(QStringLiteral("cannot load the App library: ") + _library.errorString());
        return false;
    }
    auto entry = reinterpret_cast<KoruAppEntryFn>(_library.resolve(kKoruAppEntrySymbol));
    if (!entry) {
        hostlog::plain(QStringLiteral("the App library has no entry point %1").arg(QLatin1String(kKoruAppEntrySymbol)));
        return false;
    }
    const int status = entry(&_messenger.appSide(), content, &_scheduler);
    if (status != 0) {
        hostlog::plain(QStringLiteral("the App library did not start (status %1)").arg(status));
        return false;
    }
    return true;
}
