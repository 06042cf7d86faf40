#pragma once

// A fixture for Qt network code against a loopback server: the application
// object first, and at the end the server stopped and the sockets Qt left for
// later deleted.

#include <gtest/gtest.h>

#include "support/LoopbackServer.h"
#include "support/QtEventLoop.h"

namespace support {

class QtLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override { QtApp(); }
    void TearDown() override {
        server.Stop();
        FlushDeferredDeletes();
    }
    LoopbackServer server;
};

}  // namespace support
