#include "WindowServices.h"

#include <QCoreApplication>
#include <QFileDialog>

#include "platform/qt/QtHttpRequest.h"

namespace app {

std::unique_ptr<platform::HttpRequest> RealWindowServices::CreateHttpRequest() {
    return std::make_unique<platform::QtHttpRequest>();
}

QString RealWindowServices::ProgramFolder() {
    return QCoreApplication::applicationDirPath();
}

QString RealWindowServices::ChooseFile(QWidget* parent, const QString& title) {
    // No filter: any file may be chosen; the loader tells what it can't read.
    return QFileDialog::getOpenFileName(parent, title);
}

}  // namespace app
