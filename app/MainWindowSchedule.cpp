// The schedule list, scraped from the network's playlist page.

#include <QTreeWidget>

#include "Endpoints.h"
#include "MainWindow.h"
#include "SchedulePage.h"
#include "WindowServices.h"

namespace app {

namespace {

constexpr double kScheduleTimeoutSeconds = 60;

}  // namespace

void MainWindow::GetSchedule() {
    // A newer request replaces the one before; dropping that one cancels it if
    // it is still under way, so the newest request decides the list.
    mSchedule = mServices.CreateHttpRequest();
    mSchedule->ContentReceived = [this](const std::string&, int64_t status, const std::string& body) {
        ScheduleReceived(status, QByteArray::fromStdString(body));
    };
    mSchedule->Error = [this](const std::string& message) { ScheduleError(message); };
    mSchedule->Send("GET", kSchedulePageURL, kScheduleTimeoutSeconds);
}

void MainWindow::ScheduleReceived(int64_t status, const QByteArray& content) {
    if (status != 200) return;  // the list keeps its rows
    const QStringList cells = ScheduleCells(PageText(content));
    // Emptied by every page, one without a schedule too: the clock timer then
    // asks again a minute later.
    ScheduleList->clear();
    for (qsizetype k = 0; 3 * k + 3 <= cells.size(); ++k)
        ScheduleList->addTopLevelItem(new QTreeWidgetItem(cells.mid(3 * k, 3)));
}

void MainWindow::ScheduleError(const std::string&) {
    // Nothing: the list keeps its rows, and the clock timer or the next
    // Station ID asks again.
}

}  // namespace app
