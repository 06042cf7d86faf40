#pragma once

#include <QImage>

namespace app {

// The application icon picture, the resource "AppIcon.png". A null image when
// the resource can't be had; the lookup is then tried again at the next call.
QImage AppIcon();

}  // namespace app
