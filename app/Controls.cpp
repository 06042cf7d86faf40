/*
 * Helpers the windows use to set up their controls: fonts, text colours, placement and a
 * dark-appearance test. Canvas and MouseLabel pass painting and mouse events on to std::function
 * handlers that a window assigns; a missing handler leaves Qt's default behaviour. TextArea keeps
 * text out of a bottom band by means of viewport margins and works them out again when the style
 * changes. WheelOnlyWithFocus attaches an event filter that holds back wheel events until the
 * control has the focus.
 */
#include "Controls.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyleHints>

namespace app {

namespace {

// Whole pixels, rounded down, so that a point just inside the right or bottom
// edge on a scaled screen stays inside.
QPoint WholePixels(const QPointF& p) {
    // Floor rather than truncation: −0.5 becomes −1, which lies outside, where a plain cast would
    // give 0, inside.
    return QPoint(static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y())));
}

class WheelNeedsFocus : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning true keeps the notch from the control, and ignore() leaves it unaccepted so
        // that it can travel on.
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus()) return false;
        event->ignore();
        return true;
    }
};

}  // namespace

QFont SystemFont(int points, bool bold, bool underline) {
    QFont font = QApplication::font();
    // The size is set in pixels; 0 or less keeps the application font's own size.
    if (points > 0) font.setPixelSize(points);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

void SetTextColour(QWidget* control, const QColor& colour) {
    QPalette palette = control->palette();
    // Both roles are set, so one call colours labels (WindowText) and edit controls (Text) alike.
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    control->setPalette(palette);
}

void SetBlackLabelText(QWidget* label) {
    if (!DarkAppearance()) SetTextColour(label, Qt::black);
}

bool DarkAppearance() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
    // When the scheme is Unknown, the palette test below decides instead.
    if (scheme != Qt::ColorScheme::Unknown) return scheme == Qt::ColorScheme::Dark;
#endif
    // Without a colour-scheme query, a dark window background is the dark appearance.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

QLabel* SetUpLabel(QLabel* label, const char* name, const QRect& rect, const QString& text, const QFont& font,
                   Qt::Alignment alignment) {
    SetBlackLabelText(label);
    Place(label, name, rect);
    label->setText(text);
    label->setFont(font);
    // Vertical centring is always added, so the text sits in the middle of its box's height.
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

void Place(QWidget* control, const char* name, const QRect& rect) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(rect);
}

Canvas::Canvas(bool opaque, QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(opaque);
}

void Canvas::paintEvent(QPaintEvent*) {
    // With no handler nothing is drawn, and no painter is created.
    if (!Paint) return;
    QPainter painter(this);
    Paint(painter);
}

TextArea::TextArea(QWidget* parent) : QPlainTextEdit(parent) {}

void TextArea::KeepClearAtBottom(int pixels) {
    // A negative band is clamped to 0.
    mBottomBand = std::max(0, pixels);
    ApplyBottomBand();
}

void TextArea::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    // Another style may draw a frame of another width.
    if (event->type() == QEvent::StyleChange) ApplyBottomBand();
}

void TextArea::ApplyBottomBand() {
    // The frame's own bottom edge already lies in the band.
    setViewportMargins(0, 0, 0, std::max(0, mBottomBand - frameWidth()));
}

void WheelOnlyWithFocus(QWidget* control) {
    // StrongFocus takes the focus from a click or Tab but never from the wheel.
    control->setFocusPolicy(Qt::StrongFocus);
    // The filter is a child of the control, so it is deleted along with it.
    control->installEventFilter(new WheelNeedsFocus(control));
}

MouseLabel::MouseLabel(QWidget* parent) : QLabel(parent) {}

void MouseLabel::mousePressEvent(QMouseEvent* event) {
    const QPoint p = WholePixels(event->position());
    // If there is no handler, or it returns false, the press gets QLabel's default handling.
    if (MouseDown && MouseDown(p.x(), p.y())) {
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void MouseLabel::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint p = WholePixels(event->position());
    // Once MouseUp is set, every release reaches it and is accepted, whether or not the press was
    // claimed.
    if (MouseUp) {
        MouseUp(p.x(), p.y());
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

void MouseLabel::enterEvent(QEnterEvent* event) {
    if (MouseEnter) MouseEnter();
    QLabel::enterEvent(event);
}

}  // namespace app
