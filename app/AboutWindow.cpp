/*
 * Builds and runs the About box. The constructor calls Layout, which sets the window's flags and
 * its fixed 285 by 252 size, then CreateControls, which places the labels, the icon canvas and a
 * hidden OK button, then Event_Opening, which makes the box 42 pixels taller, puts the OK button
 * in that new row and fills in the version line and text colours. Instance hands back an open box
 * unless done() has already marked it closed. A click on the link goes to a replaceable static
 * opener, or to the desktop's URL handler when no opener is set.
 */
#include "AboutWindow.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include "AppIcon.h"
#include "Controls.h"
#include "Endpoints.h"
#include "Version.h"

namespace app {

namespace {

// One opener, shared by every About box and empty until SetUrlOpener fills it; LinkLabel_MouseUp
// falls back to QDesktopServices while it is empty.
AboutWindow::UrlOpener& Opener() {
    static AboutWindow::UrlOpener opener;
    return opener;
}

const QColor kLinkColourLight(0x00, 0x68, 0xDA);
const QColor kLinkColourDark(0x41, 0x9C, 0xFF);

}  // namespace

// For example, 2.0 with bugFix 0, Beta and nonRelease 3 gives "Version 2.0 (2.0b3)"; %1 appears
// twice and both take the text. Final, or any stage not listed, leaves stage empty and gives just
// "Version 2.0".
QString VersionLine(const VersionData& version) {
    QString stage;
    switch (version.stage) {
        case ReleaseStage::Development: stage = QStringLiteral("d"); break;
        case ReleaseStage::Alpha: stage = QStringLiteral("a"); break;
        case ReleaseStage::Beta: stage = QStringLiteral("b"); break;
        default: break;
    }
    QString text = QString::number(version.major) + QLatin1Char('.') + QString::number(version.minor);
    if (version.bugFix > 0) text += QLatin1Char('.') + QString::number(version.bugFix);
    if (stage.isEmpty()) return QStringLiteral("Version ") + text;
    return QStringLiteral("Version %1 (%1%2%3)").arg(text, stage, QString::number(version.nonRelease));
}

// Event_Opening changes the size, so the box is centred only after it has run; with no primary
// screen it stays where Qt puts it.
AboutWindow::AboutWindow() {
    Layout();
    CreateControls();
    Event_Opening();
    // Centred on the main screen, at the size Opening gave it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

// A box that done() has marked closed is skipped, because WA_DeleteOnClose deletes it only later.
// A new box is not shown here.
AboutWindow* AboutWindow::Instance() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* about = qobject_cast<AboutWindow*>(window);
        if (about && !about->mClosed) return about;
    }
    return new AboutWindow();
}

void AboutWindow::SetUrlOpener(UrlOpener opener) {
    Opener() = std::move(opener);
}

// Marks the box before it goes, so Instance stops returning it while its deletion is still
// pending.
void AboutWindow::done(int result) {
    mClosed = true;
    QDialog::done(result);
}

void AboutWindow::Layout() {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QString());
    setFixedSize(285, 252);
    setAttribute(Qt::WA_DeleteOnClose);
}

void AboutWindow::CreateControls() {
    // Every label is centred.
    const auto label = [](QLabel* made, const char* name, const QRect& rect, const QString& text, const QFont& font) {
        return SetUpLabel(made, name, rect, text, font, Qt::AlignHCenter);
    };

    // Transparent canvas. 110 plus half of 64 puts the icon's centre at 142, the middle of the
    // 285-wide box.
    IconCanvas = new Canvas(false, this);
    Place(IconCanvas, "IconCanvas", {110, 20, 64, 64});
    IconCanvas->setFocusPolicy(Qt::NoFocus);
    IconCanvas->Paint = [this](QPainter& g) { IconCanvas_Paint(g); };

    NameLabel = label(new QLabel(this), "NameLabel", {20, 96, 245, 20}, QStringLiteral(DZ_PRODUCT_NAME),
                      SystemFont(14, true));
    VersionLabel = label(new QLabel(this), "VersionLabel", {20, 118, 245, 16}, QStringLiteral("Version"),
                         SystemFont(11));
    DescriptionLabel = label(new QLabel(this), "DescriptionLabel", {20, 146, 245, 32},
                             QStringLiteral("Rebroadcasts VEK Ziroduvi OTR with your local station ID."),
                             SystemFont(11));
    DescriptionLabel->setWordWrap(true);

    LinkLabel = new MouseLabel(this);
    // label() only sets up the MouseLabel it is given, so its return value can be dropped.
    label(LinkLabel, "LinkLabel", {20, 186, 245, 18}, QString::fromLatin1(kMakerHost), SystemFont(11, false, true));
    LinkLabel->setToolTip(QString::fromLatin1(kMakerSiteURL));
    // Claiming the press is what brings the release to LinkLabel_MouseUp.
    LinkLabel->MouseDown = [this](int x, int y) { return LinkLabel_MouseDown(x, y); };
    LinkLabel->MouseUp = [this](int x, int y) { LinkLabel_MouseUp(x, y); };
    LinkLabel->MouseEnter = [this] { LinkLabel_MouseEnter(); };

    CopyrightLabel = label(new QLabel(this), "CopyrightLabel", {20, 216, 245, 16}, QStringLiteral(DZ_COPYRIGHT_TEXT),
                           SystemFont(10));

    OKButton = new QPushButton(this);
    Place(OKButton, "OKButton", {185, 220, 80, 22});
    OKButton->setText(QStringLiteral("OK"));
    OKButton->setDefault(true);  // Return; Escape closes the box as a cancel button would
    OKButton->setVisible(false);
    connect(OKButton, &QPushButton::clicked, this, [this] { OKButton_Pressed(); });
}

void AboutWindow::Event_Opening() {
    setWindowTitle(QStringLiteral("About Dazorude Zovadeveruvir"));
    setFixedSize(width(), height() + 42);
    OKButton->move(OKButton->x(), height() - 38);
    OKButton->move(width() - OKButton->width() - 20, OKButton->y());
    OKButton->setVisible(true);

    const App* application = App::Instance();
    // With no App object the defaults give 0.0 Final, which reads "Version 0.0".
    VersionLabel->setText(VersionLine(application ? application->Version() : VersionData{}));
    SetTextColour(VersionLabel, QApplication::palette().color(QPalette::Disabled, QPalette::WindowText));
    SetTextColour(CopyrightLabel, QApplication::palette().color(QPalette::Disabled, QPalette::WindowText));
    SetTextColour(LinkLabel, DarkAppearance() ? kLinkColourDark : kLinkColourLight);
}

void AboutWindow::IconCanvas_Paint(QPainter& g) {
    const QImage icon = AppIcon();
    // When the resource can't be had the canvas stays empty; AppIcon tries again at the next
    // paint.
    if (icon.isNull()) return;
    g.setRenderHint(QPainter::SmoothPixmapTransform);
    g.drawImage(QRect(0, 0, IconCanvas->width(), IconCanvas->height()), icon, icon.rect());
}

bool AboutWindow::LinkLabel_MouseDown(int, int) {
    return true;
}

void AboutWindow::LinkLabel_MouseUp(int x, int y) {
    // A release after the pointer has left the label opens nothing. For a 245-wide label, x must
    // be between 0 and 244.
    if (x < 0 || x >= LinkLabel->width() || y < 0 || y >= LinkLabel->height()) return;
    const QUrl site(QString::fromLatin1(kMakerSiteURL));
    if (Opener()) {
        Opener()(site);
    } else {
        QDesktopServices::openUrl(site);
    }
}

void AboutWindow::LinkLabel_MouseEnter() {
    LinkLabel->setCursor(Qt::PointingHandCursor);
}

void AboutWindow::OKButton_Pressed() {
    close();
}

}  // namespace app
