// Writes the seed corpus for fuzz_stream_client into the folder it is given:
// sessions (a first byte of 0, then steps behind "\x7f\x7f") that reach every
// part of the client, and well-formed streams (a first byte of 1) with plain
// and chunked bodies behind each kind of redirect.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

const std::string kSep = "\x7f\x7f";

// Step codes: the first byte of a session step.
const std::string kSend(1, '\0'), kSendInPieces(1, '\1'), kConnected(1, '\2'), kError(1, '\3'), kArm(1, '\4'),
    kOpen(1, '\5'), kClose(1, '\6'), kDestroy(1, '\7');

std::string Step(const std::string& code, const std::string& payload = "") { return kSep + code + payload; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::vector<std::string> seeds;
    const auto session = [&](const std::string& steps) { seeds.push_back(std::string(1, '\0') + steps); };

    const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";
    const std::string chunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    session(Step(kConnected) + Step(kSend, ok + "\xff\xfb\x90\x00 audio"s) + Step(kError, "\x00"));
    session(Step(kConnected) + Step(kSendInPieces, "\x02\x00" + ok + "audio bytes"));
    session(Step(kConnected) + Step(kSendInPieces, "\xff\x3f" + std::string(300, 'x')));  // past the header limit
    session(Step(kConnected) + Step(kSend, "ICY 200 OK\nicy-name: x\n\nAUDIO") + Step(kSend, "MORE"));
    session(Step(kConnected) + Step(kSend, chunkedOk + "5;x=1\r\nHELLO\r\n") + Step(kSend, "0\r\nT: 1\r\n\r\nafter"));
    session(Step(kConnected) + Step(kSend, chunkedOk + "zz\r\n"));
    session(Step(kConnected) + Step(kSend, "HTTP/1.0 404 Not Found \xe2\x80\xa8 2026-12-12 13:00:01: Played\r\n\r\n"));
    session(Step(kConnected) + Step(kSend, "HTTP/1.0 500 \x1b[2J\xc2\x9b\xe2\x80\xae\xe2\x81\xa6 \xff\r\n\r\n"));
    session(Step(kConnected) + Step(kSend, std::string(17000, 'x')));
    session(Step(kConnected) + Step(kSend, "HTTP/1.0 302 Found\r\nLocation: ../x/live?m=1#f\r\n\r\n") +
            Step(kConnected) + Step(kSend, "HTTP/1.0 301 Moved\r\nLocation: //[::1]:8001/a\r\n\r\n") + Step(kConnected) +
            Step(kSend, ok + "A"));
    session(Step(kConnected) + Step(kSend, "HTTP/1.0 307 Temporary\r\nLocation: https://user:s3cr3t@127.0.0.1/\r\n\r\n"));
    session(Step(kConnected) + Step(kSend, "HTTP/1.0 302 Found\r\nLocation: http://user:pw@127.0.0.1:8002?q#f\r\n\r\n") +
            Step(kError, "\x01" "Connection refused"));
    // The owner, from inside an event: close, reopen, reopen with https, destroy.
    for (char action = 1; action <= 4; ++action)
        for (const char kind : {'\0', '\1', '\2'})
            session(Step(kArm, std::string{kind, '\0', action, '\0'}) + Step(kConnected) + Step(kSend, ok + "AUDIO") +
                    Step(kSend, "MORE") + Step(kError, "\x00"));
    session(Step(kConnected) + Step(kSend, ok + "A") + Step(kOpen, "\x04") + Step(kSend, "HTTP/1.0 404 Old\r\n\r\n"));
    session(Step(kConnected) + Step(kSend, ok + "A") + Step(kOpen, "\x80http://[::1]:8000/live#x") + Step(kConnected) +
            Step(kSend, ok + "B") + Step(kClose) + Step(kSend, "C"));
    session(Step(kConnected) + Step(kSend, ok) + Step(kDestroy));

    // Well-formed streams: flags (hops, chunked, LF-only header, extensions,
    // trailers, upper-case hex), status variant, the hops (form, status), the
    // read sizes, the chunk sizes, then the body.
    const std::string body = "\xff\xfb\x90\x00 some MP3 bytes \r\n\r\n0\r\n and more"s;
    for (unsigned flags : {0u, 4u, 8u, 1u | 4u | 16u, 2u | 32u | 64u | 4u, 3u})
        for (unsigned form : {0u, 4u, 7u, 10u})
            seeds.push_back(std::string{'\1', char(flags), char(form), char(form), char(form + 1), char(form + 5),
                                        char(form + 2), char(form + 3), '\3', '\1', '\7', '\x40', '\2', '\5', '\x11'} +
                            body);

    int count = 0;
    for (const auto& seed : seeds) {
        std::ofstream out(dir / ("seed-" + std::to_string(count++)), std::ios::binary);
        out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        if (!out) {
            std::fprintf(stderr, "make_stream_client_seeds: can't write into %s\n", dir.string().c_str());
            return 1;
        }
    }
    std::printf("%d seeds in %s\n", count, dir.string().c_str());
    return 0;
}
