#pragma once

// The unpaced file device (alsa-file-device.conf): ALSA's `default` and
// `test_second` PCMs write what they play into two files of this object's own
// scratch folder, so parallel tests never share a file.
//
// Create it before the first PortAudio object of the test: PortAudio reads
// the ALSA configuration when it initialises.

#include <cstdlib>
#include <filesystem>

#include "support/AudioFiles.h"

namespace testsupport {

class FileAudioDevice {
public:
    FileAudioDevice() : mDir("dz-audio-") {
        setenv("ALSA_CONFIG_PATH", DZ_TEST_SUPPORT_DIR "/alsa-file-device.conf", 1);
        setenv("AUDIO_TEST_OUT", Out().c_str(), 1);
        setenv("AUDIO_TEST_OUT2", Out2().c_str(), 1);
        // PortAudio's JACK back end never starts a server; neither may anything else.
        setenv("JACK_NO_START_SERVER", "1", 1);
    }

    // What ALSA's default PCM played, written at every open of it.
    std::filesystem::path Out() const { return mDir.path() / "out.raw"; }
    // What `test_second` played.
    std::filesystem::path Out2() const { return mDir.path() / "out2.raw"; }
    const std::filesystem::path& Dir() const { return mDir.path(); }

private:
    ScratchDir mDir;
};

}  // namespace testsupport
