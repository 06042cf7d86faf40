#pragma once

// The main() of a test program that needs the program's own application object
// (version data, menu bar, auto-quit), with the windows it opens running on
// the given services, under Qt's offscreen platform.

#include <gtest/gtest.h>

#include "app/App.h"
#include "support/QtTestEnvironment.h"

namespace support {

// Returns RUN_ALL_TESTS()'s status. `configHome`, when given, receives the
// settings folder PrepareQtTestEnvironment chose.
inline int RunWithApplication(int argc, char** argv, app::WindowServices& services, QString* configHome = nullptr) {
    ::testing::InitGoogleTest(&argc, argv);
    const QString config = PrepareQtTestEnvironment();
    if (configHome) *configHome = config;
    static int qtArgc = 1;
    static char name[] = "dz-app-test";
    static char* qtArgv[] = {name, nullptr};
    auto application = app::InitializeApplication(qtArgc, qtArgv, services);
    application->Event_Opening();
    return RUN_ALL_TESTS();
}

}  // namespace support
