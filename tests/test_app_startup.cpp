// The whole program's start-up, run, report of escaped exceptions and end,
// through ProgramMain itself, under Qt's offscreen platform.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "app/AboutWindow.h"
#include "app/App.h"
#include "app/MainWindow.h"
#include "app/MenuBar1.h"
#include "fakes/FakeWindowServices.h"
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

// Counts the Close events a window receives.
class CloseCounter : public QObject {
public:
    int closes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) ++closes;
        return false;
    }
};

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

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests start the program afresh rather than forking one with Qt's threads in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    support::PrepareQtTestEnvironment();
    return RUN_ALL_TESTS();
}
