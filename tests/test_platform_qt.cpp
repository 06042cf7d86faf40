// The Qt timer and TCP socket, for real: the socket against a loopback server.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/qt/QtTcpSocket.h"
#include "platform/qt/QtTimer.h"
#include "support/LoopbackServer.h"
#include "support/QtEventLoop.h"
#include "support/QtLoopbackTest.h"

namespace {

using namespace std::chrono_literals;
using platform::QtTcpSocket;
using support::Connection;
using support::LoopbackServer;
using support::SpinFor;
using support::SpinUntil;

// A port with nothing listening on it.
uint16_t FreePort() {
    // The server is destroyed on return, leaving its port with nothing listening.
    LoopbackServer probe;
    return probe.Port();
}

// A socket with every event recorded, and a check that none comes from inside
// a call on the socket.
struct Probe {
    std::unique_ptr<QtTcpSocket> socket = std::make_unique<QtTcpSocket>();
    int connected = 0;
    int dataEvents = 0;
    std::string received;
    std::vector<std::pair<int64_t, std::string>> errors;
    // The byte count when the first error arrived, used to check that data sent before a close is
    // delivered before the error.
    size_t receivedAtError = 0;
    bool inCall = false;
    bool eventInsideCall = false;
    std::function<void()> afterData;  // runs at the end of each DataAvailable

    // An event noted while inCall is true came synchronously from inside a call on the socket.
    void Note() { eventInsideCall = eventInsideCall || inCall; }
    template <class F>
    auto Call(F f) {
        inCall = true;
        auto result = f();
        inCall = false;
        return result;
    }

    // The handlers capture this, so the Probe must stay where it was built.
    Probe() {
        socket->Connected = [this] {
            Note();
            ++connected;
        };
        socket->DataAvailable = [this] {
            Note();
            ++dataEvents;
            // ReadAll also goes through Call, so an event fired from inside a read would be
            // caught.
            received += Call([&] { return socket->ReadAll(); });
            if (afterData) afterData();
        };
        socket->Error = [this](int64_t number, const std::string& message) {
            Note();
            errors.emplace_back(number, message);
            // Recorded with each error, so the latest value belongs to the last one.
            receivedAtError = received.size();
        };
    }
    // The sum of all three kinds, used to prove that nothing arrived at all.
    int Events() const { return connected + dataEvents + static_cast<int>(errors.size()); }
    void Connect(const std::string& host, int64_t port) {
        Call([&] {
            socket->SetAddress(host);
            socket->SetPort(port);
            socket->Connect();
            return 0;
        });
    }
    void Write(const std::string& bytes) {
        Call([&] {
            socket->Write(bytes);
            return 0;
        });
    }
    void Close() {
        Call([&] {
            socket->Close();
            return 0;
        });
    }
};

using QtSocketTest = support::QtLoopbackTest;

TEST_F(QtSocketTest, ConnectsWritesAndReadsRawBytes) {
    // The explicit length keeps the embedded NUL and the high bytes, so the test checks raw bytes
    // and not text.
    const std::string reply("PONG\0\xff\x80 end", 11);
    server.AddScript([&](Connection& c) {
        c.ReadRequest();
        c.Send(reply);
        c.AwaitPeerClose();
    });
    Probe p;
    // inner copies the Probe's counting handler before it is replaced, so connected is still
    // counted and the write follows the connection.
    p.socket->Connected = [&p, inner = p.socket->Connected] {
        inner();
        p.Write("PING\r\n\r\n");
    };
    p.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(SpinUntil([&] { return p.received.size() >= reply.size(); }));
    EXPECT_EQ(p.received, reply);
    EXPECT_EQ(p.connected, 1);
    EXPECT_TRUE(p.errors.empty());
    EXPECT_EQ(server.Request(0), "PING\r\n\r\n");
    // A second ReadAll returns nothing: reading took the bytes out of the socket.
    EXPECT_EQ(p.socket->ReadAll(), "");  // reading emptied the buffer
    p.Close();
    // The script ends only after AwaitPeerClose, so this shows Close reached the server.
    EXPECT_TRUE(server.WaitForFinished(1));
    EXPECT_FALSE(p.eventInsideCall);
}

TEST_F(QtSocketTest, ConnectionErrorsArriveLaterFromTheEventLoop) {
    const uint16_t closedPort = FreePort();
    struct Case {
        const char* name;
        std::string host;
        int64_t port;
        int64_t number;
    } cases[] = {
        {"nothing listening", "127.0.0.1", closedPort, 200},  // connection refused
        {"port 0", "127.0.0.1", 0, QtTcpSocket::kBadPort},
        {"port above 65535", "127.0.0.1", 65536, QtTcpSocket::kBadPort},
        {"negative port", "127.0.0.1", -80, QtTcpSocket::kBadPort},
        {"empty host", "", 80, 202},  // host not found
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p;
        p.Connect(c.host, c.port);
        // Even port errors that Connect could detect at once are queued and reported later.
        EXPECT_EQ(p.Events(), 0);
        ASSERT_TRUE(SpinUntil([&] { return !p.errors.empty(); }));
        EXPECT_EQ(p.errors[0].first, c.number) << p.errors[0].second;
        EXPECT_FALSE(p.errors[0].second.empty());
        SpinFor(50ms);
        EXPECT_EQ(p.errors.size(), 1u);  // the first error ends the connection
        EXPECT_EQ(p.connected, 0);
        EXPECT_FALSE(p.eventInsideCall);
    }
}

TEST_F(QtSocketTest, NoEventAfterClose) {
    const std::string source(100000, 'a');
    server.SetDefaultScript([&](Connection& c) {
        // A looping 100,000-byte source at 20e6 bytes a second in 4096-byte chunks, so data keeps
        // coming in quick succession.
        c.Stream(source, {.bytesPerSecond = 20e6, .chunkBytes = 4096, .loop = true});
    });

    {
        SCOPED_TRACE("closed while connecting");
        Probe p;
        p.Connect("127.0.0.1", server.Port());
        // Closed before the connection can complete; neither Connected nor an error may follow.
        p.Close();
        SpinFor(300ms);
        EXPECT_EQ(p.Events(), 0);
    }
    {
        SCOPED_TRACE("closed with an error already on its way");
        for (const int64_t port : {int64_t(FreePort()), int64_t(0)}) {  // port 0: queued inside Connect
            Probe p;
            p.Connect("127.0.0.1", port);
            p.Close();
            SpinFor(200ms);
            EXPECT_EQ(p.Events(), 0);
        }
    }
    {
        SCOPED_TRACE("connected again with an error of the first connection queued");
        Probe p;
        // The port-0 error is queued by this first Connect; the second Connect must keep it from
        // reaching the new connection.
        p.Connect("127.0.0.1", 0);
        p.Connect("127.0.0.1", server.Port());
        ASSERT_TRUE(SpinUntil([&] { return p.dataEvents > 0; }));
        p.Close();
        EXPECT_EQ(p.connected, 1);
        EXPECT_TRUE(p.errors.empty());
    }
    {
        SCOPED_TRACE("closed inside the first DataAvailable of a fast stream");
        Probe p;
        // Closing inside the first DataAvailable must stop further data events even though the
        // stream keeps sending.
        p.afterData = [&] { p.Close(); };
        p.Connect("127.0.0.1", server.Port());
        ASSERT_TRUE(SpinUntil([&] { return p.dataEvents > 0; }));
        SpinFor(300ms);
        EXPECT_EQ(p.dataEvents, 1);
        EXPECT_TRUE(p.errors.empty());
        // The socket's buffer is empty after Close.
        EXPECT_EQ(p.socket->ReadAll(), "");
    }
}

// Repeated over five rounds because whether the peer's close arrives with the data or after it
// varies from run to run.
TEST_F(QtSocketTest, NoErrorAfterACloseInsideTheDataThatCameWithIt) {
    // The peer's close comes right behind the data.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        server.AddScript([](Connection& c) { c.Send("last words"); });  // then closed
        Probe p;
        // Closing inside DataAvailable must suppress the error for the peer's close that came with
        // the data.
        p.afterData = [&] { p.Close(); };
        p.Connect("127.0.0.1", server.Port());
        ASSERT_TRUE(SpinUntil([&] { return p.dataEvents > 0; }));
        // The finished count accumulates across rounds, hence round plus one.
        ASSERT_TRUE(server.WaitForFinished(round + 1));
        SpinFor(20ms);
        EXPECT_EQ(p.received, "last words");
        EXPECT_TRUE(p.errors.empty());
        EXPECT_EQ(p.dataEvents, 1);
    }
}

TEST_F(QtSocketTest, BytesSentWithThePeersCloseComeBeforeError102) {
    // Sizes from one byte up to two million, more than one read, all of which must arrive before
    // the close error.
    for (size_t size : {size_t(1), size_t(1000), size_t(300000), size_t(2000000)}) {
        SCOPED_TRACE(size);
        const std::string bytes(size, 'z');
        server.AddScript([&](Connection& c) { c.Send(bytes); });  // then closed
        Probe p;
        p.Connect("127.0.0.1", server.Port());
        ASSERT_TRUE(SpinUntil([&] { return !p.errors.empty(); }));
        EXPECT_EQ(p.errors[0].first, QtTcpSocket::kPeerClosed) << p.errors[0].second;
        // Every byte had arrived before the error was reported.
        EXPECT_EQ(p.receivedAtError, size);
        EXPECT_EQ(p.received, bytes);
        EXPECT_FALSE(p.eventInsideCall);
    }
}

// A reset from the peer reports the same number as an orderly close.
TEST_F(QtSocketTest, PeerResetIsError102) {
    server.AddScript([](Connection& c) {
        c.ReadRequest();
        c.Reset();
    });
    Probe p;
    // Replaces the Probe's handler, so connected stays at zero here; only the write matters.
    p.socket->Connected = [&p] { p.Write("hello\r\n\r\n"); };
    p.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(SpinUntil([&] { return !p.errors.empty(); }));
    EXPECT_EQ(p.errors[0].first, QtTcpSocket::kPeerClosed) << p.errors[0].second;
}

// For each handler the socket is destroyed inside it; afterDestroy counts any handler that runs
// once the socket is gone.
TEST_F(QtSocketTest, DestroyedInsideEachOfItsOwnHandlers) {
    server.SetDefaultScript([](Connection& c) {
        c.Send("data");
        c.Sleep(50ms);
        c.Send("more");
    });  // then closed
    for (const char* which : {"Connected", "DataAvailable", "Error"}) {
        SCOPED_TRACE(which);
        int events = 0;
        int afterDestroy = 0;
        auto socket = std::make_unique<QtTcpSocket>();
        // Counts every event, notes those arriving after destruction, and destroys the socket in
        // the chosen handler.
        const auto handle = [&](const std::string& name) {
            if (!socket) ++afterDestroy;
            ++events;
            if (name == which) socket.reset();
        };
        socket->Connected = [&] { handle("Connected"); };
        socket->DataAvailable = [&] {
            // Read before handle, because handle may destroy the socket.
            socket->ReadAll();
            handle("DataAvailable");
        };
        socket->Error = [&](int64_t, const std::string&) { handle("Error"); };
        socket->SetAddress("127.0.0.1");
        socket->SetPort(server.Port());
        socket->Connect();
        // In the Error case this waits until the server closes after sending "more".
        ASSERT_TRUE(SpinUntil([&] { return socket == nullptr; }));
        SpinFor(200ms);
        // Runs any work left for the event loop before the check, so a late event from it would be
        // counted.
        support::FlushDeferredDeletes();
        EXPECT_EQ(afterDestroy, 0);
        EXPECT_GE(events, 1);
    }
}

TEST_F(QtSocketTest, ClosedAndConnectedAgainFromInsideDataAvailable) {
    for (const char* reply : {"first", "second"}) {
        server.AddScript([reply](Connection& c) {
            c.ReadRequest();
            c.Send(reply);
            c.AwaitPeerClose();
        });
    }
    Probe p;
    // Replaces the counting handler, so this one counts connections itself and sends a request
    // each time.
    p.socket->Connected = [&p] {
        ++p.connected;
        p.Write("GET\r\n\r\n");
    };
    p.afterData = [&] {
        // Reconnects only after the first reply, so the second reply does not start a third
        // connection.
        if (p.received == "first") {
            p.Close();
            p.Connect("127.0.0.1", server.Port());
        }
    };
    p.Connect("127.0.0.1", server.Port());
    ASSERT_TRUE(SpinUntil([&] { return p.received == "firstsecond"; }));
    EXPECT_EQ(p.connected, 2);
    EXPECT_TRUE(p.errors.empty());
    // The first script waits for the peer's close, so it finishes only because Close inside
    // DataAvailable reached it.
    EXPECT_TRUE(server.WaitForFinished(1));  // the first connection saw the close
    // The new connection sent its own request, answered by the second script.
    EXPECT_EQ(server.Request(1), "GET\r\n\r\n");
    EXPECT_FALSE(p.eventInsideCall);
}

class QtTimerTest : public ::testing::Test {
protected:
    // Each test needs the Qt application, and leftover deferred deletions are flushed afterwards.
    void SetUp() override { support::QtApp(); }
    void TearDown() override { support::FlushDeferredDeletes(); }
};

TEST_F(QtTimerTest, StartsOffThenFiresEveryPeriodWhileOn) {
    platform::QtTimer timer;
    int fires = 0;
    timer.SetAction([&] { ++fires; });
    // Setting a period alone does not start the timer; it fires only while running.
    timer.SetPeriodMs(10);
    EXPECT_EQ(timer.PeriodMs(), 10);
    EXPECT_FALSE(timer.IsRunning());
    SpinFor(60ms);
    EXPECT_EQ(fires, 0);

    timer.SetRunning(true);
    EXPECT_TRUE(timer.IsRunning());
    // With a 10 ms period, five fires show that it repeats rather than firing once.
    ASSERT_TRUE(SpinUntil([&] { return fires >= 5; }));
    timer.SetRunning(false);
    EXPECT_FALSE(timer.IsRunning());
    const int stoppedAt = fires;
    SpinFor(60ms);
    // No fire after SetRunning(false), even one already due.
    EXPECT_EQ(fires, stoppedAt);
}

TEST_F(QtTimerTest, StoppedOrDestroyedOrChangedFromInsideItsAction) {
    {
        SCOPED_TRACE("stopped");
        platform::QtTimer timer;
        int fires = 0;
        timer.SetPeriodMs(5);
        timer.SetAction([&] {
            // Stops the timer on its third fire from within its own action.
            if (++fires == 3) timer.SetRunning(false);
        });
        timer.SetRunning(true);
        ASSERT_TRUE(SpinUntil([&] { return fires == 3; }));
        SpinFor(60ms);
        EXPECT_EQ(fires, 3);
    }
    {
        SCOPED_TRACE("destroyed");
        auto timer = std::make_unique<platform::QtTimer>();
        int fires = 0;
        timer->SetPeriodMs(5);
        timer->SetAction([&] {
            ++fires;
            // Destroys the timer inside its own action; fires staying at 1 shows no further fire
            // reached the freed timer.
            timer.reset();
        });
        timer->SetRunning(true);
        ASSERT_TRUE(SpinUntil([&] { return timer == nullptr; }));
        SpinFor(60ms);
        EXPECT_EQ(fires, 1);
    }
    {
        SCOPED_TRACE("action replaced");
        platform::QtTimer timer;
        int first = 0, second = 0;
        timer.SetPeriodMs(5);
        timer.SetAction([&] {
            ++first;
            // Replaces the running action from inside itself; the old one must never run again, so
            // first stays at 1.
            timer.SetAction([&] { ++second; });
        });
        timer.SetRunning(true);
        ASSERT_TRUE(SpinUntil([&] { return second >= 2; }));
        EXPECT_EQ(first, 1);
        timer.SetAction({});  // an empty action is skipped
        SpinFor(30ms);
    }
}

}  // namespace
