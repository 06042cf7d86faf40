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

// Server-supplied text for the log and the status line: readable, with every
// control character (a NUL or a terminal escape included) replaced, and cut
// after kShownLimit characters.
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
        const auto b0 = static_cast<unsigned char>(text[at]);
        const auto b1 = n == 2 ? static_cast<unsigned char>(text[at + 1]) : 0;
        const bool control = b0 < 0x20 || b0 == 0x7F || (b0 == 0xC2 && b1 <= 0x9F);  // C0, DEL, C1
        if (control)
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
        Report(StreamFailed, "https stream URLs aren't supported yet: " + Shown(url));
        return;
    }

    const size_t slash = u.find('/');
    const std::string_view hostPort = u.substr(0, slash);
    mPath = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));

    const size_t colon = hostPort.find(':');
    mHost = std::string(hostPort.substr(0, colon));
    mPort = 80;
    if (colon != std::string_view::npos) {
        std::string_view portText = hostPort.substr(colon + 1);
        portText = portText.substr(0, portText.find(':'));
        if (!ParseDecimal(portText, mPort)) mPort = 0;
    }

    mSocket->SetAddress(mHost);
    mSocket->SetPort(mPort);
    mSocket->Connect();
    Report(Status, "Connecting to " + Shown(mHost) + ":" + std::to_string(mPort) + Shown(mPath));
}

void StreamClient::Close() {
    ++mLife->turn;
    mSocket->Close();
}

void StreamClient::Event_Connected() {
    std::string request = "GET " + mPath + " HTTP/1.0\r\n";
    request += "Host: " + mHost;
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
        // A path alone, or "//host/path", is relative to where this response came from.
        if (location.starts_with("//"))
            location = "http:" + location;
        else if (location.starts_with("/"))
            location = "http://" + mHost + ":" + std::to_string(mPort) + location;
        if (!Report(Status, "Redirected to " + Shown(location))) return;
        mSocket->Close();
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
    mSocket->Close();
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
