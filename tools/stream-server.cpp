// dz-stream-server: serves an MP3 file as an endless HTTP/1.0 stream on
// 127.0.0.1, in real time, so the program can be pointed at it:
//
//   dz-stream-server FILE.mp3 [PORT] [--rate BYTES_PER_SECOND]
//
// The rate defaults to the bit rate in the file's first MPEG audio frame (right
// for a constant bit rate file; give --rate for anything else). Every listener
// gets the file from its start, looping. Ctrl+C stops.

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "support/LoopbackServer.h"

namespace {

struct FrameHeader {
    int version = 0;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int layer = 0;    // 3: I, 2: II, 1: III
    int64_t bitRate = 0;
    size_t length = 0;  // bytes, header included
};

bool ReadFrameHeader(const std::string& file, size_t pos, FrameHeader& h) {
    if (pos + 4 > file.size()) return false;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(file[pos + i]); };
    if (byte(0) != 0xFF || (byte(1) & 0xE0) != 0xE0) return false;
    h.version = (byte(1) >> 3) & 3;
    h.layer = (byte(1) >> 1) & 3;
    const int index = byte(2) >> 4;
    const int rateIndex = (byte(2) >> 2) & 3;
    const int padding = (byte(2) >> 1) & 1;
    if (h.version == 1 || h.layer == 0 || index == 0 || index == 15 || rateIndex == 3) return false;
    static const int kMpeg1[3][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // layer III
    };
    static const int kMpeg2[2][15] = {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // layers II and III
    };
    static const int kSampleRates[3] = {44100, 48000, 32000};
    const int kbps = h.version == 3 ? kMpeg1[3 - h.layer][index] : kMpeg2[h.layer == 3 ? 0 : 1][index];
    const int64_t sampleRate = kSampleRates[rateIndex] >> (h.version == 3 ? 0 : h.version == 2 ? 1 : 2);
    h.bitRate = int64_t(kbps) * 1000;
    if (h.layer == 3)
        h.length = static_cast<size_t>((12 * h.bitRate / sampleRate + padding) * 4);
    else
        h.length = static_cast<size_t>((h.layer == 1 && h.version != 3 ? 72 : 144) * h.bitRate / sampleRate + padding);
    return h.length > 4;
}

// The bit rate of the first MPEG audio frame after an ID3v2 tag, in bits per
// second; 0 when no frame followed by a second one is found near the start.
int64_t FirstFrameBitRate(const std::string& file) {
    size_t pos = 0;
    if (file.size() >= 10 && file.compare(0, 3, "ID3") == 0) {
        const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(file[i]) & 0x7F); };
        pos = 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
        if (static_cast<unsigned char>(file[5]) & 0x10) pos += 10;  // footer
    }
    const size_t end = std::min(file.size(), pos + 65536);
    for (; pos < end; ++pos) {
        FrameHeader first, next;
        if (ReadFrameHeader(file, pos, first) && ReadFrameHeader(file, pos + first.length, next) &&
            next.version == first.version && next.layer == first.layer)
            return first.bitRate;
    }
    return 0;
}

int Usage() {
    std::cerr << "usage: dz-stream-server FILE.mp3 [PORT] [--rate BYTES_PER_SECOND]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    long port = 8000;
    double rate = 0;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::atof(argv[++i]);
            if (rate <= 0) return Usage();
        } else if (path.empty()) {
            path = arg;
        } else if (!havePort) {
            char* end = nullptr;
            port = std::strtol(arg.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return Usage();
            havePort = true;
        } else {
            return Usage();
        }
    }
    if (path.empty()) return Usage();

    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::cerr << "Can't read " << path << "\n";
        return 1;
    }
    if (file.empty()) {
        std::cerr << path << " is empty or can't be read\n";
        return 1;
    }
    if (rate <= 0) {
        const int64_t bitRate = FirstFrameBitRate(file);
        if (bitRate == 0) {
            std::cerr << "No MPEG audio frame found at the start of " << path << "; give --rate\n";
            return 1;
        }
        rate = double(bitRate) / 8;
    }

    // Every thread inherits the blocked signals; main waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        support::LoopbackServer server(static_cast<uint16_t>(port));
        std::mutex printing;
        support::StreamOptions options;
        options.bytesPerSecond = rate;
        options.chunkBytes = std::max<size_t>(1, static_cast<size_t>(rate / 25));
        options.loop = true;
        const auto serve = support::ServeStream("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n", file, options);
        server.SetDefaultScript([&](support::Connection& c) {
            {
                std::lock_guard lock(printing);
                std::cout << "listener " << c.Index() + 1 << " connected" << std::endl;
            }
            serve(c);
            std::lock_guard lock(printing);
            std::cout << "listener " << c.Index() + 1 << " gone" << std::endl;
        });
        std::cout << "Serving " << path << " at " << rate << " bytes/s on " << server.Url("/") << " (Ctrl+C stops)"
                  << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.Stop();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
