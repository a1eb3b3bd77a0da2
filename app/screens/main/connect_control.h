#pragma once

class VpnProvider;
namespace async {
class Scheduler;
}

// What a press of the connect control does in the state holder's present
// state. The main screen answers the refusals with its dialogs, the desktop
// interface with errors; both then run the same operation of the holder.
enum class ConnectPress {
    connect,     // the press starts a connect
    disconnect,  // connected: the press disconnects
    busy,        // a connect or a disconnect is under way; the control is disabled
    signedOut,   // no session, or it is ending (the main screen is on its way out)
    expired,     // the account's subscription is not active
    overloaded,  // the server a connect would use is full
};

ConnectPress connectPressOutcome(const VpnProvider& provider, const async::Scheduler& scheduler);
// Runs the press: starts the connect or the disconnect it stands for, nothing
// for a refusal. Answers the outcome.
ConnectPress pressConnectControl(VpnProvider& provider, const async::Scheduler& scheduler);
