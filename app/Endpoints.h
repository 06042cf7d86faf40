#pragma once

// Every network address the program knows, in one place. The network's and
// the maker's real hosts are not known here, so these are placeholders under
// the reserved ".example" domain; a station sets its stream with the
// "StreamURL" line of Preferences.txt (see README.md).

#define DZ_MAKER_HOST "www.vek-ziroduvi.example"

namespace app {

// The stream played when Preferences.txt has no "StreamURL".
inline constexpr char kDefaultStreamURL[] = "http://stream.vek-ziroduvi.example:8000/listen";

// The network's playlist page, scraped for the schedule list.
inline constexpr char kSchedulePageURL[] = "https://" DZ_MAKER_HOST "/playlist.html";

// The About box's link: its text is the bare host, its target the site.
inline constexpr char kMakerHost[] = DZ_MAKER_HOST;
inline constexpr char kMakerSiteURL[] = "https://" DZ_MAKER_HOST "/";

}  // namespace app
