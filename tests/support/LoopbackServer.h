#pragma once

// A scriptable stream server on 127.0.0.1 for tests and developer tools.
//
// It listens on an ephemeral port (or a given one) and runs one script per
// accepted connection, each on its own thread: queued scripts in order, then a
// default script (none by default: further connections are closed at once).
// A script reads the request, sends what it wants at the pace it wants, stalls
// or drops the connection at any byte. The server records the request bytes of
// every connection. Every wait inside a script returns as soon as the server
// stops, so destroying the server never hangs on a script.
//
//   support::LoopbackServer server;
//   server.AddScript(support::Respond("HTTP/1.0 200 OK\r\n\r\nAUDIO"));
//   server.AddScript([](support::Connection& c) {
//       c.ReadRequest();
//       c.Send(support::Response("ICY 200 OK"));
//       c.Stream(mp3Bytes, {.bytesPerSecond = 16000, .limitBytes = 50000});
//       c.Close();  // drop it mid-stream
//   });
//   ... connect to server.Url("/live") ...

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

class LoopbackServer;

using Milliseconds = std::chrono::milliseconds;

// How Connection::Stream paces a byte source.
struct StreamOptions {
    double bytesPerSecond = 16000;  // 128 kbps MP3 in real time
    size_t chunkBytes = 1000;       // bytes per send
    size_t burstBytes = 0;          // sent at once before the pacing starts
    size_t startAt = 0;             // offset into the source of the first byte
    int64_t limitBytes = -1;        // stop after this many bytes; -1: no limit
    bool loop = false;              // start over at the end of the source
};

// One accepted connection, as its script sees it. The socket is closed when
// the script returns (after the bytes sent, so the peer reads them all).
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int Index() const { return mIndex; }  // 0 for the server's first connection

    // Reads up to and including the request's empty line (CR LF CR LF or LF LF),
    // records it and returns it. Empty when the peer closes, the server stops or
    // nothing complete arrives in time (what did arrive is recorded).
    std::string ReadRequest(Milliseconds timeout = std::chrono::seconds(20));

    // False once the peer has gone or the server stops.
    bool Send(std::string_view bytes);
    // Each chunk in its own send, with a pause before every chunk but the first.
    bool SendChunks(const std::vector<std::string>& chunks, Milliseconds gap);
    // Sends the source at a steady byte rate (see StreamOptions) until the
    // limit, the end of a source that does not loop, the peer going or the
    // server stopping. Returns the bytes sent.
    int64_t Stream(std::string_view source, const StreamOptions& options);

    // Pauses; false when the server stops first.
    bool Sleep(Milliseconds duration);
    // Polls `condition` (set by the test's thread) until it holds; false on
    // time-out or stop.
    bool WaitUntil(const std::function<bool()>& condition, Milliseconds timeout);
    // Stalls: reads and drops whatever comes until the peer closes (true) or
    // the time-out or a stop (false).
    bool AwaitPeerClose(Milliseconds timeout = std::chrono::seconds(20));

    // Closes now: the peer gets what was sent, then the end of the stream.
    void Close();
    // Resets now: the connection is torn down (TCP RST), unsent bytes are lost.
    void Reset();

private:
    friend class LoopbackServer;
    enum class Wait { Ready, TimedOut, Stopped };

    Connection(int index, int fd, int wakeFd, LoopbackServer& server) : mIndex(index), mFd(fd), mWakeFd(wakeFd), mServer(server) {}
    ~Connection();
    Wait WaitFor(short events, int timeoutMs);
    bool SleepUntil(std::chrono::steady_clock::time_point when);

    int mIndex;
    int mFd;
    int mWakeFd;
    LoopbackServer& mServer;
    std::string mInput;  // received after the request
};

class LoopbackServer {
public:
    using Script = std::function<void(Connection&)>;

    enum class Family { IPv4, IPv6 };
    // Listens on 127.0.0.1 (or [::1]); port 0 picks a free one. Throws std::runtime_error.
    explicit LoopbackServer(uint16_t port = 0, Family family = Family::IPv4);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t Port() const { return mPort; }
    std::string HostPort() const;                           // "127.0.0.1:PORT" or "[::1]:PORT"
    std::string Url(std::string_view path = "/") const;     // "http://127.0.0.1:PORT" + path

    // The script of the next accepted connection that has none yet.
    void AddScript(Script script);
    // The script of every connection beyond the queued ones.
    void SetDefaultScript(Script script);

    int Accepted() const;
    // The request recorded on a connection (empty when none was read).
    std::string Request(int index) const;
    // Waits until `count` connections have been accepted and their scripts have
    // returned; false on time-out.
    bool WaitForFinished(int count, Milliseconds timeout = std::chrono::seconds(20)) const;

    // Stops listening, wakes every script and waits for them. Idempotent.
    void Stop();

private:
    friend class Connection;
    void AcceptLoop();
    void Record(int index, const std::string& request);

    int mListenFd = -1;
    int mWakeRead = -1;
    int mWakeWrite = -1;
    uint16_t mPort = 0;
    Family mFamily = Family::IPv4;
    std::thread mAcceptThread;
    std::vector<std::thread> mConnectionThreads;  // touched by the accept thread, then by Stop

    mutable std::mutex mMutex;
    mutable std::condition_variable mFinishedChanged;
    std::deque<Script> mScripts;
    Script mDefaultScript;
    std::vector<std::string> mRequests;  // one per accepted connection
    int mFinished = 0;
    bool mStopped = false;
};

// "GET /x HTTP/1.0 ..." gives "/x"; empty when the request line is not like that.
std::string RequestPath(std::string_view request);

// A response header: the status line and the header lines, each ended by CR LF,
// then the empty line.
std::string Response(std::string_view statusLine, std::initializer_list<std::string_view> headerLines = {});
// A redirect's response header: "HTTP/1.0 302 Found" (or 301, 303, 307, 308
// with their reasons) and a Location line.
std::string RedirectResponse(int status, std::string_view location);

// Ready-made scripts: read the request, then ...
// ... send `bytes` and close;
LoopbackServer::Script Respond(std::string bytes);
// ... send a redirect to `location` with the given status (301, 302, ...) and close;
LoopbackServer::Script Redirect(int status, std::string location);
// ... send `header`, then stream `source` (which must outlive the server) and close.
LoopbackServer::Script ServeStream(std::string header, std::string_view source, StreamOptions options);

}  // namespace support
