// The output menu: "System Default" and the engine's output devices, the
// choice kept by its label in the setting "OutputDevice".

#include <algorithm>
#include <string>
#include <vector>

#include <QComboBox>

#include "MainWindow.h"
#include "Preferences.h"
#include "WindowServices.h"

namespace app {

void MainWindow::LoadDevices() {
    // Every selection change the menu reports while it is filled is ignored:
    // filling it neither saves the setting nor opens the output.
    mLoadingDevices = true;
    std::vector<std::string> labels;
    std::vector<int64_t> indices;
    engine::Radevazavidor::OutputDevices(mServices.engine(), labels, indices);

    OutputMenu->clear();
    OutputMenu->addItem(QStringLiteral("System Default"), QVariant::fromValue<qint64>(-1));
    const QString wanted = GetPref(QStringLiteral("OutputDevice"), QString());
    int select = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        const QString label = QString::fromStdString(labels[i]);
        OutputMenu->addItem(label, QVariant::fromValue<qint64>(indices[i]));
        // No early exit: of several rows with the wanted label, the last wins.
        if (!wanted.isEmpty() && label.compare(wanted, Qt::CaseInsensitive) == 0) select = OutputMenu->count() - 1;
    }
    OutputMenu->setCurrentIndex(select);
    mLoadingDevices = false;
}

int64_t MainWindow::SelectedDeviceIndex() const {
    const int row = OutputMenu->currentIndex();
    if (row < 0) return -1;
    return OutputMenu->itemData(row).toLongLong();
}

void MainWindow::OutputMenu_SelectionChanged() {
    if (mLoadingDevices || !Engine) return;
    const int64_t device = SelectedDeviceIndex();
    const QString label = OutputMenu->currentText();
    SetPref(QStringLiteral("OutputDevice"), device < 0 ? QString() : label);
    if (Engine->ChooseOutput(device)) {
        AddLog(QStringLiteral("Output: ") + label);
        return;
    }
    ShowOutputInUse();
}

void MainWindow::ShowOutputInUse() {
    // After a choice that failed the engine has logged why; the menu shows the
    // output that plays (the default it fell back to, or the device that
    // played on), not one that doesn't. The setting keeps the choice, which
    // the engine tries first whenever it reopens the output, as does the next
    // start.
    const int64_t inUse = Engine->OutputDevice();
    if (inUse == SelectedDeviceIndex()) return;
    mLoadingDevices = true;
    OutputMenu->setCurrentIndex(std::max(0, OutputMenu->findData(QVariant::fromValue<qint64>(inUse))));
    mLoadingDevices = false;
}

}  // namespace app
