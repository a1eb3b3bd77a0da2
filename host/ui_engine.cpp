#include "host/ui_engine.h"

#include <dlfcn.h>
#include <link.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "channels/engine_entry.h"
#include "host/host_log.h"

UiEngine::UiEngine() = default;

// App stays loaded until the process ends: its objects live in the window.
UiEngine::~UiEngine() = default;

QString UiEngine::libraryPath() {
    const QDir own(QCoreApplication::applicationDirPath());
    if (QFileInfo::exists(own.filePath(QStringLiteral("libApp.so")))) return own.filePath(QStringLiteral("App"));
    // Installed, App lives in a private directory named by the program's
    // RUNPATH. dlopen searches the RUNPATH of its caller only, so the program
    // itself opens it (QLibrary's own call comes from Qt's library); App stays
    // loaded for the life of the process anyway.
    void* handle = ::dlopen("libApp.so", RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return own.filePath(QStringLiteral("App"));
    return QString::fromLocal8Bit(map->l_name);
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
    if (status == kKoruAppHandedOver) {
        _handedOver = true;
        return false;
    }
    if (status != 0) {
        hostlog::plain(QStringLiteral("the App library did not start (status %1)").arg(status));
        return false;
    }
    return true;
}
