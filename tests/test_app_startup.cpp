// The whole program's start-up, run, report of escaped exceptions and end,
// through ProgramMain itself, under Qt's offscreen platform.

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "app/AboutWindow.h"
#include "app/App.h"
#include "app/MainWindow.h"
#include "app/MenuBar1.h"
#include "fakes/FakeWindowServices.h"
#include "support/CommaLocale.h"
#include "support/QtTestEnvironment.h"

namespace {

// The program's windows run on fakes: no device, no network.
fakes::FakeWindowServices& Services() {
    static fakes::FakeWindowServices services;
    return services;
}

void Choose(const char* itemName) {
    app::MenuBar1::Instance()->Item(QString::fromLatin1(itemName))->trigger();
}

// Counts the Close events a window receives, and runs `onClose` on each
// before the window handles it.
class CloseCounter : public QObject {
public:
    int closes = 0;
    std::function<void()> onClose;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            ++closes;
            if (onClose) onClose();
        }
        return false;
    }
};

// How the run ended for the engine: its output stream stopped and closed.
// (The fakes have no MP3 library, so the engine never opened a connection.)
void ExpectEngineStopped() {
    const fakes::FakeStreamRecord* out = Services().services.audio.lastStream();
    ASSERT_NE(out, nullptr);
    ASSERT_GE(out->calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(out->calls.end() - 2, out->calls.end()),
              (std::vector<std::string>{"Stop", "Close"}));
    EXPECT_FALSE(out->isOpen);
}

void (*Handler(int signalNumber))(int) {
    struct sigaction current = {};
    sigaction(signalNumber, nullptr, &current);
    return current.sa_handler;
}
bool DefaultAction(int signalNumber) { return Handler(signalNumber) == SIG_DFL; }

// Each death test runs in a fresh copy of this program, with an application
// object of its own.
TEST(StartupDeathTest, FailureWhileStartingIsReportedAndNothingOpens) {
    EXPECT_EXIT(
        {
            bool loopRan = false;
            const int status = app::ProgramMain(Services(), [&] {
                QTimer::singleShot(0, [&] { loopRan = true; });
                throw std::runtime_error("the settings exploded");
            });
            // 1: the report and a failed end; 3: the event loop ran after all.
            std::exit(status != 0 && !loopRan ? 1 : 3);
        },
        testing::ExitedWithCode(1), "unexpected error: the settings exploded");
}

TEST(StartupDeathTest, ExceptionEscapingAnEventHandlerEndsTheRun) {
    EXPECT_EXIT(
        {
            const int status = app::ProgramMain(Services(), [] {
                QTimer::singleShot(0, [] { throw std::runtime_error("a handler exploded"); });
            });
            std::exit(status == 0 ? 3 : 1);
        },
        testing::ExitedWithCode(1), "unexpected error: a handler exploded");
}

TEST(Startup, ExitEndsTheProgramThroughTheMainWindowsClosing) {
    CloseCounter counter;
    QPointer<app::MainWindow> main;
    const int status = app::ProgramMain(Services(), [&] {
        QTimer::singleShot(0, [&] {
            main = app::MainWindow::Instance();  // the window start-up opened
            main->installEventFilter(&counter);
            Choose("FileQuit");
        });
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(counter.closes, 1);
    EXPECT_TRUE(main.isNull()) << "gone with the run";
    ExpectEngineStopped();
}

// Run by a service manager, the program is ended by a signal: it closes as on
// File > Exit, and gives the signals back when the run is over.
TEST(Startup, InterruptOrTerminateEndsTheProgramThroughTheMainWindowsClosing) {
    // As a service manager starts it (a shell may have SIGINT ignored for its background jobs).
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
        CloseCounter counter;
        QPointer<app::MainWindow> main;
        const int status = app::ProgramMain(Services(), [&] {
            QTimer::singleShot(0, [&] {
                main = app::MainWindow::Instance();
                main->installEventFilter(&counter);
                EXPECT_FALSE(DefaultAction(signalNumber)) << "handled while the program runs";
                std::raise(signalNumber);
            });
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(counter.closes, 1);
        EXPECT_TRUE(main.isNull()) << "gone with the run";
        ExpectEngineStopped();
        EXPECT_TRUE(DefaultAction(SIGINT) && DefaultAction(SIGTERM)) << "the handlers found are back";
    }
}

// A job that a script started in the background has SIGINT ignored: an
// interrupt meant for the script's terminal leaves it running.
TEST(Startup, AnInterruptIgnoredAtStartStaysIgnored) {
    std::signal(SIGINT, SIG_IGN);
    bool stillOpen = false;
    const int status = app::ProgramMain(Services(), [&] {
        QTimer::singleShot(0, [&] {
            EXPECT_EQ(Handler(SIGINT), SIG_IGN);
            std::raise(SIGINT);
            QTimer::singleShot(100, [&] {
                stillOpen = app::MainWindow::Instance()->isVisible();
                Choose("FileQuit");
            });
        });
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(Handler(SIGINT), SIG_IGN);
    std::signal(SIGINT, SIG_DFL);
}

// Should the closing hang, a second signal ends the process at once.
TEST(StartupDeathTest, SecondSignalWhileClosingEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            CloseCounter counter;
            counter.onClose = [] { std::raise(SIGTERM); };  // the second, while the window closes
            app::ProgramMain(Services(), [&] {
                QTimer::singleShot(0, [&] {
                    app::MainWindow::Instance()->installEventFilter(&counter);
                    std::raise(SIGINT);
                });
            });
            std::exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

TEST(Startup, ClosingTheMainWindowEndsTheProgram) {
    for (bool showAbout : {false, true}) {
        SCOPED_TRACE(showAbout ? "after the About box" : "without the About box");
        bool aboutShown = false;
        const int status = app::ProgramMain(Services(), [&] {
            QTimer::singleShot(0, [&] {
                if (showAbout) {
                    QTimer::singleShot(0, [&] {
                        if (auto* about = qobject_cast<app::AboutWindow*>(QApplication::activeModalWidget())) {
                            aboutShown = true;
                            about->close();
                        }
                    });
                    Choose("HelpAbout");
                }
                app::MainWindow::Instance()->close();
            });
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(aboutShown, showAbout);
    }
}

// Qt gives the program the user's locale, for the C library as well as for its
// own default: a German operator's status line must still show its figures
// with a point. Run in a fresh process, so that Qt reads the locale afresh;
// it reports what it saw on stderr.
[[noreturn]] void RunUnderACommaLocale() {
    const std::string comma = support::CommaLocaleName();
    if (comma.empty()) {
        std::fprintf(stderr, "no comma locale: install the `locales` package\n");
        std::exit(2);
    }
    ::setenv("LC_ALL", comma.c_str(), 1);
    QString status, language;
    char decimalMark = '?';
    const int result = app::ProgramMain(Services(), [&] {
        QTimer::singleShot(0, [&] {
            app::MainWindow* main = app::MainWindow::Instance();
            language = QLocale().name();
            decimalMark = std::localeconv()->decimal_point[0];
            auto* poll = new QTimer(main);
            QObject::connect(poll, &QTimer::timeout, main, [&status, main] {
                status = main->StatusLabel->text();
                if (!status.isEmpty()) Choose("FileQuit");
            });
            poll->start(20);
        });
    });
    std::fprintf(stderr, "locale %s, mark %c, status [%s]\n", qPrintable(language), decimalMark,
                 status.toUtf8().constData());
    std::exit(result);
}

TEST(StartupDeathTest, StatusLineFiguresKeepTheirPointUnderAGermanLocale) {
    EXPECT_EXIT(RunUnderACommaLocale(), testing::ExitedWithCode(0),
                "locale de_DE, mark ,, status \\[(.* )?look-ahead [0-9]+\\.[0-9] s .* output delay [0-9]+\\.[0-9][0-9] s\\]");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests start the program afresh rather than forking one with Qt's threads in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    support::PrepareQtTestEnvironment();
    return RUN_ALL_TESTS();
}
