// libFuzzer target: the stream client against a server that the input plays,
// over the fake socket. The first byte picks one of two games:
//
// - a session (even): the rest is a list of steps, each behind the separator
//   "\x7f\x7f", whose first byte picks what happens: the server sends bytes
//   (whole, or in pieces and repeated), completes the connection or raises an
//   error; or the owner opens a URL, closes, or destroys the client, now or
//   from inside one of its later events. Redirects, status lines, headers and
//   bodies are whatever the input holds.
// - a well-formed stream (odd): up to three redirects to loopback addresses
//   (every form of Location), then a 200 response with a plain or chunked
//   body; every response split into reads as the input says.
//
// Beyond the sanitizers' own checks:
// - every Status and StreamFailed text is valid UTF-8, free of controls, line
//   separators and bidi marks, and at most kMaxShown characters long; no
//   AudioReceived is empty;
// - once the owner has closed, reopened or destroyed the client, nothing more
//   of the work it interrupted is raised; after StreamFailed or the owner's
//   close, the connection is closed and nothing at all is raised until the
//   owner opens a URL again;
// - what the client keeps between reads stays within its limits;
// - in the second game, the body is handed on byte for byte and nothing fails,
//   every request names the address the Location gave, as a loopback address,
//   and no password from a Location is shown.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/StreamClient.h"
#include "fakes/FakeSocket.h"

namespace engine {

// What the client holds between reads.
struct StreamClientProbe {
    static size_t HeaderBytes(const StreamClient& c) { return c.mHeader.size(); }
    static size_t ChunkLineBytes(const StreamClient& c) { return c.mChunkLine.size(); }
    static size_t AudioCapacity(const StreamClient& c) { return c.mAudio.capacity(); }
};

}  // namespace engine

namespace {

using engine::StreamClient;

// "Network error -9223372036854775808 (" and 200 characters of server text
// with the cut mark and ")" fit well within this.
constexpr size_t kMaxShown = 300;
constexpr std::string_view kSeparator = "\x7f\x7f";
constexpr std::string_view kSecret = "s3cr3t";

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_stream_client: broken promise: %s\n", what);
    std::abort();
}

// Code points of valid UTF-8 text, or SIZE_MAX when it is not valid UTF-8 or
// holds a character that could forge or reorder a log line.
size_t SafeCharacters(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) {
        const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        uint32_t cp;
        size_t n;
        if (b(0) < 0x80) {
            cp = b(0);
            n = 1;
        } else if (b(0) >= 0xC2 && b(0) <= 0xDF) {
            n = 2;
            cp = b(0) & 0x1F;
        } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
            n = 3;
            cp = b(0) & 0x0F;
        } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
            n = 4;
            cp = b(0) & 0x07;
        } else {
            return SIZE_MAX;
        }
        if (i + n > s.size()) return SIZE_MAX;
        for (size_t k = 1; k < n; ++k) {
            if ((b(k) & 0xC0) != 0x80) return SIZE_MAX;
            cp = cp << 6 | (b(k) & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return SIZE_MAX;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return SIZE_MAX;
        if (cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
            (cp >= 0x2066 && cp <= 0x2069))
            return SIZE_MAX;
        i += n;
    }
    return count;
}

// The owner, as the engine is one: it records what the client raises and
// checks every promise as it comes.
struct Owner {
    enum class Action { None, Close, Reopen, ReopenHttps, Destroy };

    std::shared_ptr<fakes::FakeSocketRecord> net = std::make_shared<fakes::FakeSocketRecord>();
    std::unique_ptr<StreamClient> client;
    bool quiet = true;       // nothing may be raised now
    bool stepDone = false;   // the owner acted in this step: nothing more may come in it
    int acting = 0;          // inside the owner's own call on the client
    size_t largestRead = 0;  // the most bytes the socket has held at once

    // An action armed for the `countdown`-th next event of one kind.
    char armedKind = 0;
    int countdown = 0;
    Action armed = Action::None;
    std::string armedUrl;

    std::string audio;
    int failures = 0;
    int connectedStatuses = 0;
    std::vector<std::string> texts;

    Owner() {
        client = std::make_unique<StreamClient>(std::make_unique<fakes::FakeSocket>(net));
        client->Status = [this](StreamClient& c, const std::string& t) { OnEvent(c, 'S', t); };
        client->AudioReceived = [this](StreamClient& c, const std::string& b) { OnEvent(c, 'A', b); };
        client->StreamFailed = [this](StreamClient& c, const std::string& t) { OnEvent(c, 'F', t); };
    }

    void OnEvent(StreamClient& sender, char kind, const std::string& text) {
        Require(&sender == client.get(), "an event from a client that is gone");
        Require(!quiet || acting > 0, "an event after the owner closed, or after a failure");
        Require(!stepDone || acting > 0, "an event of work the owner had interrupted");
        if (kind == 'A') {
            Require(!text.empty(), "empty audio");
            audio += text;
        } else {
            Require(SafeCharacters(text) <= kMaxShown, "an unsafe, broken or overlong text");
            texts.push_back(text);
            if (text.starts_with("Connected (")) ++connectedStatuses;
        }
        if (kind == 'F') {
            Require(!net->open, "a failure that leaves the connection open");
            ++failures;
            quiet = true;
        }
        if (armed != Action::None && kind == armedKind && --countdown < 0) {
            const Action action = armed;
            armed = Action::None;
            Act(action, armedUrl);
        }
    }

    void Act(Action action, const std::string& url) {
        if (!client) return;
        ++acting;
        switch (action) {
            case Action::None:
                break;
            case Action::Close:
                client->Close();
                Require(!net->open, "a close that leaves the connection open");
                quiet = true;
                break;
            case Action::Reopen:
            case Action::ReopenHttps:
                quiet = false;
                client->OpenURL(url, false);
                break;
            case Action::Destroy:
                client.reset();
                quiet = true;
                break;
        }
        --acting;
        stepDone = true;
    }

    // One move of the network; afterwards, what the client keeps is checked.
    template <typename F>
    void Network(F move) {
        stepDone = false;
        move();
        stepDone = false;
        if (!client) return;
        Require(engine::StreamClientProbe::HeaderBytes(*client) <= StreamClient::kHeaderLimit + largestRead,
                "header bytes kept beyond the limit");
        Require(engine::StreamClientProbe::ChunkLineBytes(*client) <= 4096, "a chunk line kept beyond its limit");
        Require(engine::StreamClientProbe::AudioCapacity(*client) <= 2 * largestRead + 64,
                "more audio buffer kept than one read needs");
    }
    void Deliver(const std::string& bytes) {
        Network([&] {
            if (!net->live || !net->open) return;
            largestRead = std::max(largestRead, net->pending.size() + bytes.size());
            net->Deliver(bytes);
        });
    }
    void Connected() {
        Network([&] { net->RaiseConnected(); });
    }
    void Error(int64_t number, const std::string& message) {
        Network([&] { net->RaiseError(number, message); });
    }
};

const char* const kUrls[] = {
    "http://127.0.0.1:8000/live",
    "127.0.0.1:8001",
    "http://[::1]:8000/x?y#z",
    "http://user:s3cr3t@127.0.0.1:8002/p",
    "https://127.0.0.1/secure",
    "HTTPS://user:s3cr3t@[::1]/",
    " http://localhost/a/../b ",
    "",
};
constexpr size_t kUrlCount = sizeof kUrls / sizeof kUrls[0];

// ---- The session game ----

void Session(std::string_view input) {
    Owner owner;
    owner.quiet = false;
    ++owner.acting;
    owner.client->OpenURL("http://127.0.0.1:8000/stream", false);
    --owner.acting;

    int steps = 0;
    while (!input.empty() && ++steps <= 64) {
        const size_t end = input.find(kSeparator);
        std::string step(input.substr(0, end));
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + kSeparator.size());
        if (step.empty()) continue;
        const auto op = static_cast<unsigned char>(step[0]) % 8;
        const std::string payload = step.substr(1);
        const auto at = [&](size_t i) { return i < payload.size() ? static_cast<unsigned char>(payload[i]) : 0; };
        switch (op) {
            case 0:  // the server sends bytes
                owner.Deliver(payload);
                break;
            case 1: {  // ... in pieces of the size the first byte gives, as often as the second says
                // (so that a header can outgrow the limit within a short input)
                const size_t piece = 1 + at(0), times = 1 + at(1) % 64;
                for (size_t t = 0; t < times && owner.client; ++t)
                    for (size_t i = 2; i < payload.size() && owner.client; i += piece)
                        owner.Deliver(payload.substr(i, piece));
                break;
            }
            case 2:
                owner.Connected();
                break;
            case 3: {
                static const int64_t kNumbers[] = {platform::TcpSocket::kPeerClosed, 200, 202, 7, -1};
                owner.Error(kNumbers[at(0) % 5], payload.size() > 1 ? payload.substr(1) : "");
                break;
            }
            case 4: {  // the owner acts from inside a later event
                static const char kKinds[] = {'S', 'A', 'F'};
                owner.armedKind = kKinds[at(0) % 3];
                owner.countdown = at(1) % 4;
                owner.armed = static_cast<Owner::Action>(at(2) % 5);
                owner.armedUrl = owner.armed == Owner::Action::ReopenHttps ? kUrls[4 + at(3) % 2] : kUrls[at(3) % kUrlCount];
                break;
            }
            case 5:  // the owner opens a URL of the table, or the payload as one
                if (payload.size() > 1 && at(0) >= 0x80)
                    owner.Act(Owner::Action::Reopen, payload.substr(1));
                else
                    owner.Act(Owner::Action::Reopen, kUrls[at(0) % kUrlCount]);
                break;
            case 6:
                owner.Act(Owner::Action::Close, "");
                break;
            case 7:
                owner.Act(Owner::Action::Destroy, "");
                break;
        }
        if (!owner.client) break;
    }
}

// ---- The well-formed game ----

// Reads the input's bytes one at a time; zeros once it runs out.
struct Bytes {
    std::string_view s;
    unsigned Next() {
        if (s.empty()) return 0;
        const auto b = static_cast<unsigned char>(s[0]);
        s.remove_prefix(1);
        return b;
    }
};

// Delivers `response` in reads of the sizes in `splits`, taken in turn.
void DeliverSplit(Owner& owner, const std::string& response, const std::vector<size_t>& splits) {
    size_t k = 0;
    for (size_t at = 0; at < response.size() && owner.client;) {
        const size_t n = std::max<size_t>(1, splits[k++ % splits.size()]);
        owner.Deliver(response.substr(at, n));
        at += n;
    }
}

void WellFormed(std::string_view input) {
    Bytes in{input};
    const unsigned flags = in.Next();
    const int hops = int(flags & 3);
    const bool chunked = flags & 4, lfOnly = flags & 8, extensions = flags & 16, trailers = flags & 32,
               upperHex = flags & 64;
    const unsigned variant = in.Next();
    struct Hop {
        unsigned form, status;
    };
    std::vector<Hop> redirects;
    for (int i = 0; i < hops; ++i) redirects.push_back({in.Next(), in.Next()});
    std::vector<size_t> splits, chunkSizes;
    for (unsigned i = 0, n = 1 + in.Next() % 8; i < n; ++i) splits.push_back(in.Next());
    for (unsigned i = 0, n = 1 + in.Next() % 8; i < n; ++i) chunkSizes.push_back(1 + in.Next());
    const std::string body(in.s);

    Owner owner;
    owner.quiet = false;
    ++owner.acting;
    owner.client->OpenURL("http://127.0.0.1:8000/dir/stream?x=1", false);
    --owner.acting;

    const char* const kStatusLines[] = {"HTTP/1.0 ", "HTTP/1.1 ", "ICY "};
    const int kRedirects[] = {301, 302, 303, 307, 308};
    for (size_t hop = 0; hop <= redirects.size(); ++hop) {
        // The connection completes and the request names where the URL points.
        const std::string host = owner.net->host;
        const int64_t port = owner.net->port;
        Require(host == "127.0.0.1" || host == "::1", "a connection to an address no Location gave");
        owner.net->written.clear();
        owner.Connected();
        const std::string& request = owner.net->written;
        const std::string hostText = host == "::1" ? "[::1]" : host;
        Require(request.starts_with("GET /") &&
                    request.find(" HTTP/1.0\r\nHost: " + hostText + (port == 80 ? "" : ":" + std::to_string(port)) +
                                 "\r\n") != std::string::npos,
                "a request that does not name the URL's path and server");
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        Require(path.find('#') == std::string::npos, "a fragment sent to the server");

        std::string response = kStatusLines[variant % 3];
        if (hop < redirects.size()) {
            const Hop& h = redirects[hop];
            const std::string p = std::to_string(8000 + h.form % 3);
            const std::string forms[] = {
                "http://127.0.0.1:" + p + "/live",   "http://[::1]:" + p + "/a/b",
                "//127.0.0.1:" + p + "/n/./m",        "/abs/../abs2?q=1",
                "live",                               "./live#frag",
                "../up/live",                         "?mount=2",
                "http://user:s3cr3t@127.0.0.1:" + p + "/p", "127.0.0.1:" + p + "/hostport",
                "//user:s3cr3t@[::1]:" + p + "?q",    "..",
            };
            response += std::to_string(kRedirects[h.status % 5]) + " Moved\r\nLocation: " + forms[h.form % 12] +
                        "\r\n\r\n";
            const size_t before = owner.texts.size();
            DeliverSplit(owner, response, splits);
            Require(owner.failures == 0, "a redirect to a loopback address failed");
            for (size_t i = before; i < owner.texts.size(); ++i)
                Require(owner.texts[i].find(kSecret) == std::string::npos, "a password shown");
            Require(owner.net->open, "a redirect that was not followed");
            continue;
        }

        std::string encoded;
        if (!chunked) {
            encoded = body;
        } else {
            size_t k = 0;
            for (size_t at = 0; at < body.size();) {
                const size_t n = std::min(chunkSizes[k++ % chunkSizes.size()], body.size() - at);
                char size[32];
                std::snprintf(size, sizeof size, upperHex ? "%zX" : "%zx", n);
                encoded += size + std::string(extensions ? ";name=value" : "") + "\r\n" + body.substr(at, n) + "\r\n";
                at += n;
            }
            encoded += "0\r\n" + std::string(trailers ? "X-Trailer: 1\r\n" : "") + "\r\n";
        }
        // An LF-only header is ended by a CR LF CR LF in the body, as it must be: use one only where there is none.
        const std::string eol = lfOnly && encoded.find("\r\n\r\n") == std::string::npos ? "\n" : "\r\n";
        response += "200 OK" + eol + "Content-Type: audio/mpeg" + eol;
        if (chunked) response += std::string(variant & 8 ? "transfer-encoding: CHUNKED" : "Transfer-Encoding: chunked") + eol;
        response += eol + encoded;
        DeliverSplit(owner, response, splits);
        Require(owner.failures == 0, "a well-formed stream failed");
        Require(owner.connectedStatuses == 1, "a 200 response not reported as connected");
        Require(owner.audio == body, "the body not handed on byte for byte");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1)
        WellFormed(input);
    else
        Session(input);
    return 0;
}
