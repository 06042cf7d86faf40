#include "App.h"

// The command line is not read: everything the program needs is in its settings file.
int main(int, char**) {
    return app::ProgramMain();
}
