// The stream client: over the real Qt socket against loopback servers, and
// over the fake socket where a test needs exact control of the network.

#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/StreamClient.h"
#include "fakes/FakeSocket.h"
#include "platform/qt/QtTcpSocket.h"
#include "support/LoopbackServer.h"
#include "support/QtEventLoop.h"

namespace {

using namespace std::chrono_literals;
using engine::StreamClient;
using support::Connection;
using support::LoopbackServer;
using support::SpinFor;
using support::SpinUntil;

const std::string kRequestTail =
    "User-Agent: DazorudeZovadeveruvir/2.0\r\n"
    "Accept: */*\r\n"
    "Connection: close\r\n"
    "\r\n";

struct Event {
    char kind;  // 'S' Status, 'A' AudioReceived, 'F' StreamFailed
    std::string text;
    bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.kind << "[" << e.text << "]"; }
Event Status(std::string text) { return {'S', std::move(text)}; }
Event Audio(std::string bytes) { return {'A', std::move(bytes)}; }
Event Failed(std::string text) { return {'F', std::move(text)}; }

// What the client read from its socket, seen from the server's thread too.
struct Tap {
    std::atomic<size_t> bytesRead{0};
    std::atomic<int> closes{0};
};

// Passes everything through to the real socket and counts what the client read
// and how often it closed.
class TapSocket final : public platform::TcpSocket {
public:
    TapSocket(std::unique_ptr<platform::TcpSocket> inner, std::shared_ptr<Tap> tap)
        : mInner(std::move(inner)), mTap(std::move(tap)) {
        mInner->Connected = [this] {
            auto h = Connected;
            if (h) h();
        };
        mInner->DataAvailable = [this] {
            auto h = DataAvailable;
            if (h) h();
        };
        mInner->Error = [this](int64_t number, const std::string& message) {
            auto h = Error;
            if (h) h(number, message);
        };
    }
    void SetAddress(const std::string& host) override { mInner->SetAddress(host); }
    void SetPort(int64_t port) override { mInner->SetPort(port); }
    void Connect() override { mInner->Connect(); }
    void Write(const std::string& bytes) override { mInner->Write(bytes); }
    std::string ReadAll() override {
        std::string bytes = mInner->ReadAll();
        mTap->bytesRead += bytes.size();
        return bytes;
    }
    void Close() override {
        ++mTap->closes;
        mInner->Close();
    }

private:
    std::unique_ptr<platform::TcpSocket> mInner;
    std::shared_ptr<Tap> mTap;
};

// Records the events of a client, in order.
struct Recorder {
    std::vector<Event> events;

    void Attach(StreamClient& client) {
        client.Status = [this](StreamClient&, const std::string& t) { events.push_back(Status(t)); };
        client.AudioReceived = [this](StreamClient&, const std::string& b) { events.push_back(Audio(b)); };
        client.StreamFailed = [this](StreamClient&, const std::string& t) { events.push_back(Failed(t)); };
    }
    bool HasFailed() const {
        for (const auto& e : events)
            if (e.kind == 'F') return true;
        return false;
    }
    // The events as text, for a failure message.
    std::string Described() const {
        std::ostringstream os;
        for (const auto& e : events) os << e << "\n";
        return os.str();
    }
    std::string AllAudio() const {
        std::string all;
        for (const auto& e : events)
            if (e.kind == 'A') all += e.text;
        return all;
    }
};

// A client over the real socket.
struct RealClient : Recorder {
    std::shared_ptr<Tap> tap = std::make_shared<Tap>();
    std::unique_ptr<StreamClient> client =
        std::make_unique<StreamClient>(std::make_unique<TapSocket>(std::make_unique<platform::QtTcpSocket>(), tap));

    RealClient() { Attach(*client); }
    bool WaitForEvents(size_t count) {
        return SpinUntil([&] { return events.size() >= count || HasFailed(); });
    }
    bool WaitForFailure() {
        return SpinUntil([&] { return HasFailed(); });
    }
};

// A client over the fake socket.
struct FakeClient : Recorder {
    std::shared_ptr<fakes::FakeSocketRecord> net = std::make_shared<fakes::FakeSocketRecord>();
    std::unique_ptr<StreamClient> client = std::make_unique<StreamClient>(std::make_unique<fakes::FakeSocket>(net));

    FakeClient() { Attach(*client); }
    // Opens the URL, completes the connection and delivers each chunk.
    void Run(const std::string& url, const std::vector<std::string>& chunks) {
        client->OpenURL(url, false);
        net->RaiseConnected();
        for (const auto& chunk : chunks) net->Deliver(chunk);
    }
};

class StreamClientTest : public ::testing::Test {
protected:
    void SetUp() override { support::QtApp(); }
    void TearDown() override {
        server.Stop();
        support::FlushDeferredDeletes();
    }
    std::string Connecting(const std::string& path) { return "Connecting to " + server.HostPort() + path; }
    // Set by server scripts; a member, so that it outlives them even when a test stops early.
    std::atomic<bool> sawClose{false};
    LoopbackServer server;
};

// ---- Response headers, over the real socket ----

struct ResponseCase {
    const char* name;
    std::vector<std::string> chunks;  // the client reads each on its own
    std::vector<Event> expected;      // after "Connecting to ..."
    bool serverCloses = false;        // after the client has read everything
};

std::string Padded(size_t size) {
    std::string header = "HTTP/1.0 200 OK\r\nX-Pad: ";
    header.resize(size, 'x');
    return header;
}

std::vector<ResponseCase> ResponseCases() {
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
    const Event connected = Status("Connected (HTTP/1.0 200 OK)");
    const Event noHeader = Failed("No response header from server");
    return {
        {"header in several chunks, split inside the separator",
         {"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n", "icy-br: 128\r", "\n\r", "\nAUDIO"},
         {connected, Audio("AUDIO")}},
        {"LF-only line ends", {"HTTP/1.0 200 OK\nContent-Type: audio/mpeg\n\nAUDIO"}, {connected, Audio("AUDIO")}},
        {"CR LF CR LF wins over an earlier LF LF",
         {"ICY 200 OK\n\nnot audio\r\n\r\nAUDIO"},
         {Status("Connected (ICY 200 OK)"), Audio("AUDIO")}},
        {"LF LF split across chunks", {"HTTP/1.0 200 OK\n", "\nAUDIO"}, {connected, Audio("AUDIO")}},
        {"audio in the chunk that ends the header",
         {ok + "AUDIO", "MORE"},
         {connected, Audio("AUDIO"), Audio("MORE")}},
        {"a chunk that ends exactly with the separator", {ok, "AUDIO"}, {connected, Audio("AUDIO")}},
        {"ICY status line with header lines",
         {"ICY 200 OK\r\nicy-name: Test\r\nicy-metaint: 8192\r\n\r\n\xff\xfb\x90\x00"},
         {Status("Connected (ICY 200 OK)"), Audio("\xff\xfb\x90\x00")}},
        {"whitespace around the status line is not shown",
         {"HTTP/1.1 200 OK \t\r\n\r\nA"},
         {Status("Connected (HTTP/1.1 200 OK)"), Audio("A")}},
        {"exactly 16384 bytes without an end wait for more",
         {Padded(16384), "\r\n\r\nAUDIO"},
         {connected, Audio("AUDIO")}},
        {"an end in the chunk that passes 16384 bytes",
         {Padded(16000), std::string(1000, 'y') + "\r\n\r\nAUDIO"},
         {connected, Audio("AUDIO")}},
        {"16385 bytes without an end", {Padded(16385)}, {noHeader}},
        {"16384 bytes, then one more without an end", {Padded(16384), "x"}, {noHeader}},
        {"garbage with no line end", {std::string(20000, '\x7f')}, {noHeader}},
        {"a refused status", {"HTTP/1.0 404 Not Found\r\n\r\n"}, {Failed("Server refused stream (HTTP/1.0 404 Not Found)")}},
        {"two blanks before the code", {"HTTP/1.0  200 OK\r\n\r\n"}, {Failed("Server refused stream (HTTP/1.0  200 OK)")}},
        {"a code that is not a number", {"HTTP/1.0 2OO OK\r\n\r\n"}, {Failed("Server refused stream (HTTP/1.0 2OO OK)")}},
        {"a status line in Latin-1",
         {"HTTP/1.0 404 Gr\xfc\xdf Gott\r\n\r\n"},
         {Failed("Server refused stream (HTTP/1.0 404 Gr\xc3\xbc\xc3\x9f Gott)")}},
        {"a redirect without a Location line",
         {"HTTP/1.0 302 Found\r\nContent-Type: text/html\r\n\r\n"},
         {Failed("Bad redirect from server (HTTP/1.0 302 Found)")}},
        {"a redirect with an empty Location",
         {"HTTP/1.0 301 Moved Permanently\r\nLocation: \t \r\n\r\n"},
         {Failed("Bad redirect from server (HTTP/1.0 301 Moved Permanently)")}},
        {"the server closing mid-stream",
         {ok, "AUDIO"},
         {connected, Audio("AUDIO"), Failed("Server closed the connection")},
         true},
        {"the server closing before any response", {}, {Failed("Server closed the connection")}, true},
    };
}

TEST_F(StreamClientTest, ResponseHeaders) {
    for (const auto& c : ResponseCases()) {
        SCOPED_TRACE(c.name);
        RealClient r;
        sawClose = false;
        // Each chunk goes once the client has read all before it, so the client reads it on its own.
        server.AddScript([this, c, tap = r.tap](Connection& conn) {
            conn.ReadRequest();
            size_t sent = 0;
            const auto readAll = [&] { return tap->bytesRead >= sent || tap->closes > 0; };
            for (const auto& chunk : c.chunks) {
                if (!conn.WaitUntil(readAll, 20s) || tap->closes > 0) break;
                conn.Send(chunk);
                sent += chunk.size();
            }
            if (c.serverCloses)
                conn.WaitUntil(readAll, 20s);
            else
                sawClose = conn.AwaitPeerClose();
        });

        std::vector<Event> expected = {Status(Connecting("/live"))};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        r.client->OpenURL(server.Url("/live"), false);
        ASSERT_TRUE(r.WaitForEvents(expected.size())) << r.Described();
        SpinFor(30ms);  // room for an event too many
        EXPECT_EQ(r.events, expected);

        if (r.HasFailed() && !c.serverCloses) {
            // The client closed the connection itself.
            EXPECT_TRUE(SpinUntil([&] { return sawClose.load(); }));
            EXPECT_GE(r.tap->closes, 1);
        }
        r.client.reset();
        EXPECT_TRUE(server.WaitForFinished(server.Accepted()));
    }
}

TEST_F(StreamClientTest, BytesSentWithTheServersCloseAreAllHandedOnFirst) {
    std::string audio(200000, '\0');
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
    server.AddScript(support::Respond("ICY 200 OK\r\n\r\n" + audio));
    RealClient r;
    r.client->OpenURL(server.Url("/"), false);
    ASSERT_TRUE(r.WaitForFailure()) << r.Described();
    EXPECT_EQ(r.AllAudio(), audio);
    EXPECT_EQ(r.events.front(), Status(Connecting("/")));
    EXPECT_EQ(r.events[1], Status("Connected (ICY 200 OK)"));
    EXPECT_EQ(r.events.back(), Failed("Server closed the connection"));
}

// A server that sends a whole file at loopback speed, to a client whose event
// loop is busy now and then: every byte is handed on, in order, yet never
// more than a bounded piece at a time; the rest waits in the network.
TEST_F(StreamClientTest, AFileSentAtFullSpeedComesInBoundedPiecesAllInOrder) {
    std::string file(25 << 20, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    server.AddScript(support::ServeStream("HTTP/1.0 200 OK\r\n\r\n", file,
                                          {.bytesPerSecond = 1e12, .chunkBytes = 1 << 20}));
    RealClient r;
    size_t received = 0, largest = 0, reads = 0;
    bool inOrder = true;
    r.client->AudioReceived = [&](StreamClient&, const std::string& bytes) {
        inOrder = inOrder && file.compare(received, bytes.size(), bytes) == 0;
        received += bytes.size();
        largest = std::max(largest, bytes.size());
        if (++reads % 50 == 1) std::this_thread::sleep_for(20ms);  // busy: the sender gets ahead
    };
    r.client->OpenURL(server.Url("/"), false);
    ASSERT_TRUE(r.WaitForFailure()) << r.Described();
    EXPECT_EQ(r.events.back(), Failed("Server closed the connection"));
    EXPECT_EQ(received, file.size());
    EXPECT_TRUE(inOrder);
    EXPECT_LE(largest, size_t(256 << 10));
}

TEST_F(StreamClientTest, SendsTheExactRequest) {
    const std::string host = server.HostPort();
    struct Case {
        std::string url;
        std::string path;
    } cases[] = {
        {server.Url("/live/stream.mp3"), "/live/stream.mp3"},
        {"HTTP://" + host, "/"},                        // a scheme in capitals, no path
        {host + "/no-scheme?x=1", "/no-scheme?x=1"},    // no scheme
        {" \t http://" + host + "/trimmed \r\n", "/trimmed"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].url);
        server.AddScript([](Connection& c) {
            c.ReadRequest();
            c.Send("ICY 200 OK\r\n\r\n");
            c.AwaitPeerClose();
        });
        RealClient r;
        r.client->OpenURL(cases[i].url, false);
        ASSERT_TRUE(r.WaitForEvents(2)) << r.Described();
        EXPECT_EQ(r.events[0], Status(Connecting(cases[i].path)));
        EXPECT_EQ(r.events[1], Status("Connected (ICY 200 OK)"));
        EXPECT_EQ(server.Request(static_cast<int>(i)),
                  "GET " + cases[i].path + " HTTP/1.0\r\nHost: " + host + "\r\n" + kRequestTail);
    }
}

TEST_F(StreamClientTest, NothingListeningIsANetworkError) {
    uint16_t port;
    {
        LoopbackServer gone;
        port = gone.Port();
    }
    RealClient r;
    r.client->OpenURL("http://127.0.0.1:" + std::to_string(port) + "/", false);
    ASSERT_TRUE(r.WaitForFailure()) << r.Described();
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], Status("Connecting to 127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(r.events[1].text.rfind("Network error 200 (", 0), 0u) << r.events[1];  // connection refused
    EXPECT_EQ(r.events[1].text.back(), ')');
}

TEST_F(StreamClientTest, ClosedByTheOwnerRaisesNothingMore) {
    server.AddScript([this](Connection& c) {
        c.ReadRequest();
        c.Send("HTTP/1.0 200 OK\r\n\r\n");
        c.Stream(std::string(1000, 'a'), {.bytesPerSecond = 100000, .chunkBytes = 100, .limitBytes = 2000});
        sawClose = c.AwaitPeerClose();
    });
    RealClient r;
    r.client->OpenURL(server.Url("/"), false);
    ASSERT_TRUE(r.WaitForEvents(3)) << r.Described();
    r.client->Close();
    const size_t count = r.events.size();
    SpinFor(300ms);
    EXPECT_EQ(r.events.size(), count);
    EXPECT_FALSE(r.HasFailed());
    EXPECT_TRUE(SpinUntil([&] { return sawClose.load(); }));
}

// ---- Redirects, over the real socket ----

// Serves /hop0, /hop1, ... from two servers in turn: each hop below `redirects`
// redirects to the next (with each redirect status in turn), the last answers 200.
class RedirectChain {
public:
    explicit RedirectChain(int redirects) {
        for (auto* s : {&mA, &mB})
            s->SetDefaultScript([this, redirects](Connection& c) {
                const std::string path = support::RequestPath(c.ReadRequest());
                if (path.rfind("/hop", 0) != 0) return;
                const int hop = std::stoi(path.substr(4));
                if (hop < redirects) {
                    c.Send(support::RedirectResponse(kStatuses[hop % 5], Url(hop + 1)));
                } else {
                    c.Send("HTTP/1.0 200 OK\r\n\r\nAUDIO");
                    c.AwaitPeerClose();
                }
            });
    }
    ~RedirectChain() {
        mA.Stop();
        mB.Stop();
    }
    std::string Url(int hop) const { return (hop % 2 ? mB : mA).Url("/hop" + std::to_string(hop)); }
    std::string HostPort(int hop) const { return (hop % 2 ? mB : mA).HostPort(); }
    static constexpr int kStatuses[5] = {301, 302, 303, 307, 308};

private:
    support::LoopbackServer mA, mB;
};

TEST_F(StreamClientTest, FollowsFiveRedirectsAndRefusesTheSixth) {
    const char* reasons[5] = {"Moved Permanently", "Found", "See Other", "Temporary Redirect", "Permanent Redirect"};
    for (int redirects : {5, 6}) {
        SCOPED_TRACE(redirects);
        RedirectChain chain(redirects);
        std::vector<Event> expected;
        for (int hop = 0; hop <= std::min(redirects, 5); ++hop) {
            if (hop > 0) expected.push_back(Status("Redirected to " + chain.Url(hop)));
            expected.push_back(Status("Connecting to " + chain.HostPort(hop) + "/hop" + std::to_string(hop)));
        }
        if (redirects == 5) {
            expected.push_back(Status("Connected (HTTP/1.0 200 OK)"));
            expected.push_back(Audio("AUDIO"));
        } else {
            expected.push_back(Failed("Bad redirect from server (HTTP/1.0 301 " + std::string(reasons[0]) + ")"));
        }
        RealClient r;
        r.client->OpenURL(chain.Url(0), false);
        ASSERT_TRUE(r.WaitForEvents(expected.size())) << r.Described();
        SpinFor(30ms);
        EXPECT_EQ(r.events, expected);
    }
}

TEST_F(StreamClientTest, LocationLines) {
    const std::string here = server.HostPort();
    struct Case {
        const char* name;
        std::string locationLines;
        std::string shown;    // after "Redirected to "
        std::string request;  // the request line that follows
    } cases[] = {
        {"name in any case, value's case kept", "lOcAtIoN:   http://" + here + "/MiXeD/Path  ",
         "http://" + here + "/MiXeD/Path", "GET /MiXeD/Path HTTP/1.0"},
        {"a later Location replaces an earlier one",
         "Location: http://" + here + "/first\r\nX-Other: 1\r\nLocation: http://" + here + "/second",
         "http://" + here + "/second", "GET /second HTTP/1.0"},
        {"no scheme", "Location: " + here + "/noscheme", here + "/noscheme", "GET /noscheme HTTP/1.0"},
        {"a byte above 127 goes back to the server as it came", "Location: http://" + here + "/caf\xe9",
         "http://" + here + "/caf\xc3\xa9", "GET /caf\xe9 HTTP/1.0"},
        {"a path alone is on the same server", "Location: /live", "http://" + here + "/live", "GET /live HTTP/1.0"},
        {"a network path keeps the scheme", "Location: //" + here + "/other", "http://" + here + "/other",
         "GET /other HTTP/1.0"},
        {"a relative reference is resolved against the URL that answered", "Location: sub/../live?x=1#frag",
         "http://" + here + "/live?x=1", "GET /live?x=1 HTTP/1.0"},
    };
    int connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.AddScript(support::Respond("HTTP/1.0 307 Temporary Redirect\r\n" + c.locationLines + "\r\n\r\n"));
        server.AddScript([](Connection& conn) {
            conn.ReadRequest();
            conn.Send("HTTP/1.0 200 OK\r\n\r\n");
            conn.AwaitPeerClose();
        });
        RealClient r;
        r.client->OpenURL(server.Url("/start"), false);
        ASSERT_TRUE(r.WaitForEvents(4)) << r.Described();
        ASSERT_EQ(r.events.size(), 4u);
        EXPECT_EQ(r.events[1], Status("Redirected to " + c.shown));
        EXPECT_EQ(r.events[3], Status("Connected (HTTP/1.0 200 OK)"));
        const std::string request = server.Request(connection + 1);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), c.request);
        connection += 2;
    }
}

TEST_F(StreamClientTest, RedirectToHttpsIsRefusedAfterClosing) {
    const std::string target = "https://" + server.HostPort() + "/secure";
    server.AddScript([this, target](Connection& c) {
        c.ReadRequest();
        c.Send(support::Response("HTTP/1.0 308 Permanent Redirect", {"Location: " + target}));
        sawClose = c.AwaitPeerClose();
    });
    RealClient r;
    r.client->OpenURL(server.Url("/"), false);
    ASSERT_TRUE(r.WaitForFailure()) << r.Described();
    const std::vector<Event> expected = {Status(Connecting("/")), Status("Redirected to " + target),
                                         Failed("https stream URLs aren't supported yet: " + target)};
    EXPECT_EQ(r.events, expected);
    EXPECT_TRUE(SpinUntil([&] { return sawClose.load(); }));
    EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(StreamClientTest, ConnectsToAnIPv6Literal) {
    LoopbackServer v6(0, LoopbackServer::Family::IPv6);
    v6.AddScript([](Connection& c) {
        c.ReadRequest();
        c.Send("ICY 200 OK\r\n\r\nAUDIO");
        c.AwaitPeerClose();
    });
    RealClient r;
    r.client->OpenURL("http://" + v6.HostPort() + "/live#not-sent", false);
    ASSERT_TRUE(r.WaitForEvents(3)) << r.Described();
    const std::vector<Event> expected = {Status("Connecting to " + v6.HostPort() + "/live"),
                                         Status("Connected (ICY 200 OK)"), Audio("AUDIO")};
    EXPECT_EQ(r.events, expected);
    EXPECT_EQ(v6.Request(0), "GET /live HTTP/1.0\r\nHost: " + v6.HostPort() + "\r\n" + kRequestTail);
    r.client.reset();
    EXPECT_TRUE(v6.WaitForFinished(1));
    v6.Stop();
}

// ---- URLs and requests, over the fake socket ----

TEST(StreamClientUrl, ParsesTheUrlAndWritesTheRequest) {
    struct Case {
        std::string url;
        std::string host;
        int64_t port;
        std::string path;
    } cases[] = {
        {"http://radio.example/live", "radio.example", 80, "/live"},
        {"http://radio.example:8000", "radio.example", 8000, "/"},
        {"HtTp://Radio.Example:8000/A/B", "Radio.Example", 8000, "/A/B"},
        {"radio.example:8000/x", "radio.example", 8000, "/x"},
        {" \t http://radio.example/x \r\n", "radio.example", 80, "/x"},
        {"radio.example", "radio.example", 80, "/"},
        {"radio.example/a:b/c", "radio.example", 80, "/a:b/c"},
        {"radio.example:8000:9000/x", "radio.example", 8000, "/x"},
        {"radio.example:80/x", "radio.example", 80, "/x"},
        {"radio.example:99999/x", "radio.example", 99999, "/x"},  // the socket refuses it
        // A port that is not decimal digits is 0, which no socket connects to.
        {"radio.example:/x", "radio.example", 0, "/x"},
        {"radio.example:http/x", "radio.example", 0, "/x"},
        {"radio.example:+80/x", "radio.example", 0, "/x"},
        {"radio.example: 80/x", "radio.example", 0, "/x"},
        {"radio.example:99999999999999999999/x", "radio.example", 0, "/x"},
        {"http://", "", 80, "/"},
        {"/just/a/path", "", 80, "/just/a/path"},
        {"ftp://x/y", "ftp", 0, "//x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        FakeClient f;
        f.Run(c.url, {});
        EXPECT_EQ(f.net->host, c.host);
        EXPECT_EQ(f.net->port, c.port);
        EXPECT_EQ(f.net->connects, 1);
        const std::string port = std::to_string(c.port);
        ASSERT_EQ(f.events.size(), 1u);
        EXPECT_EQ(f.events[0], Status("Connecting to " + c.host + ":" + port + c.path));
        const std::string hostLine = "Host: " + c.host + (c.port == 80 ? "" : ":" + port) + "\r\n";
        EXPECT_EQ(f.net->written, "GET " + c.path + " HTTP/1.0\r\n" + hostLine + kRequestTail);
    }
}

TEST(StreamClientUrl, HttpsIsRefusedWithoutConnecting) {
    struct Case {
        std::string url, shown;  // the URL before trimming, its line end shown as a replaced control
    } cases[] = {{"https://radio.example/live", "https://radio.example/live"},
                 {"  HTTPS://radio.example:443/x \n", "  HTTPS://radio.example:443/x \xEF\xBF\xBD"}};
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        FakeClient f;
        f.client->OpenURL(url, false);
        const std::vector<Event> expected = {Failed("https stream URLs aren't supported yet: " + shown)};
        EXPECT_EQ(f.events, expected);
        EXPECT_EQ(f.net->connects, 0);
        EXPECT_EQ(f.net->closes, 0);
    }
}

// A URL's host and port end where HTTP ends them, at "/", "?" or "#"; a
// fragment stays with the client; user information is neither sent nor
// shown; an IPv6 literal goes to the socket without its brackets.
TEST(StreamClientUrl, ReadsTheAuthorityAsHttpDoes) {
    struct Case {
        std::string url;
        std::string host;  // as the socket gets it
        int64_t port;
        std::string path;   // as the request line carries it
        std::string shown;  // after "Connecting to "
        std::string hostLine;
    } cases[] = {
        {"http://radio.example:8000?type=.mp3", "radio.example", 8000, "/?type=.mp3", "radio.example:8000/?type=.mp3",
         "radio.example:8000"},
        {"http://radio.example?type=.mp3", "radio.example", 80, "/?type=.mp3", "radio.example:80/?type=.mp3",
         "radio.example"},
        {"http://radio.example/live#x", "radio.example", 80, "/live", "radio.example:80/live", "radio.example"},
        {"http://radio.example:8000#top", "radio.example", 8000, "/", "radio.example:8000/", "radio.example:8000"},
        {"radio.example:8000?x=1#y", "radio.example", 8000, "/?x=1", "radio.example:8000/?x=1", "radio.example:8000"},
        {"http://radio.example/a?b=/c#d?e", "radio.example", 80, "/a?b=/c", "radio.example:80/a?b=/c", "radio.example"},
        {"http://[::1]:8000/live", "::1", 8000, "/live", "[::1]:8000/live", "[::1]:8000"},
        {"http://[::1]", "::1", 80, "/", "[::1]:80/", "[::1]"},
        {"[2001:db8::7]:8000?x", "2001:db8::7", 8000, "/?x", "[2001:db8::7]:8000/?x", "[2001:db8::7]:8000"},
        {"http://[::1]8000/", "::1", 0, "/", "[::1]:0/", "[::1]:0"},  // junk after "]": no port
        {"http://user:pw@radio.example:8000/live", "radio.example", 8000, "/live", "radio.example:8000/live",
         "radio.example:8000"},
        {"http://a@b:pw@radio.example/", "radio.example", 80, "/", "radio.example:80/", "radio.example"},
        {"http://user:pw@[::1]:8000/", "::1", 8000, "/", "[::1]:8000/", "[::1]:8000"},
        {"radio.example/live@x", "radio.example", 80, "/live@x", "radio.example:80/live@x", "radio.example"},
        // The path's bytes go out as they came: no dot segments worked out, nothing escaped.
        {"http://radio.example/a%20b/../c d", "radio.example", 80, "/a%20b/../c d", "radio.example:80/a%20b/../c d",
         "radio.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        FakeClient f;
        f.Run(c.url, {});
        EXPECT_EQ(f.net->host, c.host);
        EXPECT_EQ(f.net->port, c.port);
        ASSERT_EQ(f.events.size(), 1u);
        EXPECT_EQ(f.events[0], Status("Connecting to " + c.shown));
        EXPECT_EQ(f.net->written, "GET " + c.path + " HTTP/1.0\r\nHost: " + c.hostLine + "\r\n" + kRequestTail);
    }
}

// Every kind of relative Location is resolved against the URL that answered,
// as a browser resolves it; one with a scheme, or in a stream URL's
// host:port/path form, is taken as it came. Credentials in it are never shown.
TEST(StreamClientUrl, ResolvesALocationAgainstTheUrlThatAnswered) {
    struct Case {
        std::string base;
        std::string location;
        std::string shown;  // after "Redirected to "
        std::string host;
        int64_t port;
        std::string path;
    } cases[] = {
        {"http://radio.example:8000/dir/sub/stream?old=1", "live", "http://radio.example:8000/dir/sub/live",
         "radio.example", 8000, "/dir/sub/live"},
        {"http://radio.example:8000/dir/sub/stream?old=1", "./live", "http://radio.example:8000/dir/sub/live",
         "radio.example", 8000, "/dir/sub/live"},
        {"http://radio.example:8000/dir/sub/stream?old=1", "../x/live", "http://radio.example:8000/dir/x/live",
         "radio.example", 8000, "/dir/x/live"},
        {"http://radio.example:8000/dir/sub/stream", "../../../../x", "http://radio.example:8000/x", "radio.example",
         8000, "/x"},
        {"http://radio.example:8000/dir/sub/stream?old=1", "?mount=2",
         "http://radio.example:8000/dir/sub/stream?mount=2", "radio.example", 8000, "/dir/sub/stream?mount=2"},
        {"http://radio.example:8000/dir/sub/stream?old=1", "#here", "http://radio.example:8000/dir/sub/stream?old=1",
         "radio.example", 8000, "/dir/sub/stream?old=1"},
        {"http://radio.example:8000/dir/sub/stream", ".", "http://radio.example:8000/dir/sub/", "radio.example", 8000,
         "/dir/sub/"},
        {"http://radio.example:8000/dir/sub/stream", "..", "http://radio.example:8000/dir/", "radio.example", 8000,
         "/dir/"},
        {"http://radio.example:8000/dir/sub/stream", "live?x=1#y", "http://radio.example:8000/dir/sub/live?x=1",
         "radio.example", 8000, "/dir/sub/live?x=1"},
        {"http://radio.example:8000/dir/sub/stream", "/abs", "http://radio.example:8000/abs", "radio.example", 8000,
         "/abs"},
        {"http://radio.example:8000/dir/sub/stream", "/a/./b/../c?q", "http://radio.example:8000/a/c?q",
         "radio.example", 8000, "/a/c?q"},
        {"http://radio.example:8000/dir/sub/stream", "//127.0.0.1:8001/p/./q", "http://127.0.0.1:8001/p/q",
         "127.0.0.1", 8001, "/p/q"},
        {"http://radio.example:8000/dir/sub/stream", "//127.0.0.1:8001", "http://127.0.0.1:8001", "127.0.0.1", 8001,
         "/"},
        {"http://radio.example:8000/dir/sub/stream", "//user:secret@[::1]:8002/y", "http://[::1]:8002/y", "::1", 8002,
         "/y"},
        {"http://[::1]:8000/a/b", "c", "http://[::1]:8000/a/c", "::1", 8000, "/a/c"},
        {"http://radio.example/", "other/x", "http://radio.example:80/other/x", "radio.example", 80, "/other/x"},
        {"http://radio.example/", "http://127.0.0.1:8001/x/../y#frag", "http://127.0.0.1:8001/x/../y#frag",
         "127.0.0.1", 8001, "/x/../y"},
        {"http://radio.example/", "http://user:secret@127.0.0.1:8001/x", "http://127.0.0.1:8001/x", "127.0.0.1", 8001,
         "/x"},
        {"http://radio.example/", "127.0.0.1:8001/x", "127.0.0.1:8001/x", "127.0.0.1", 8001, "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.location);
        FakeClient f;
        f.Run(c.base, {"HTTP/1.0 302 Found\r\nLocation: " + c.location + "\r\n\r\n"});
        ASSERT_EQ(f.events.size(), 3u) << f.Described();
        EXPECT_EQ(f.events[1], Status("Redirected to " + c.shown));
        EXPECT_EQ(f.events[2].text.find("secret"), std::string::npos) << f.events[2];
        EXPECT_EQ(f.net->host, c.host);
        EXPECT_EQ(f.net->port, c.port);
        f.net->written.clear();
        f.net->RaiseConnected();
        EXPECT_EQ(f.net->written.substr(0, f.net->written.find("\r\n")), "GET " + c.path + " HTTP/1.0");
    }
}

// The "Connecting to" line is cut as one text: host and path can both come
// from a server's Location, and together they stay within one bound.
TEST(StreamClientUrl, TheConnectingLineIsCutAsAWhole) {
    const std::string cut = "\xE2\x80\xA6";
    const std::string host(300, 'h'), path = "/" + std::string(300, 'p');
    for (bool redirected : {false, true}) {
        SCOPED_TRACE(redirected);
        FakeClient f;
        if (redirected)
            f.Run("radio.example", {"HTTP/1.0 302 Found\r\nLocation: http://" + host + path + "\r\n\r\n"});
        else
            f.Run("http://" + host + path, {});
        ASSERT_FALSE(f.events.empty());
        EXPECT_EQ(f.events.back(), Status("Connecting to " + std::string(200, 'h') + cut));
        EXPECT_EQ(f.net->host, host);  // only the text is cut
    }
}

// Reopening with an https:// URL ends the connection that was open, from
// inside a handler or not: what the old server still sends is never read as
// the answer to the new URL.
TEST(StreamClientUrl, ReopeningWithHttpsClosesTheOpenConnection) {
    const std::string refusal = "https stream URLs aren't supported yet: https://radio.example/x";
    for (const char* when : {"outside any event", "inside the Connected status", "inside AudioReceived"}) {
        SCOPED_TRACE(when);
        FakeClient f;
        const auto reopen = [&](StreamClient& sender) { sender.OpenURL("https://user:pw@radio.example/x", false); };
        if (std::string(when) == "inside the Connected status")
            f.client->Status = [&](StreamClient& sender, const std::string& text) {
                f.events.push_back(Status(text));
                if (text.rfind("Connected", 0) == 0) reopen(sender);
            };
        if (std::string(when) == "inside AudioReceived")
            f.client->AudioReceived = [&](StreamClient& sender, const std::string& bytes) {
                f.events.push_back(Audio(bytes));
                reopen(sender);
            };
        f.Run("radio.example", {"ICY 200 OK\r\n\r\nAUDIO"});
        if (std::string(when) == "outside any event") reopen(*f.client);
        ASSERT_FALSE(f.events.empty());
        EXPECT_EQ(f.events.back(), Failed(refusal));
        EXPECT_FALSE(f.net->open);
        EXPECT_EQ(f.net->closes, 1);
        const size_t count = f.events.size();
        f.net->Deliver("HTTP/1.0 404 Not the new URL\r\n\r\n");
        f.net->RaiseError(102, "");
        EXPECT_EQ(f.events.size(), count) << f.Described();
    }
}

// ---- Status lines and header splitting, over the fake socket ----

TEST(StreamClientHeader, StatusLines) {
    struct Case {
        std::string header;  // up to the separator
        Event outcome;       // the event after "Connecting to ..."
    } cases[] = {
        {"HTTP/1.0 200", Status("Connected (HTTP/1.0 200)")},
        {"HTTP/1.1 200 OK\r\nLocation: http://elsewhere/", Status("Connected (HTTP/1.1 200 OK)")},
        {"ICY 200 OK", Status("Connected (ICY 200 OK)")},
        {"HTTP/1.0 200x OK", Failed("Server refused stream (HTTP/1.0 200x OK)")},
        {"HTTP/1.0 +200 OK", Failed("Server refused stream (HTTP/1.0 +200 OK)")},
        {"HTTP/1.0 200\tOK", Failed("Server refused stream (HTTP/1.0 200\xEF\xBF\xBDOK)")},
        {"HTTP/1.0 99999999999999999999 OK", Failed("Server refused stream (HTTP/1.0 99999999999999999999 OK)")},
        {"HTTP/1.0", Failed("Server refused stream (HTTP/1.0)")},
        {"", Failed("Server refused stream ()")},
        {"  HTTP/1.0 200 OK", Status("Connected (HTTP/1.0 200 OK)")},  // leading blanks are no field
        {"HTTP/1.0 304 Not Modified", Failed("Server refused stream (HTTP/1.0 304 Not Modified)")},
        {"HTTP/1.0 300 Multiple Choices\r\nLocation: http://x/", Failed("Server refused stream (HTTP/1.0 300 Multiple Choices)")},
        {"HTTP/1.0 302", Failed("Bad redirect from server (HTTP/1.0 302)")},
        {"HTTP/1.0 302 Found\r\nX-Location: http://x/", Failed("Bad redirect from server (HTTP/1.0 302 Found)")},
        {"HTTP/1.0 500 \xe2\x80\x94 busy", Failed("Server refused stream (HTTP/1.0 500 \xe2\x80\x94 busy)")},  // UTF-8 kept
        {"HTTP/1.0 500 \xe2\x80", Failed("Server refused stream (HTTP/1.0 500 \xc3\xa2\xEF\xBF\xBD)")},      // cut short: a C1 control
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        FakeClient f;
        f.Run("http://radio.example/", {c.header + "\r\n\r\nAUDIO"});
        ASSERT_GE(f.events.size(), 2u);
        EXPECT_EQ(f.events[1], c.outcome);
        if (c.outcome.kind == 'F') {
            EXPECT_EQ(f.events.size(), 2u);
            EXPECT_EQ(f.net->closes, 1);
            EXPECT_FALSE(f.net->open);
        }
    }
}

TEST(StreamClientHeader, AnySplitOfTheResponseGivesTheSameEvents) {
    for (const std::string sep : {"\r\n", "\n"}) {
        const std::string header = "ICY 200 OK" + sep + "icy-name: Test" + sep + sep;
        const std::string audio = "AUDIO\n\nBYTES";  // CR LF CR LF here would end an LF-only header
        const std::string response = header + audio;
        for (size_t i = 0; i <= response.size(); ++i)
            for (size_t j = i; j <= response.size(); ++j) {
                FakeClient f;
                f.Run("radio.example", {response.substr(0, i), response.substr(i, j - i), response.substr(j)});
                ASSERT_GE(f.events.size(), 3u) << i << " " << j;
                EXPECT_EQ(f.events[1], Status("Connected (ICY 200 OK)")) << i << " " << j;
                EXPECT_EQ(f.AllAudio(), audio) << i << " " << j;
                for (size_t k = 2; k < f.events.size(); ++k) EXPECT_FALSE(f.events[k].text.empty()) << i << " " << j;
            }
    }
}

// What a server says reaches the log and the status line without control
// characters (a NUL, a terminal escape) and at most 200 characters long.
TEST(StreamClientHeader, ServerTextIsShownSafeAndShort) {
    using namespace std::string_literals;
    const std::string cut = "\xE2\x80\xA6", replaced = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string response;  // or, when empty, a socket error with `errorText`
        std::string errorText;
        Event outcome;
    } cases[] = {
        {"NUL and escape in a status line", "HTTP/1.0 404 \x1b[2Jgone\0!\r\n\r\n"s, "",
         Failed("Server refused stream (HTTP/1.0 404 " + replaced + "[2Jgone" + replaced + "!)")},
        {"a C1 control, as UTF-8 and as Latin-1", "HTTP/1.0 500 \xc2\x9b" "1m \x9b" "1m\r\n\r\n", "",
         Failed("Server refused stream (HTTP/1.0 500 " + replaced + "1m " + replaced + "1m)")},
        {"a long status line", "HTTP/1.0 503 " + std::string(300, 'x') + "\r\n\r\n", "",
         Failed("Server refused stream (HTTP/1.0 503 " + std::string(200 - 13, 'x') + cut + ")")},
        {"exactly 200 characters are not cut", "HTTP/1.0 503 " + std::string(200 - 13, 'x') + "\r\n\r\n", "",
         Failed("Server refused stream (HTTP/1.0 503 " + std::string(200 - 13, 'x') + ")")},
        {"a long Location", "HTTP/1.0 302 Found\r\nLocation: http://radio.example/" + std::string(15000, 'a') + "\r\n\r\n",
         "", Status("Redirected to http://radio.example/" + std::string(200 - 21, 'a') + cut)},
        {"a socket's message naming a host from a Location", "", "Host \x1b]0;x\x07 not found",
         Failed("Network error 202 (Host " + replaced + "]0;x" + replaced + " not found)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClient f;
        f.Run("http://radio.example/", {});
        if (c.response.empty())
            f.net->RaiseError(202, c.errorText);
        else
            f.net->Deliver(c.response);
        ASSERT_GE(f.events.size(), 2u);
        EXPECT_EQ(f.events[1], c.outcome);
    }
}

// No server can make one log entry look like two, or reorder what a line
// shows: the line and paragraph separators and the bidirectional marks,
// embeddings, overrides and isolates are replaced wherever server text is
// shown; their neighbours, and joiners that emoji need, are kept.
TEST(StreamClientHeader, ServerTextCannotForgeALogLine) {
    const std::string replaced = "\xEF\xBF\xBD";
    const std::string forged = "2026-12-12 13:00:01: Played Station ID (Auto Tone)";
    struct Case {
        const char* name;
        std::string character;
        bool unsafe;
    } cases[] = {
        {"U+2028 line separator", "\xE2\x80\xA8", true},   {"U+2029 paragraph separator", "\xE2\x80\xA9", true},
        {"U+200E left-to-right mark", "\xE2\x80\x8E", true}, {"U+200F right-to-left mark", "\xE2\x80\x8F", true},
        {"U+202A embedding", "\xE2\x80\xAA", true},          {"U+202B embedding", "\xE2\x80\xAB", true},
        {"U+202C pop", "\xE2\x80\xAC", true},                {"U+202D override", "\xE2\x80\xAD", true},
        {"U+202E override", "\xE2\x80\xAE", true},           {"U+2066 isolate", "\xE2\x81\xA6", true},
        {"U+2067 isolate", "\xE2\x81\xA7", true},            {"U+2068 isolate", "\xE2\x81\xA8", true},
        {"U+2069 pop isolate", "\xE2\x81\xA9", true},        {"U+2027 hyphenation point", "\xE2\x80\xA7", false},
        {"U+202F narrow no-break space", "\xE2\x80\xAF", false}, {"U+200D zero-width joiner", "\xE2\x80\x8D", false},
        {"U+2065 (unassigned)", "\xE2\x81\xA5", false},      {"U+206A", "\xE2\x81\xAA", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "gone" + c.character + forged;
        const std::string shown = "gone" + (c.unsafe ? replaced : c.character) + forged;
        struct Place {
            std::string response;  // empty: a socket error carries the text
            Event outcome;
        } places[] = {
            {"HTTP/1.0 404 " + text + "\r\n\r\n", Failed("Server refused stream (HTTP/1.0 404 " + shown + ")")},
            {"ICY 200 " + text + "\r\n\r\n", Status("Connected (ICY 200 " + shown + ")")},
            {"HTTP/1.0 302 Found\r\nLocation: http://radio.example/" + text + "\r\n\r\n",
             Status("Redirected to http://radio.example/" + shown)},
            {"", Failed("Network error 202 (" + shown + ")")},
        };
        for (const auto& p : places) {
            FakeClient f;
            f.Run("http://radio.example/", {});
            if (p.response.empty())
                f.net->RaiseError(202, text);
            else
                f.net->Deliver(p.response);
            ASSERT_GE(f.events.size(), 2u);
            EXPECT_EQ(f.events[1], p.outcome);
        }
    }
}

// ---- The chunked transfer coding ----

TEST(StreamClientChunked, TheCodingIsUndoneHoweverTheReadsSplitIt) {
    const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
    const std::string data2 = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string body = "5\r\nHE\r\nL\r\n24;name=value\r\n" + data2 + "\r\n0\r\nX-Trailer: 1\r\n\r\nIGNORED";
    const std::string response = header + body;
    for (size_t i = header.size() - 2; i <= response.size(); ++i)
        for (size_t j = i; j <= response.size(); ++j) {
            FakeClient f;
            f.Run("radio.example", {response.substr(0, i), response.substr(i, j - i), response.substr(j)});
            ASSERT_GE(f.events.size(), 2u) << i << " " << j;
            EXPECT_EQ(f.events[1], Status("Connected (HTTP/1.1 200 OK)"));
            EXPECT_EQ(f.AllAudio(), "HE\r\nL" + data2) << i << " " << j;
            EXPECT_FALSE(f.HasFailed()) << i << " " << j;
            for (size_t k = 2; k < f.events.size(); ++k) EXPECT_FALSE(f.events[k].text.empty()) << i << " " << j;
        }
}

TEST(StreamClientChunked, BrokenCodingFailsTheStream) {
    struct Case {
        const char* name;
        std::string body;
        std::string audioFirst;  // handed on before the fault
    } cases[] = {
        {"a size that is not hexadecimal", "3\r\nabc\r\nzz\r\nabc", "abc"},
        {"an empty size line", "\r\nabc", ""},
        {"a size too large to be true", "1000000000000\r\nabc", ""},
        {"data longer than its size", "3\r\nabcd\r\n", "abc"},
        {"a size line that never ends", std::string(5000, '1'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClient f;
        f.Run("radio.example", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", c.body, "1\r\nx\r\n"});
        EXPECT_EQ(f.AllAudio(), c.audioFirst);
        ASSERT_FALSE(f.events.empty());
        EXPECT_EQ(f.events.back(), Failed("Bad chunked transfer coding from server"));
        EXPECT_FALSE(f.net->open);
    }
}

// ---- The owner's handlers may do anything ----

TEST(StreamClientOwner, DestroyedInsideTheConnectedStatus) {
    FakeClient f;
    f.client->Status = [&](StreamClient&, const std::string& text) {
        f.events.push_back(Status(text));
        if (text.rfind("Connected", 0) == 0) f.client.reset();
    };
    f.Run("radio.example", {"ICY 200 OK\r\n\r\nAUDIO"});
    EXPECT_EQ(f.client, nullptr);
    EXPECT_EQ(f.events.size(), 2u);  // no audio from a client that is gone
    f.net->Deliver("more");          // the socket went with it
    EXPECT_EQ(f.events.size(), 2u);
}

TEST(StreamClientOwner, HandlersDroppedFromInsideAHandler) {
    FakeClient f;
    f.client->Status = [&](StreamClient& sender, const std::string& text) {
        f.events.push_back(Status(text));
        if (text.rfind("Connected", 0) == 0) {
            sender.AudioReceived = {};
            sender.Status = {};  // itself, while it runs
        }
    };
    f.Run("radio.example", {"ICY 200 OK\r\n\r\nAUDIO", "MORE"});
    EXPECT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[1], Status("Connected (ICY 200 OK)"));
    f.net->RaiseError(102, "");
    EXPECT_EQ(f.events.back(), Failed("Server closed the connection"));
}

TEST(StreamClientOwner, ClosedInsideTheRedirectStatus) {
    FakeClient f;
    f.client->Status = [&](StreamClient& sender, const std::string& text) {
        f.events.push_back(Status(text));
        if (text.rfind("Redirected", 0) == 0) sender.Close();
    };
    f.Run("radio.example", {"HTTP/1.0 302 Found\r\nLocation: http://other.example/\r\n\r\n"});
    EXPECT_EQ(f.net->connects, 1);  // the redirect was not followed
    EXPECT_FALSE(f.net->open);
    EXPECT_EQ(f.events.back(), Status("Redirected to http://other.example/"));
}

TEST(StreamClientOwner, SocketErrors) {
    struct Case {
        int64_t number;
        std::string message;
        std::string failure;
    } cases[] = {
        {102, "Remote host closed", "Server closed the connection"},
        {207, "Network unreachable", "Network error 207 (Network unreachable)"},
        {7, "", "Network error 7"},
        {-1, "odd", "Network error -1 (odd)"},
    };
    for (const auto& c : cases) {
        FakeClient f;
        f.Run("radio.example", {"ICY 200 OK\r\n\r\n"});
        f.net->RaiseError(c.number, c.message);
        EXPECT_EQ(f.events.back(), Failed(c.failure));
        EXPECT_EQ(f.net->closes, 1);
    }
}

TEST(StreamClientOwner, OnlyTheOwnersOpenStartsANewCountOfRedirects) {
    FakeClient f;
    const std::string redirect = "HTTP/1.0 302 Found\r\nLocation: radio.example/again\r\n\r\n";
    f.Run("radio.example", {});
    for (int i = 0; i < 5; ++i) {
        f.net->Deliver(redirect);
        f.net->RaiseConnected();
    }
    EXPECT_EQ(f.net->connects, 6);
    EXPECT_FALSE(f.HasFailed());

    f.client->OpenURL("radio.example", false);  // a new chain
    f.net->RaiseConnected();
    for (int i = 0; i < 5; ++i) {
        f.net->Deliver(redirect);
        f.net->RaiseConnected();
    }
    EXPECT_FALSE(f.HasFailed());
    f.net->Deliver(redirect);
    EXPECT_EQ(f.events.back(), Failed("Bad redirect from server (HTTP/1.0 302 Found)"));
    EXPECT_EQ(f.net->connects, 12);
}

// Random responses in random chunks: whatever arrives, the client neither
// crashes nor reads out of bounds (the sanitizer build checks), fails at most
// once and then stays quiet, and its texts are UTF-8.
TEST(StreamClientOwner, RandomResponses) {
    const std::vector<std::string> pieces = {
        "HTTP/1.0 ", "ICY ", "200", "302", "301 ", " OK", "\r\n", "\n", "\r", "Location: ", "lOcAtIoN:",
        "https://x/", "radio.example:", "99999", "/p", "\xff\xfe", "\xc3", std::string(1, '\0'), " ", "x",
        std::string(3000, 'p'),
    };
    std::mt19937 random(1234);
    for (int round = 0; round < 400; ++round) {
        std::string response;
        const int count = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < count; ++i) response += pieces[random() % pieces.size()];

        FakeClient f;
        f.Run("radio.example", {});
        size_t pos = 0;
        while (pos < response.size()) {
            const size_t n = std::uniform_int_distribution<size_t>(1, 64)(random);
            f.net->Deliver(response.substr(pos, n));
            if (random() % 4 == 0) f.net->RaiseConnected();
            pos += n;
        }
        f.net->RaiseError(102, "");

        int failures = 0;
        for (size_t i = 0; i < f.events.size(); ++i) {
            const Event& e = f.events[i];
            if (e.kind == 'F') {
                ++failures;
                EXPECT_EQ(i + 1, f.events.size()) << "events after a failure, round " << round;
            }
            if (e.kind != 'A') {
                const QByteArray text(e.text.data(), static_cast<qsizetype>(e.text.size()));
                EXPECT_EQ(QString::fromUtf8(text).toUtf8(), text) << "round " << round;
            }
        }
        EXPECT_LE(failures, 1) << "round " << round;
    }
}

}  // namespace
