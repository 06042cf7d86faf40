// The Qt HTTP request, for real, against loopback servers.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/QtHttpRequest.h"
#include "support/LoopbackServer.h"
#include "support/QtEventLoop.h"
#include "support/QtLoopbackTest.h"

namespace {

using namespace std::chrono_literals;
using platform::QtHttpRequest;
using support::Connection;
using support::LoopbackServer;
using support::SpinFor;
using support::SpinUntil;

// A request with its outcome recorded, and a check that none comes from
// inside Send.
struct Probe {
    // The handlers capture this, so a Probe has to stay where it was built; the tests keep each
    // one in place, or behind a unique_ptr when it must be destroyed early.
    explicit Probe(int64_t maxBodyBytes = QtHttpRequest::kDefaultMaxBodyBytes)
        : request(std::make_unique<QtHttpRequest>(maxBodyBytes)) {
        request->ContentReceived = [this](const std::string& u, int64_t s, const std::string& b) {
            // inSend is true only while Send runs, so this flags a reply delivered synchronously
            // from inside Send rather than later from the event loop.
            eventInsideSend = eventInsideSend || inSend;
            ++contents;
            url = u;
            status = s;
            body = b;
            // Runs after every field is recorded, so a test may destroy the request here without
            // losing the outcome.
            if (afterEvent) afterEvent();
        };
        request->Error = [this](const std::string& message) {
            eventInsideSend = eventInsideSend || inSend;
            errors.push_back(message);
            if (afterEvent) afterEvent();
        };
    }
    // Brackets the call with inSend so that either handler firing before Send returns is caught.
    void Send(const std::string& url, double timeoutSeconds = 20, const std::string& method = "GET") {
        inSend = true;
        request->Send(method, url, timeoutSeconds);
        inSend = false;
    }
    // Each Send must end in exactly one of the two outcomes, so tests compare this sum with 1.
    int Events() const { return contents + int(errors.size()); }

    std::unique_ptr<QtHttpRequest> request;
    int contents = 0;
    std::string url;
    int64_t status = 0;
    std::string body;
    std::vector<std::string> errors;
    bool inSend = false;
    bool eventInsideSend = false;
    std::function<void()> afterEvent;
};

using QtHttpTest = support::QtLoopbackTest;

// Statuses of 404 and 500 arrive through ContentReceived like 200 does; only transport failures
// count as errors.
TEST_F(QtHttpTest, ReplyWithAnyStatusIsContent) {
    constexpr char kBytes[] = "caf\xE9 \0 \x93quoted\x94";
    // sizeof minus one drops only the literal's terminating NUL and keeps the embedded one, which
    // a C-string constructor would cut at.
    const std::string body(kBytes, sizeof kBytes - 1);
    struct Case {
        const char* statusLine;
        int64_t status;
    } cases[] = {{"HTTP/1.0 200 OK", 200}, {"HTTP/1.0 404 Not Found", 404}, {"HTTP/1.1 500 Oops", 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine);
        server.AddScript(support::Respond(support::Response(c.statusLine, {"Content-Type: text/html"}) + body));
        Probe p;
        p.Send(server.Url("/playlist.html"));
        // Nothing may arrive before Send returns: every outcome waits for the event loop.
        EXPECT_EQ(p.Events(), 0);
        ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
        // The extra spin gives time for a second, unwanted event to show up in the counts.
        SpinFor(50ms);
        ASSERT_EQ(p.contents, 1) << (p.errors.empty() ? "" : p.errors[0]);
        EXPECT_TRUE(p.errors.empty());
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.body, body) << "the bytes as they came";
        EXPECT_EQ(p.url, server.Url("/playlist.html"));
        EXPECT_FALSE(p.eventInsideSend);
    }
    const std::string request = server.Request(0);
    // rfind at position 0 is a prefix test: the request goes out as HTTP/1.1 even to servers that
    // answer with 1.0.
    EXPECT_EQ(request.rfind("GET /playlist.html HTTP/1.1\r\n", 0), 0u) << request;
}

TEST_F(QtHttpTest, RedirectIsFollowed) {
    // Answered by path, not by connection: Qt may open more connections than
    // it uses, and sends the second request on whichever is ready first.
    server.SetDefaultScript([&](Connection& c) {
        const std::string path = support::RequestPath(c.ReadRequest());
        if (path == "/playlist.html") c.Send(support::RedirectResponse(302, server.Url("/moved.html")));
        if (path == "/moved.html") c.Send(support::Response("HTTP/1.0 200 OK") + "here");
    });
    Probe p;
    p.Send(server.Url("/playlist.html"));
    ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
    // The 302 itself is never reported; only the final reply is, with the moved URL as its
    // address.
    ASSERT_EQ(p.contents, 1);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, "here");
    EXPECT_EQ(p.url, server.Url("/moved.html"));
}

TEST_F(QtHttpTest, FailuresAreErrors) {
    // The server is destroyed when the lambda returns, leaving its port with nothing listening.
    const uint16_t closedPort = [] {
        LoopbackServer probe;
        return probe.Port();
    }();
    struct Case {
        const char* name;
        std::string url;
        std::function<void()> serve;
    } cases[] = {
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closedPort) + "/", [] {}},
        {"not a URL", "http://[::1", [] {}},
        {"no scheme", "playlist.html", [] {}},
        {"closed before any status", server.Url("/"),
         [&] { server.AddScript([](Connection& c) { c.ReadRequest(); }); }},
        {"body cut short", server.Url("/"),
         [&] {
             // The header promises 1000 bytes but five arrive before the close, which must be
             // reported as an error and not as a short body.
             server.AddScript(support::Respond(support::Response("HTTP/1.1 200 OK", {"Content-Length: 1000"}) + "short"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Queues the server's script, if any, before the request exists; cases that never reach
        // the server use a no-op.
        c.serve();
        Probe p;
        p.Send(c.url);
        EXPECT_EQ(p.Events(), 0);
        ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
        SpinFor(50ms);
        EXPECT_EQ(p.contents, 0) << p.status;
        ASSERT_EQ(p.errors.size(), 1u);
        EXPECT_FALSE(p.errors[0].empty());
        EXPECT_FALSE(p.eventInsideSend);
    }
}

// The time-out runs from Send to the end of the body, so headers that come at once do not stop it.
TEST_F(QtHttpTest, TimeOutCoversTheWholeExchange) {
    // Headers at once, then the body never ends.
    server.AddScript([](Connection& c) {
        c.ReadRequest();
        c.Send(support::Response("HTTP/1.0 200 OK") + "<html>");
        c.AwaitPeerClose(20s);
    });
    Probe p;
    p.Send(server.Url("/"), 0.5);
    ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
    EXPECT_EQ(p.contents, 0);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(p.errors[0], "The request timed out after 0.5 s");
    // Polling with a zero wait inside SpinUntil keeps the Qt loop turning; the script ends only
    // when the peer closes, so this shows the request dropped its connection on time-out.
    EXPECT_TRUE(SpinUntil([&] { return server.WaitForFinished(1, 0ms); })) << "the connection was dropped";
    SpinFor(100ms);
    // The abort that follows the time-out must not produce a second event.
    EXPECT_EQ(p.Events(), 1);
}

TEST_F(QtHttpTest, BodyOverTheBoundIsAnError) {
    const std::string big(50'000, 'x');
    server.AddScript(support::Respond(support::Response("HTTP/1.0 200 OK") + big));
    // A bound of 10,000 against a 50,000-byte body.
    Probe p(10'000);
    p.Send(server.Url("/"));
    ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
    SpinFor(100ms);
    EXPECT_EQ(p.contents, 0);
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(p.errors[0], "The reply is larger than 10000 bytes; it was not read");

    // A body of exactly the bound passes, so the bound is inclusive.
    server.AddScript(support::Respond(support::Response("HTTP/1.0 200 OK") + std::string(10'000, 'y')));
    Probe exact(10'000);
    exact.Send(server.Url("/"));
    ASSERT_TRUE(SpinUntil([&] { return exact.Events() > 0; }));
    EXPECT_EQ(exact.contents, 1) << "exactly the bound is read";
    EXPECT_EQ(exact.body.size(), 10'000u);
}

TEST_F(QtHttpTest, DroppedBeforeItsReplyArrives) {
    std::atomic<bool> reply{false};
    server.AddScript([&](Connection& c) {
        c.ReadRequest();
        // The script holds the reply until the test sets the flag, guaranteeing the request is
        // destroyed while still waiting; reply is atomic because the script reads it as the test
        // writes it.
        c.WaitUntil([&] { return reply.load(); }, 20s);
        c.Send(support::Response("HTTP/1.0 200 OK") + "late");
    });
    auto p = std::make_unique<Probe>();
    p->Send(server.Url("/"));
    // Destroying only once the server has the request makes the request truly in flight.
    ASSERT_TRUE(SpinUntil([&] { return !server.Request(0).empty(); }));
    int events = 0;
    // Counters replace the Probe's handlers so any event reaching the destroyed request would show
    // in events.
    p->request->ContentReceived = [&](const std::string&, int64_t, const std::string&) { ++events; };
    p->request->Error = [&](const std::string&) { ++events; };
    p->request.reset();  // destroyed with the reply under way
    reply = true;
    EXPECT_TRUE(server.WaitForFinished(1));
    SpinFor(300ms);
    EXPECT_EQ(events, 0);
}

TEST_F(QtHttpTest, DestroyedInsideItsOwnHandlers) {
    server.SetDefaultScript(support::Respond(support::Response("HTTP/1.0 200 OK") + std::string(5000, 'z')));
    // With the default bound the 5000-byte body is content; with 100 it takes the over-the-bound
    // error path, so both handlers are tested.
    for (const int64_t bound : {int64_t(QtHttpRequest::kDefaultMaxBodyBytes), int64_t(100)}) {
        SCOPED_TRACE(bound);
        Probe p(bound);
        p.afterEvent = [&] { p.request.reset(); };
        p.Send(server.Url("/"));
        ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
        SpinFor(100ms);
        EXPECT_EQ(p.Events(), 1);
        // The handler ran the reset, and nothing after it touched the freed request.
        EXPECT_EQ(p.request, nullptr);
    }
    {
        SCOPED_TRACE("the time-out");
        server.SetDefaultScript([](Connection& c) {
            c.ReadRequest();
            c.AwaitPeerClose(20s);
        });
        Probe p;
        p.afterEvent = [&] { p.request.reset(); };
        // A 0.2 s time-out against a server that never answers exercises destruction inside the
        // time-out's error.
        p.Send(server.Url("/"), 0.2);
        ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
        SpinFor(100ms);
        EXPECT_EQ(p.errors.size(), 1u);
    }
}

TEST_F(QtHttpTest, SentOnlyOnce) {
    server.SetDefaultScript(support::Respond(support::Response("HTTP/1.0 200 OK") + "once"));
    Probe p;
    p.Send(server.Url("/"));
    // The second Send on the same request must be ignored.
    p.Send(server.Url("/again"));
    ASSERT_TRUE(SpinUntil([&] { return p.Events() > 0; }));
    SpinFor(200ms);
    EXPECT_EQ(p.Events(), 1);
    EXPECT_EQ(p.body, "once");
    // Qt's HTTP client itself may send a GET a second time, on a new
    // connection, when the server's reply and close reach it before it has
    // noted that the request went out. That repeats the first request: what
    // must never go out is the second.
    ASSERT_GE(server.Accepted(), 1);
    // Every connection the server accepted carried the first path; none asked for /again.
    for (int i = 0; i < server.Accepted(); ++i) EXPECT_EQ(support::RequestPath(server.Request(i)), "/") << i;
}

}  // namespace
