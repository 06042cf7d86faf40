#include "StatusText.h"

#include <QStringList>

namespace app {

namespace {

const QString kSeparator = QStringLiteral(" \u00b7 ");

// The engine's figures, the least missed first.
const QLatin1StringView kFigures[] = {QLatin1StringView("output delay "), QLatin1StringView("look-ahead ")};

}  // namespace

QString FitStatusText(const QString& status, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(status) <= width) return status;
    QStringList parts = status.split(kSeparator);
    for (QLatin1StringView figure : kFigures) {
        // A text of figures alone keeps one of them.
        for (qsizetype i = parts.size() - 1; i >= 0 && parts.size() > 1; --i) {
            if (parts[i].startsWith(figure)) parts.removeAt(i);
        }
        const QString shorter = parts.join(kSeparator);
        if (metrics.horizontalAdvance(shorter) <= width) return shorter;
    }
    return metrics.elidedText(parts.join(kSeparator), Qt::ElideRight, width);
}

}  // namespace app
