/*
 * Turns statuses into text and keeps the registry of status observers: observeStatus files each
 * observer under a fresh id, and postStatusDidChange calls those registered.
 */
#include "host/tunnel_provider.h"

namespace host {

const char* toString(TunnelStatus status) {
    switch (status) {
        case TunnelStatus::invalid:
            return "invalid";
        case TunnelStatus::disconnected:
            return "disconnected";
        case TunnelStatus::connecting:
            return "connecting";
        case TunnelStatus::connected:
            return "connected";
        case TunnelStatus::reasserting:
            return "reasserting";
        case TunnelStatus::disconnecting:
            return "disconnecting";
    }
    return "unknown";
}

std::shared_ptr<void> TunnelProvider::observeStatus(StatusObserver observer) {
    const int id = _nextObserver++;
    (*_observers)[id] = std::move(observer);
    // The handle holds the map weakly, so dropping it after the provider is gone does nothing. The
    // deleter runs although the pointer is null.
    std::weak_ptr<std::map<int, StatusObserver>> weak = _observers;
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto observers = weak.lock()) observers->erase(id);
    });
}

void TunnelProvider::postStatusDidChange(const TunnelConnection* sender) {
    // An observer may end its own or another registration while being told.
    const auto snapshot = *_observers;
    for (const auto& [id, observer] : snapshot) {
        // Skips an observer erased earlier in this round; one added meanwhile is first told next
        // time.
        if (_observers->count(id)) observer(sender);
    }
}

}  // namespace host
