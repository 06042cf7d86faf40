#pragma once

#include <functional>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRect>
#include <QWidget>

class QPainter;

namespace app {

// The system font, at its default size or at the given size in points. The
// layouts measure everything in points of 1/72 inch on an unscaled screen,
// which are logical pixels; a size in points is taken in that same unit, so
// that text keeps fitting the boxes the layout gives it whatever the screen's
// nominal resolution.
QFont SystemFont(int points = 0, bool bold = false, bool underline = false);

// Gives a control its fixed text colour.
void SetTextColour(QWidget* control, const QColor& colour);

// The fixed black text of labels and text areas. In the dark appearance a
// label keeps the platform's own text colour instead, since black would vanish
// on the dark window background.
void SetBlackLabelText(QWidget* label);

// Whether the system shows its dark appearance.
bool DarkAppearance();

// Sets up a label as its window declares it: the fixed black text first, then
// its name, place, text, font and alignment. Single-line and not selectable.
QLabel* SetUpLabel(QLabel* label, const char* name, const QRect& rect, const QString& text, const QFont& font,
                   Qt::Alignment alignment);

// Names a control and puts it at its place: left, top, width and height in
// logical pixels from the top-left corner of its window's content.
void Place(QWidget* control, const char* name, const QRect& rect);

// A control whose whole look comes from its Paint handler. An opaque canvas has
// the window's background behind whatever the handler draws; a transparent one
// shows what lies under it.
class Canvas : public QWidget {
    Q_OBJECT
public:
    Canvas(bool opaque, QWidget* parent);

    std::function<void(QPainter&)> Paint;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A multi-line text area that can keep its text out of a band along its bottom
// edge, where another control lies over it: lines never run under that
// control, while the vertical scroll bar keeps its full height.
class TextArea : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TextArea(QWidget* parent);

    // The height of the band, in logical pixels from the area's bottom edge
    // (its frame included); 0 for none.
    void KeepClearAtBottom(int pixels);

protected:
    void changeEvent(QEvent* event) override;

private:
    void ApplyBottomBand();

    int mBottomBand = 0;
};

// Lets the mouse wheel act on the control only once it has the keyboard focus
// (a click or the Tab key gives it), and never gives it the focus itself: a
// wheel notch meant for something else changes nothing. An ignored notch goes
// on to the control's parent.
void WheelOnlyWithFocus(QWidget* control);

// A label that reports the mouse to its window's handlers. Positions are
// relative to the label's top-left corner. A press the MouseDown handler
// claims (returns true for) brings the matching release to MouseUp, wherever
// the pointer is by then.
class MouseLabel : public QLabel {
    Q_OBJECT
public:
    explicit MouseLabel(QWidget* parent);

    std::function<bool(int x, int y)> MouseDown;
    std::function<void(int x, int y)> MouseUp;
    std::function<void()> MouseEnter;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
};

}  // namespace app
