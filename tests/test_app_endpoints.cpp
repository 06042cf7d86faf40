// The network's addresses a station's build gives (see the definitions this
// program is built with, beside its target) reach the program's code, quoted
// through the build tool unchanged.

#include <gtest/gtest.h>

#include "app/Endpoints.h"

namespace {

TEST(Endpoints, AStationsBuildCarriesItsNetworksAddresses) {
    EXPECT_STREQ(app::kDefaultStreamURL, "http://radio.station-test.example:8123/live?mount=main&bitrate=128");
    EXPECT_STREQ(app::kSchedulePageURL, "https://schedule.station-test.example:8443/playlist.html");
    EXPECT_STREQ(app::kMakerHost, "schedule.station-test.example:8443");
    EXPECT_STREQ(app::kMakerSiteURL, "https://schedule.station-test.example:8443/");
}

}  // namespace
