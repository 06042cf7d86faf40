#include "App.h"
#include "WindowServices.h"

// The command line is not read: everything the program needs is in its settings file.
int main(int, char**) {
    // The real clock, timers, sockets, HTTP, audio and libraries; they outlive
    // the application and its windows.
    app::RealWindowServices services;
    return app::ProgramMain(services);
}
