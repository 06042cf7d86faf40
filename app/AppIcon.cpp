#include "AppIcon.h"

namespace app {

QImage AppIcon() {
    // A QImage rather than a QPixmap: the cache outlives the application object.
    static QImage cache;
    if (cache.isNull()) cache = QImage(QStringLiteral(":/AppIcon.png"));
    return cache;
}

}  // namespace app
