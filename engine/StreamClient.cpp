#include "StreamClient.h"

#include "engine/Text.h"

#include <string_view>
#include <utility>
#include <vector>

namespace engine {

namespace {

constexpr std::string_view kWhitespace = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
    const size_t first = s.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(kWhitespace);
    return s.substr(first, last - first + 1);
}

// Decimal digits only: no sign, no blanks, no overflow.
bool ParseDecimal(std::string_view text, int64_t& value) {
    if (text.empty()) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        if (v > (INT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // no overlong forms
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else
        return 0;
    if (s.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// Bytes from the network as UTF-8 text: valid UTF-8 is kept, any other byte is
// read as Latin-1, which is what a header byte above 127 most likely meant.
std::string ReadableText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t n = Utf8SequenceLength(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            const auto b = static_cast<unsigned char>(bytes[0]);
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            bytes.remove_prefix(1);
        }
    }
    return out;
}

// A character that could make one line of the log look like several, or show
// a text other than the one stored: the C0 controls, DEL and the C1 controls;
// the line and paragraph separators, which a text view lays out as new lines;
// and the bidirectional marks, embeddings, overrides and isolates, which can
// reorder what follows them (a date, a "Played Station ID").
bool IsUnsafeCharacter(std::string_view c) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(c[i]); };
    if (c.size() == 1) return b(0) < 0x20 || b(0) == 0x7F;
    if (c.size() == 2) return b(0) == 0xC2 && b(1) <= 0x9F;
    if (c.size() != 3 || b(0) != 0xE2) return false;
    if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xA8 && b(2) <= 0xAE);  // U+200E-F, U+2028-2E
    return b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;                                   // U+2066-2069
}

// Server-supplied text for the log and the status line: readable, with every
// unsafe character (a NUL, a terminal escape, a line separator, a bidi
// override) replaced, and cut after kShownLimit characters.
constexpr size_t kShownLimit = 200;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
std::string Shown(std::string_view bytes) {
    const std::string text = ReadableText(bytes);
    std::string out;
    out.reserve(std::min(text.size(), 4 * kShownLimit + 3));
    size_t characters = 0;
    for (size_t at = 0; at < text.size();) {
        if (characters == kShownLimit) {
            out += "\xE2\x80\xA6";  // …
            break;
        }
        const size_t n = Utf8SequenceLength(std::string_view(text).substr(at));
        if (IsUnsafeCharacter(std::string_view(text).substr(at, n)))
            out += kReplacement;
        else
            out.append(text, at, n);
        at += n;
        ++characters;
    }
    return out;
}

// The hexadecimal size at the start of a chunk-size line (its extensions and
// blanks after it ignored); false when there is none or it is absurd.
bool ParseChunkSize(std::string_view line, uint64_t& size) {
    line = line.substr(0, line.find(';'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 12) return false;  // 12 hex digits: 256 TB, far beyond any chunk
    uint64_t v = 0;
    for (char c : line) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        v = v * 16 + uint64_t(digit);
    }
    size = v;
    return true;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        const size_t lf = text.find('\n');
        lines.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos) return lines;
        text.remove_prefix(lf + 1);
    }
}

// The second field of the status line split at single blanks, as a number.
bool StatusCode(std::string_view statusLine, int64_t& code) {
    statusLine = Trim(statusLine);
    const size_t blank = statusLine.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view field = statusLine.substr(blank + 1);
    field = field.substr(0, field.find(' '));
    return ParseDecimal(field, code);
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    for (size_t at = 0; at + part.size() <= text.size(); ++at)
        if (StartsWithNoCase(text.substr(at), part)) return true;
    return false;
}

// The end of a URL's authority (host, port, user information): the first
// "/", "?" or "#" after it, as HTTP reads a URL.
size_t AuthorityEnd(std::string_view u, size_t from) {
    const size_t end = u.find_first_of("/?#", from);
    return end == std::string_view::npos ? u.size() : end;
}

// Where a URL's authority starts, after "scheme://" when it has one; a text
// without a scheme starts with it (host[:port][/path]).
size_t AuthorityStart(std::string_view u) {
    const size_t colon = u.find(':');
    if (colon != std::string_view::npos && colon < AuthorityEnd(u, 0) && u.substr(colon + 1).starts_with("//"))
        return colon + 3;
    return 0;
}

// The URL with any "user:password@" taken out of its authority, so that a
// password in a setting or a Location never reaches the log.
std::string WithoutUserInfo(std::string_view url) {
    const size_t lead = std::min(url.size(), url.find_first_not_of(kWhitespace));
    const size_t start = lead + AuthorityStart(url.substr(lead));
    const size_t end = AuthorityEnd(url, start);
    const size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// A path with its "." and ".." segments worked out, as a reference resolved
// against a URL has them (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    const auto dropLastSegment = [&] {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const size_t next = in.find('/', 1);
            const size_t n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

bool IsRedirect(int64_t code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

StreamClient::StreamClient(std::unique_ptr<platform::TcpSocket> socket) : mSocket(std::move(socket)) {
    mSocket->Connected = [this] { Event_Connected(); };
    mSocket->DataAvailable = [this] { Event_DataAvailable(); };
    mSocket->Error = [this](int64_t number, const std::string& message) { Event_Error(number, message); };
}

// The socket ends its connection as it goes.
StreamClient::~StreamClient() { mLife->alive = false; }

void StreamClient::OpenURL(const std::string& url, bool isRedirect) {
    ++mLife->turn;
    if (!isRedirect) mRedirects = 0;
    mHeaderDone = false;
    std::string().swap(mHeader);
    mChunked = false;
    mChunkPart = ChunkPart::Size;
    mChunkLine.clear();

    std::string_view u = Trim(url);
    if (StartsWithNoCase(u, "http://")) {
        u.remove_prefix(7);
    } else if (StartsWithNoCase(u, "https://")) {
        // A connection still open would otherwise be read as this URL's response.
        CloseConnection();
        Report(StreamFailed, "https stream URLs aren't supported yet: " + Shown(WithoutUserInfo(url)));
        return;
    }

    // host[:port] ends at the first "/", "?" or "#"; a fragment is never sent,
    // and a query with no path before it asks for "/".
    const size_t end = AuthorityEnd(u, 0);
    std::string_view hostPort = u.substr(0, end);
    std::string_view path = u.substr(end);
    path = path.substr(0, path.find('#'));
    mPath = path.starts_with('/') ? std::string(path) : "/" + std::string(path);

    // User information is never sent (there is no authentication) nor shown.
    const size_t at = hostPort.rfind('@');
    if (at != std::string_view::npos) hostPort.remove_prefix(at + 1);

    // An IPv6 literal is written in brackets: "[::1]:8000".
    std::string_view portPart;
    bool hasPort = false;
    if (hostPort.starts_with('[') && hostPort.find(']') != std::string_view::npos) {
        const size_t close = hostPort.find(']');
        mHost = std::string(hostPort.substr(1, close - 1));
        const std::string_view after = hostPort.substr(close + 1);
        hasPort = !after.empty();
        portPart = after.starts_with(':') ? after.substr(1) : std::string_view("-");  // junk after "]": no port
    } else {
        const size_t colon = hostPort.find(':');
        mHost = std::string(hostPort.substr(0, colon));
        hasPort = colon != std::string_view::npos;
        if (hasPort) portPart = hostPort.substr(colon + 1);
    }
    mPort = 80;
    if (hasPort && !ParseDecimal(portPart.substr(0, portPart.find(':')), mPort)) mPort = 0;

    mSocket->SetAddress(mHost);
    mSocket->SetPort(mPort);
    mSocket->Connect();
    mOpen = true;
    // One cut for the whole text: host and path both come from the server after a redirect.
    Report(Status, "Connecting to " + Shown(HostText() + ":" + std::to_string(mPort) + mPath));
}

void StreamClient::Close() {
    ++mLife->turn;
    mOpen = false;
    mSocket->Close();
}

void StreamClient::CloseConnection() {
    if (!mOpen) return;
    mOpen = false;
    mSocket->Close();
}

std::string StreamClient::HostText() const {
    return mHost.find(':') == std::string::npos ? mHost : "[" + mHost + "]";
}

// A Location resolved against the URL of the response that sent it, as a
// browser does (RFC 3986, 5.2). One with a scheme, or in the host:port/path
// form of a stream URL, is taken as it came.
std::string StreamClient::ResolveLocation(std::string_view ref) const {
    const size_t colon = ref.find(':');
    if (colon != std::string_view::npos && colon < AuthorityEnd(ref, 0)) return std::string(ref);
    ref = ref.substr(0, ref.find('#'));
    const size_t q = ref.find('?');
    const std::string_view path = ref.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : ref.substr(q);

    if (path.starts_with("//")) {  // another server, the same scheme
        const size_t end = AuthorityEnd(path, 2);
        return "http://" + std::string(path.substr(2, end - 2)) + RemoveDotSegments(path.substr(end)) +
               std::string(query);
    }
    const std::string here = "http://" + HostText() + ":" + std::to_string(mPort);
    const size_t baseQuery = mPath.find('?');
    const std::string_view basePath = std::string_view(mPath).substr(0, baseQuery);
    if (path.empty()) {  // "?query", or nothing but a fragment
        if (q == std::string_view::npos && baseQuery != std::string::npos) query = std::string_view(mPath).substr(baseQuery);
        return here + std::string(basePath) + std::string(query);
    }
    if (path.starts_with('/')) return here + RemoveDotSegments(path) + std::string(query);
    const std::string_view directory = basePath.substr(0, basePath.rfind('/') + 1);
    return here + RemoveDotSegments(std::string(directory) + std::string(path)) + std::string(query);
}

void StreamClient::Event_Connected() {
    std::string request = "GET " + mPath + " HTTP/1.0\r\n";
    request += "Host: " + HostText();
    if (mPort != 80) request += ":" + std::to_string(mPort);
    request +=
        "\r\n"
        "User-Agent: DazorudeZovadeveruvir/2.0\r\n"
        "Accept: */*\r\n"
        "Connection: close\r\n"
        "\r\n";
    mSocket->Write(request);
}

void StreamClient::Event_DataAvailable() {
    std::string chunk = mSocket->ReadAll();
    if (chunk.empty()) return;
    if (mHeaderDone) {
        HandleBody(chunk);
        return;
    }

    // Nothing gathered so far holds a separator, so a new one ends in this
    // chunk: the search starts where its first byte could be. The first
    // occurrence from the start is found all the same.
    const size_t from = mHeader.size() >= 3 ? mHeader.size() - 3 : 0;
    mHeader += chunk;
    size_t end = mHeader.find("\r\n\r\n", from);
    size_t separator = 4;
    if (end == std::string::npos) {
        end = mHeader.find("\n\n", from);
        separator = 2;
    }
    if (end == std::string::npos) {
        if (mHeader.size() > kHeaderLimit) Fail("No response header from server");
        return;
    }

    std::string header = mHeader.substr(0, end);
    std::string rest = mHeader.substr(end + separator);
    std::string().swap(mHeader);
    HandleHeader(header, rest);
}

void StreamClient::HandleHeader(const std::string& header, const std::string& rest) {
    std::string text;
    text.reserve(header.size());
    for (char c : header)
        if (c != '\r') text.push_back(c);
    const std::vector<std::string_view> lines = SplitLines(text);
    const std::string_view statusLine = lines[0];
    const std::string trimmedStatus = Shown(Trim(statusLine));

    int64_t code = 0;
    if (!StatusCode(statusLine, code)) code = -1;

    if (code == 200) {
        mHeaderDone = true;
        for (std::string_view line : lines)
            if (StartsWithNoCase(line, "Transfer-Encoding:") && ContainsNoCase(line.substr(18), "chunked")) mChunked = true;
        if (!Report(Status, "Connected (" + trimmedStatus + ")")) return;
        if (!rest.empty()) HandleBody(rest);
        return;
    }

    if (IsRedirect(code)) {
        std::string location;
        for (std::string_view line : lines)
            if (StartsWithNoCase(line, "Location:")) location = std::string(Trim(line.substr(9)));
        ++mRedirects;
        if (location.empty() || mRedirects > kMaxRedirects) {
            Fail("Bad redirect from server (" + trimmedStatus + ")");
            return;
        }
        location = ResolveLocation(location);
        if (!Report(Status, "Redirected to " + Shown(WithoutUserInfo(location)))) return;
        CloseConnection();
        OpenURL(location, true);
        return;
    }

    Fail("Server refused stream (" + trimmedStatus + ")");
}

// The body after a 200 header: handed on as it came, or with the chunked
// transfer coding undone when the header asked for it.
void StreamClient::HandleBody(const std::string& bytes) {
    if (!mChunked) {
        Raise(AudioReceived, bytes);
        return;
    }
    mAudio.clear();
    const bool intact = Dechunk(bytes);
    if (!mAudio.empty()) {
        // Handed on from a local, which outlives a handler that destroys this
        // client; its buffer comes back for the next read.
        std::string audio;
        audio.swap(mAudio);
        if (!Raise(AudioReceived, audio)) return;
        mAudio.swap(audio);
    }
    if (!intact) Fail("Bad chunked transfer coding from server");
}

// Appends the data of the chunks in `in` to mAudio, picking up wherever the
// previous read stopped. False when the coding is broken.
bool StreamClient::Dechunk(std::string_view in) {
    while (!in.empty()) {
        if (mChunkPart == ChunkPart::Data) {
            const size_t n = size_t(std::min<uint64_t>(mChunkLeft, in.size()));
            mAudio.append(in.substr(0, n));
            in.remove_prefix(n);
            mChunkLeft -= n;
            if (mChunkLeft == 0) mChunkPart = ChunkPart::DataEnd;
            continue;
        }
        if (mChunkPart == ChunkPart::Done) return true;  // whatever follows the last chunk is not audio

        // A line: a chunk size, the line end after a chunk's data, or a trailer line.
        const size_t lf = in.find('\n');
        const std::string_view part = in.substr(0, lf);
        if (mChunkLine.size() + part.size() > kChunkLineLimit) return false;
        mChunkLine.append(part);
        if (lf == std::string_view::npos) return true;
        in.remove_prefix(lf + 1);
        std::string_view line = mChunkLine;
        if (line.ends_with('\r')) line.remove_suffix(1);

        if (mChunkPart == ChunkPart::Size) {
            uint64_t size = 0;
            if (!ParseChunkSize(line, size)) return false;
            mChunkLeft = size;
            mChunkPart = size > 0 ? ChunkPart::Data : ChunkPart::Trailer;
        } else if (mChunkPart == ChunkPart::DataEnd) {
            if (!line.empty()) return false;
            mChunkPart = ChunkPart::Size;
        } else if (line.empty()) {  // the trailer's end
            mChunkPart = ChunkPart::Done;
        }
        mChunkLine.clear();
    }
    return true;
}

void StreamClient::Event_Error(int64_t number, const std::string& message) {
    if (number == platform::TcpSocket::kPeerClosed) {
        Fail("Server closed the connection");
        return;
    }
    std::string text = "Network error " + std::to_string(number);
    if (!message.empty()) text += " (" + Shown(message) + ")";  // may name a host from a Location
    Fail(text);
}

void StreamClient::Fail(const std::string& message) {
    CloseConnection();
    Report(StreamFailed, message);
}

bool StreamClient::Report(const Handler& handler, const std::string& message) {
    if (!handler) return true;
    return Raise(handler, ReadableText(message));
}

// Calls a copy of the handler, so that it may replace or drop itself. True when
// the work that raised the event may go on: the client is still alive and the
// owner neither closed nor reopened it from inside the handler.
bool StreamClient::Raise(const Handler& handler, const std::string& text) {
    if (!handler) return true;
    const Handler call = handler;
    const std::shared_ptr<Life> life = mLife;
    const uint64_t turn = life->turn;
    call(*this, text);
    return life->alive && life->turn == turn;
}

}  // namespace engine
