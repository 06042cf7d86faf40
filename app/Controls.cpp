#include "Controls.h"

#include <cmath>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyleHints>

namespace app {

namespace {

// Whole pixels, rounded down, so that a point just inside the right or bottom
// edge on a scaled screen stays inside.
QPoint WholePixels(const QPointF& p) {
    return QPoint(static_cast<int>(std::floor(p.x())), static_cast<int>(std::floor(p.y())));
}

}  // namespace

QFont SystemFont(int points, bool bold, bool underline) {
    QFont font = QApplication::font();
    if (points > 0) font.setPixelSize(points);
    font.setBold(bold);
    font.setUnderline(underline);
    return font;
}

void SetTextColour(QWidget* control, const QColor& colour) {
    QPalette palette = control->palette();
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
    if (!Paint) return;
    QPainter painter(this);
    Paint(painter);
}

MouseLabel::MouseLabel(QWidget* parent) : QLabel(parent) {}

void MouseLabel::mousePressEvent(QMouseEvent* event) {
    const QPoint p = WholePixels(event->position());
    if (MouseDown && MouseDown(p.x(), p.y())) {
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void MouseLabel::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint p = WholePixels(event->position());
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
