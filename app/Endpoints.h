#pragma once

// Every network address the program knows, in one place. The network's real
// hosts are not known to this source, so the defaults are placeholders under the
// reserved ".example" domain. A station's build sets its network's real ones
// (the CMake cache variables DZ_STREAM_URL and DZ_MAKER_HOST, see README.md);
// at run time the "StreamURL" line of Preferences.txt overrides the stream.

// The stream played when Preferences.txt has no "StreamURL": plain http://.
#ifndef DZ_STREAM_URL
#define DZ_STREAM_URL "http://stream.vek-ziroduvi.example:8000/listen"
#endif

// The host of the network's web site, which serves the playlist page and is
// the About box's link.
#ifndef DZ_MAKER_HOST
#define DZ_MAKER_HOST "www.vek-ziroduvi.example"
#endif

namespace app {

inline constexpr char kDefaultStreamURL[] = DZ_STREAM_URL;

// The network's playlist page, scraped for the schedule list.
inline constexpr char kSchedulePageURL[] = "https://" DZ_MAKER_HOST "/playlist.html";

// The About box's link: its text is the bare host, its target the site.
inline constexpr char kMakerHost[] = DZ_MAKER_HOST;
inline constexpr char kMakerSiteURL[] = "https://" DZ_MAKER_HOST "/";

}  // namespace app
