/*
 * Runs a TCP server on the loopback address for tests, where each accepted connection is handled
 * by a script on its own thread. The accept thread gives every connection an empty request slot by
 * index. It then hands the connection the next queued script, or the default one, wrapped in a
 * Connection. Every blocking step of Connection polls the socket together with a shared wake pipe,
 * so one write by Stop interrupts every wait. Tests read the recorded requests back by index and
 * wait on the count of scripts that have returned.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// Once this much input has been buffered without a blank line, ReadRequest gives up on the
// request.
constexpr size_t kRequestLimit = 65536;

// A deadline already past yields 0, so poll returns at once instead of getting a negative value,
// which would mean no timeout.
int MillisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<Milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Callers must keep errno intact up to this call; the bind failure path saves and restores it
// around its closes.
[[noreturn]] void Throw(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// Where the request's empty line ends, or npos.
size_t RequestEnd(const std::string& input) {
    // Whichever terminator comes first wins: for "GET / HTTP/1.0\n\n" only "\n\n" is found, at 14,
    // so the request ends at 16.
    const size_t crlf = input.find("\r\n\r\n");
    const size_t lf = input.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        // Any status not listed still gets a phrase, so the status line stays well formed.
        default: return "Redirect";
    }
}

}  // namespace

// ---- Connection ----

Connection::~Connection() {
    if (mFd < 0) return;
    // Half-closing first lets the peer see end of stream. The socket is non-blocking from accept4,
    // so the drain loop ends at the first EAGAIN rather than waiting for more.
    Close();
    // Unread input would turn the close into a reset, which may cost the
    // peer the last bytes it has not read yet.
    char buf[4096];
    while (::recv(mFd, buf, sizeof buf, 0) > 0) {
    }
    ::close(mFd);
}

Connection::Wait Connection::WaitFor(short events, int timeoutMs) {
    // The wake pipe is always polled. The socket is polled only while open and asked about, so an
    // events value of 0 turns this into an interruptible sleep.
    pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {mFd, events, 0}};
    const nfds_t count = (mFd >= 0 && events != 0) ? 2 : 1;
    // A negative timeout waits forever. Otherwise a retry after EINTR waits only for what is left
    // of the original timeout.
    const auto deadline = Clock::now() + Milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const int wait = timeoutMs < 0 ? -1 : MillisecondsUntil(deadline);
        const int r = ::poll(fds, count, wait);
        if (r < 0 && errno == EINTR) continue;
        // The wake pipe is checked before socket readiness, so after Stop this returns Stopped
        // even when data is also waiting.
        if (r < 0 || fds[0].revents != 0) return Wait::Stopped;
        return r == 0 ? Wait::TimedOut : Wait::Ready;
    }
}

bool Connection::SleepUntil(Clock::time_point when) {
    while (Clock::now() < when)
        if (WaitFor(0, std::max(1, MillisecondsUntil(when))) == Wait::Stopped) return false;
    return true;
}

bool Connection::Sleep(Milliseconds duration) { return SleepUntil(Clock::now() + duration); }

bool Connection::WaitUntil(const std::function<bool()>& condition, Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The condition is tested before the deadline, so it is still seen if it becomes true
        // right at the deadline.
        if (condition()) return true;
        if (Clock::now() >= deadline || !Sleep(Milliseconds(2))) return false;
    }
}

std::string Connection::ReadRequest(Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string request;
    for (;;) {
        const size_t end = RequestEnd(mInput);
        if (end != std::string::npos) {
            request = mInput.substr(0, end);
            // Bytes past the blank line stay buffered for the next call, so pipelined requests are
            // read one at a time.
            mInput.erase(0, end);
            mServer.Record(mIndex, request);
            return request;
        }
        // The loop also ends once Reset has closed the socket.
        if (mFd < 0 || mInput.size() > kRequestLimit || Clock::now() >= deadline) break;
        if (WaitFor(POLLIN, MillisecondsUntil(deadline)) != Wait::Ready) break;
        char buf[4096];
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        if (n > 0)
            mInput.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            break;
    }
    // On failure the partial input is still recorded for the test to inspect, and the empty return
    // means no request was read.
    mServer.Record(mIndex, mInput);
    return {};
}

bool Connection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (mFd < 0) return false;
        // With MSG_NOSIGNAL a closed peer yields an error and false instead of SIGPIPE.
        const ssize_t n = ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waiting for room has no timeout; only Stop or a socket error ends it.
            if (WaitFor(POLLOUT, -1) != Wait::Ready) return false;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool Connection::SendChunks(const std::vector<std::string>& chunks, Milliseconds gap) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        // The gap falls between chunks only, never before the first.
        if (i > 0 && !Sleep(gap)) return false;
        if (!Send(chunks[i])) return false;
    }
    return true;
}

int64_t Connection::Stream(std::string_view source, const StreamOptions& options) {
    if (source.empty() || options.bytesPerSecond <= 0 || options.chunkBytes == 0) return 0;
    const int64_t limit = options.limitBytes < 0 ? INT64_MAX : options.limitBytes;
    const auto burst = static_cast<int64_t>(options.burstBytes);
    // A looping stream wraps startAt into the source. Otherwise startAt is clamped to the end, and
    // nothing is sent.
    size_t pos = options.loop ? options.startAt % source.size() : std::min(options.startAt, source.size());
    int64_t sent = 0;
    const auto start = Clock::now();
    while (sent < limit) {
        if (pos == source.size()) {
            if (!options.loop) break;
            pos = 0;
        }
        int64_t n = std::min<int64_t>({static_cast<int64_t>(options.chunkBytes), static_cast<int64_t>(source.size() - pos),
                                       limit - sent});
        // Burst bytes leave at once, and the chunk is cut at the burst boundary so pacing starts
        // exactly there. For example, with burst 4000 and bytesPerSecond 8000, the chunk starting
        // at sent 20000 is due 2 s after the start.
        if (sent < burst) {
            n = std::min(n, burst - sent);
        } else {
            // Each chunk leaves when the bytes before it are due: no drift.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>((sent - burst) / options.bytesPerSecond));
            if (!SleepUntil(due)) break;
        }
        if (!Send(source.substr(pos, static_cast<size_t>(n)))) break;
        pos += static_cast<size_t>(n);
        sent += n;
    }
    // The count is short of the limit when stopped, when a send fails, or when a non-looping
    // source runs out.
    return sent;
}

bool Connection::AwaitPeerClose(Milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (mFd < 0) return false;
        if (WaitFor(POLLIN, MillisecondsUntil(deadline)) != Wait::Ready) return false;
        char buf[4096];
        const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
        // A reset counts as the peer closing. Data that arrives is read and dropped.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
}

void Connection::Close() {
    // Only the write side is shut, so reading still works; the descriptor itself is closed by the
    // destructor.
    if (mFd >= 0) ::shutdown(mFd, SHUT_WR);
}

void Connection::Reset() {
    if (mFd < 0) return;
    // A zero linger timeout makes close send a reset instead of an orderly end of stream. Setting
    // mFd to -1 then makes later calls fail and the destructor skip.
    const linger hard{1, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(mFd);
    mFd = -1;
}

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer(uint16_t port, Family family) : mFamily(family) {
    int wake[2];
    // The write end never blocks Stop, and the read end is shared by the accept loop and every
    // connection.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) Throw("pipe2");
    mWakeRead = wake[0];
    mWakeWrite = wake[1];

    const bool v6 = family == Family::IPv6;
    mListenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (mListenFd < 0) Throw("socket");
    const int on = 1;
    ::setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
        auto& a6 = reinterpret_cast<sockaddr_in6&>(address);
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(port);
        length = sizeof a6;
    } else {
        auto& a4 = reinterpret_cast<sockaddr_in&>(address);
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4.sin_port = htons(port);
        length = sizeof a4;
    }
    // A throwing constructor runs no destructor, so the descriptors are closed here.
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int saved = errno;
        ::close(mListenFd);
        ::close(mWakeRead);
        ::close(mWakeWrite);
        errno = saved;
        Throw(v6 ? "bind [::1]" : "bind 127.0.0.1");
    }
    ::listen(mListenFd, 64);
    ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port : reinterpret_cast<sockaddr_in&>(address).sin_port);
    mAcceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    Stop();
    ::close(mListenFd);
    ::close(mWakeRead);
    ::close(mWakeWrite);
}

void LoopbackServer::Stop() {
    {
        std::lock_guard lock(mMutex);
        // A second call returns at once, which lets the destructor call Stop after a test already
        // has.
        if (mStopped) return;
        mStopped = true;
    }
    // The byte is never read: the pipe stays readable and wakes every wait.
    const char byte = 0;
    while (::write(mWakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    // The accept thread is joined first because it appends to mConnectionThreads without the lock;
    // after the join the vector no longer changes.
    mAcceptThread.join();
    for (auto& t : mConnectionThreads) t.join();
    mConnectionThreads.clear();
}

std::string LoopbackServer::HostPort() const {
    return (mFamily == Family::IPv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(mPort);
}

std::string LoopbackServer::Url(std::string_view path) const { return "http://" + HostPort() + std::string(path); }

void LoopbackServer::AddScript(Script script) {
    std::lock_guard lock(mMutex);
    mScripts.push_back(std::move(script));
}

void LoopbackServer::SetDefaultScript(Script script) {
    std::lock_guard lock(mMutex);
    mDefaultScript = std::move(script);
}

int LoopbackServer::Accepted() const {
    std::lock_guard lock(mMutex);
    // This counts accepted connections, since each gets its slot on accept even before any request
    // is read.
    return static_cast<int>(mRequests.size());
}

std::string LoopbackServer::Request(int index) const {
    std::lock_guard lock(mMutex);
    // An out-of-range index gives an empty string, as does a connection whose request has not been
    // read yet.
    return index >= 0 && index < static_cast<int>(mRequests.size()) ? mRequests[static_cast<size_t>(index)] : std::string();
}

bool LoopbackServer::WaitForFinished(int count, Milliseconds timeout) const {
    std::unique_lock lock(mMutex);
    // A connection counts as finished only after its Connection has been destroyed, so its socket
    // is already closed.
    return mFinishedChanged.wait_for(lock, timeout, [&] { return mFinished >= count; });
}

void LoopbackServer::Record(int index, const std::string& request) {
    std::lock_guard lock(mMutex);
    // The index is always in range, since the slot was made on accept.
    mRequests[static_cast<size_t>(index)] = request;
}

void LoopbackServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{mWakeRead, POLLIN, 0}, {mListenFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[0].revents != 0) return;
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A failed accept is skipped, and the loop waits again.
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        Script script;
        int index;
        {
            std::lock_guard lock(mMutex);
            index = static_cast<int>(mRequests.size());
            mRequests.emplace_back();
            // Queued scripts are used one per connection, in the order they were added; with no
            // default, the connection just closes.
            if (!mScripts.empty()) {
                script = std::move(mScripts.front());
                mScripts.pop_front();
            } else {
                script = mDefaultScript;
            }
        }
        mConnectionThreads.emplace_back([this, fd, index, script = std::move(script)] {
            {
                // The braces destroy the Connection before the finished count is raised.
                Connection connection(index, fd, mWakeRead, *this);
                if (script) script(connection);
            }
            std::lock_guard lock(mMutex);
            ++mFinished;
            mFinishedChanged.notify_all();
        });
    }
}

// ---- Helpers ----

std::string RequestPath(std::string_view request) {
    // Only GET requests give a path. It is the target up to the first space or line end, and empty
    // when neither follows.
    if (request.substr(0, 4) != "GET ") return {};
    request.remove_prefix(4);
    const size_t end = request.find_first_of(" \r\n");
    return end == std::string_view::npos ? std::string() : std::string(request.substr(0, end));
}

std::string Response(std::string_view statusLine, std::initializer_list<std::string_view> headerLines) {
    std::string out(statusLine);
    out += "\r\n";
    for (std::string_view line : headerLines) {
        out += line;
        out += "\r\n";
    }
    // The blank line ends the header block, and no body is added.
    out += "\r\n";
    return out;
}

LoopbackServer::Script Respond(std::string bytes) {
    return [bytes = std::move(bytes)](Connection& c) {
        c.ReadRequest();
        c.Send(bytes);
    };
}

std::string RedirectResponse(int status, std::string_view location) {
    // For example, RedirectResponse(302, "/b") gives "HTTP/1.0 302 Found", "Location: /b", then a
    // blank line.
    return Response("HTTP/1.0 " + std::to_string(status) + " " + ReasonPhrase(status), {"Location: " + std::string(location)});
}

LoopbackServer::Script Redirect(int status, std::string location) { return Respond(RedirectResponse(status, location)); }

LoopbackServer::Script ServeStream(std::string header, std::string_view source, StreamOptions options) {
    // The source is kept only as a view, so its bytes must outlive every connection that runs this
    // script.
    return [header = std::move(header), source, options](Connection& c) {
        // The header and stream are skipped when no complete request arrives.
        if (c.ReadRequest().empty()) return;
        if (c.Send(header)) c.Stream(source, options);
    };
}

}  // namespace support
