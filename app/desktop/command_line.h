#pragma once

// The `koruvpn` command line: status, connect, disconnect, servers and show
// talk to the client running in this desktop session over the session bus
// (com.koruvpn.Client); connect and show start it hidden when none runs.
// Needs no display.
namespace commandline {

// Exit statuses, as the manual page lists them.
enum Status {
    kOk = 0,
    kFailed = 1,       // the client refused, or the connection failed
    kUsage = 2,        // unknown command or argument
    kNotRunning = 3,   // no client runs in this session
    kUnreachable = 4,  // connect, show: no session bus to start the client in, or it could not be started
};

// Whether the arguments ask for the command line rather than the window.
bool wanted(int argc, char** argv);
int run(int argc, char** argv);

}  // namespace commandline
