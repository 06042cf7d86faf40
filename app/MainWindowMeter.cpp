// The level meter and the status line, both driven by the meter timer.

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QWindow>

#include "Controls.h"
#include "MainWindow.h"
#include "Preferences.h"
#include "StatusText.h"

namespace app {

namespace {

const QColor kBackground(0x1B, 0x1B, 0x1B);
const QColor kBar(0x00, 0x44, 0xFF);
const QColor kPeakLine(0x3F, 0xA9, 0xFF);

constexpr double kBarFall = 0.04;   // per tick: a full bar empties in 1.25 s
constexpr double kPeakFall = 0.02;  // per tick, once the hold is over
constexpr int64_t kPeakHoldTicks = 20;
constexpr int64_t kStatusEvery = 10;  // ticks: 500 ms

// A peak as a fraction of the scale from -60 dBFS (0) to 0 dBFS (1), linear in decibels.
double MeterLevel(double peak) {
    if (!(peak > 0.000001)) return 0.0;
    double level = (20.0 * std::log(peak) / std::log(10.0) + 60.0) / 60.0;
    level = std::min(level, 1.0);
    return std::max(level, 0.0);
}

// The status line lies over the log's bottom edge, scroll bar and all: its
// text ends this far short of the scroll bar, clear of the down arrow and of
// the log's frame beyond it.
constexpr int kStatusGap = 4;

// The width the status line's text may take, from the scroll bar's place as
// the style has laid it out.
int StatusTextWidth(const QLabel& status, const QPlainTextEdit& log) {
    const int barLeft = log.verticalScrollBar()->mapTo(status.parentWidget(), QPoint(0, 0)).x();
    const int clear = barLeft - kStatusGap - status.mapTo(status.parentWidget(), status.contentsRect().topLeft()).x();
    return std::clamp(clear, 0, status.contentsRect().width());
}

// The row of the canvas, from the top, where a level's edge lies.
int LevelRow(int height, double level) {
    return static_cast<int>(std::lround(height * (1.0 - level)));
}

}  // namespace

void MainWindow::MeterTimer_Action() {
    if (!Engine) return;
    WatchStationIDLoads();
    const double level = MeterLevel(double(Engine->TakeMeterPeak()));

    // The bar rises at once and falls slowly.
    mMeterLevel = level > mMeterLevel ? level : std::max(level, mMeterLevel - kBarFall);

    // The peak line holds a second after the bar last reached it, then falls,
    // never below the bar.
    if (mMeterLevel >= mPeakLevel) {
        mPeakLevel = mMeterLevel;
        mPeakHold = kPeakHoldTicks;
    } else if (mPeakHold > 0) {
        --mPeakHold;
    } else {
        mPeakLevel = std::max(mMeterLevel, mPeakLevel - kPeakFall);
    }

    // A repaint only when the picture would change and someone can see it;
    // a window shown again is repainted at the next tick.
    if (!MeterCheck->isChecked() || !MeterCanBeSeen()) {
        mMeterRequested.reset();
    } else if (const MeterPicture picture = MeterPictureNow(); picture != mMeterRequested) {
        mMeterRequested = picture;
        MeterCanvas->update();
    }

    if (++mStatusTick >= kStatusEvery) {
        mStatusTick = 0;
        std::string status = Engine->StatusText();
        // What is heard now of the Station ID, or what is due, goes first.
        if (const std::string id = Engine->IDStatusText(); !id.empty())
            status = id + " \xC2\xB7 " + status;  // "·" as UTF-8 bytes
        StatusLabel->setText(FitStatusText(QString::fromStdString(status), StatusLabel->fontMetrics(),
                                           StatusTextWidth(*StatusLabel, *LogArea)));
    }
}

MainWindow::MeterPicture MainWindow::MeterPictureNow() const {
    const int h = MeterCanvas->height();
    MeterPicture picture;
    picture.barTop = LevelRow(h, mMeterLevel);
    const int peakRow = LevelRow(h, mPeakLevel);
    if (mPeakLevel > 0 && peakRow < h) picture.peakRow = peakRow;
    return picture;
}

bool MainWindow::MeterCanBeSeen() const {
    const QWindow* shown = windowHandle();
    return MeterCanvas->isVisible() && !isMinimized() && shown != nullptr && shown->isExposed();
}

void MainWindow::MeterCanvas_Paint(QPainter& g) {
    const int w = g.device()->width();
    const int h = g.device()->height();
    g.fillRect(0, 0, w, h, kBackground);
    if (!MeterCheck->isChecked()) return;

    const int top = LevelRow(h, mMeterLevel);
    g.fillRect(0, top, w, h - top, kBar);
    // Just above 0 the line lies below the bottom edge and shows nothing.
    if (mPeakLevel > 0) g.fillRect(0, LevelRow(h, mPeakLevel), w, 2, kPeakLine);
}

void MainWindow::MeterCheck_ValueChanged() {
    SetPref(QStringLiteral("Meter"), MeterCheck->isChecked() ? QStringLiteral("True") : QStringLiteral("False"));
    // At once: switching off clears the bar, switching on shows the levels.
    MeterCanvas->update();
    if (MeterCheck->isChecked()) {
        mMeterRequested = MeterPictureNow();
    } else {
        mMeterRequested.reset();
    }
}

}  // namespace app
