#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/TcpSocket.h"

namespace engine {

// Fetches the network's MP3 stream: an HTTP/1.0 GET over a plain TCP socket,
// the response header read and redirects followed, then every chunk of bytes
// handed on unchanged as it arrives. There is no TLS: "https://" is refused.
//
// Where the response leaves room:
// - the status code and the URL's port are decimal digits only; a status that
//   is not one (a sign, a blank, a letter, too many digits) is refused, and a
//   port that is not one is taken as 0, which the socket refuses;
// - a URL is read as HTTP reads it: host[:port] ends at "/", "?" or "#", an
//   IPv6 literal is written "[::1]", "user:password@" is dropped (never sent,
//   never shown) and a fragment is never sent; one without a scheme is
//   host[:port][/path];
// - header bytes are used as they came (the request carries the path's bytes
//   as the URL or the Location had them); in the texts of Status and
//   StreamFailed, a byte that is not part of valid UTF-8 is read as Latin-1, so
//   they are always UTF-8, and what the server said shows without control
//   characters, line separators or bidi marks, at most 200 characters of it;
// - a Location without a scheme is resolved against the URL that answered, as
//   a browser resolves a relative reference; one in the host:port/path form of
//   a stream URL is taken as such;
// - a body in the chunked transfer coding (which a proxy may send even to an
//   HTTP/1.0 request) has the coding undone; a broken one fails the stream.
//
// Handlers may do anything, this client's own destruction included: once the
// owner has closed, reopened or destroyed the client from inside a handler,
// nothing more of the interrupted work happens.
class StreamClient {
public:
    explicit StreamClient(std::unique_ptr<platform::TcpSocket> socket);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // Starts a connection attempt; the outcome comes through the events. May
    // raise Status or StreamFailed before it returns.
    void OpenURL(const std::string& url, bool isRedirect);
    void Close();
    // While paused, received bytes are left waiting in the socket, and TCP
    // slows the sender; nothing is lost. The setting outlasts redirects.
    void SetReadPaused(bool paused) { mSocket->SetReadPaused(paused); }

    // Events: one handler each (empty = skipped); the sender is the client itself.
    std::function<void(StreamClient& sender, const std::string& bytes)> AudioReceived;
    std::function<void(StreamClient& sender, const std::string& message)> Status;
    std::function<void(StreamClient& sender, const std::string& message)> StreamFailed;

    // The longest response header waited for.
    static constexpr size_t kHeaderLimit = 16384;
    static constexpr int64_t kMaxRedirects = 5;

private:
    friend struct StreamClientProbe;  // the fuzz target checks what is kept between reads

    using Handler = std::function<void(StreamClient&, const std::string&)>;

    void Event_Connected();
    void Event_DataAvailable();
    void Event_Error(int64_t number, const std::string& message);
    void Fail(const std::string& message);
    void CloseConnection();
    std::string HostText() const;
    std::string ResolveLocation(std::string_view ref) const;
    void HandleHeader(const std::string& header, const std::string& rest);
    void HandleBody(const std::string& bytes);
    bool Dechunk(std::string_view in);
    bool Raise(const Handler& handler, const std::string& text);
    bool Report(const Handler& handler, const std::string& message);

    // Tells the code that raised an event whether it may go on afterwards.
    struct Life {
        bool alive = true;
        uint64_t turn = 0;  // moves on with every OpenURL and Close
    };

    std::unique_ptr<platform::TcpSocket> mSocket;
    bool mOpen = false;  // a connection is open or being made
    std::shared_ptr<Life> mLife = std::make_shared<Life>();
    std::string mHeader;
    bool mHeaderDone = false;
    std::string mHost;
    std::string mPath = "/";
    int64_t mPort = 80;
    int64_t mRedirects = 0;

    // The chunked transfer coding, when a 200 header asks for it.
    enum class ChunkPart { Size, Data, DataEnd, Trailer, Done };
    static constexpr size_t kChunkLineLimit = 4096;
    bool mChunked = false;
    ChunkPart mChunkPart = ChunkPart::Size;
    uint64_t mChunkLeft = 0;  // data bytes of the current chunk still to come
    std::string mChunkLine;   // a line gathered across reads
    std::string mAudio;       // the data of one read
};

}  // namespace engine
