#pragma once

#include <functional>

#include <QDialog>
#include <QString>
#include <QUrl>

#include "App.h"

class QLabel;
class QPainter;
class QPushButton;

namespace app {

class Canvas;
class MouseLabel;

// "Version 2.0", or with a stage letter "Version 2.0 (2.0b3)": major.minor,
// then .bugfix when above 0; development, alpha and beta add d, a or b and the
// build number.
QString VersionLine(const VersionData& version);

// The About box: the icon, the product name, the version line, a description,
// a link to the maker's site and the copyright line, with an OK button. Shown
// modally over the main window; closing it destroys it.
class AboutWindow : public QDialog {
    Q_OBJECT
public:
    // Builds the box from its declared layout, then runs its Opening.
    AboutWindow();

    // The open About box, or a new one.
    static AboutWindow* Instance();

    // What opens the maker's site; the default browser unless a test records it.
    using UrlOpener = std::function<void(const QUrl&)>;
    static void SetUrlOpener(UrlOpener opener);

    // Controls, in creation order (also the tab order).
    Canvas* IconCanvas = nullptr;
    QLabel* NameLabel = nullptr;
    QLabel* VersionLabel = nullptr;
    QLabel* DescriptionLabel = nullptr;
    MouseLabel* LinkLabel = nullptr;
    QLabel* CopyrightLabel = nullptr;
    QPushButton* OKButton = nullptr;

    void done(int result) override;

private:
    void Layout();
    void CreateControls();
    void Event_Opening();

    void IconCanvas_Paint(QPainter& g);
    bool LinkLabel_MouseDown(int x, int y);
    void LinkLabel_MouseUp(int x, int y);
    void LinkLabel_MouseEnter();
    void OKButton_Pressed();

    bool mClosed = false;
};

}  // namespace app
