#pragma once

// The main window's services, all fake: the engine's fake services (clock,
// timers, audio, sockets, libraries), fake HTTP requests, a program folder the
// test chooses and a file chooser that gives the answers the test queued.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <QString>

#include "FakeHttp.h"
#include "FakeServices.h"
#include "app/WindowServices.h"

namespace fakes {

class FakeWindowServices final : public app::WindowServices {
public:
    platform::EngineServices& engine() override { return services; }
    // `idLibraries` when set; else the engine's loader, not shared: a test that
    // leaves a Station ID load running past the window keeps these services too.
    std::shared_ptr<platform::LibraryLoader> StationIDLibraries() override {
        if (idLibraries) return idLibraries;
        return std::shared_ptr<platform::LibraryLoader>(std::shared_ptr<void>(), &services.libraries());
    }
    std::unique_ptr<platform::HttpRequest> CreateHttpRequest() override {
        if (makeHttpRequest) return makeHttpRequest();
        auto rec = std::make_shared<FakeHttpRecord>();
        requests.push_back(rec);
        return std::make_unique<FakeHttpRequest>(rec);
    }
    QString ProgramFolder() override { return programFolder; }
    QString ChooseFile(QWidget*, const QString& title) override {
        chooserTitles.push_back(title);
        if (chooserAnswers.empty()) return {};
        QString answer = chooserAnswers.front();
        chooserAnswers.pop_front();
        return answer;
    }

    FakeHttpRecord* lastRequest() const { return requests.empty() ? nullptr : requests.back().get(); }

    FakeServices services;
    std::shared_ptr<platform::LibraryLoader> idLibraries;  // when set, what the Station ID loads use
    std::vector<std::shared_ptr<FakeHttpRecord>> requests;  // every fake request made, in order
    // When set, makes the requests instead (a real one, for instance).
    std::function<std::unique_ptr<platform::HttpRequest>()> makeHttpRequest;
    QString programFolder;
    std::deque<QString> chooserAnswers;  // empty text: the operator cancels
    std::vector<QString> chooserTitles;  // every time the chooser was shown
};

}  // namespace fakes
