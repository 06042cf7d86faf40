#pragma once

// A fake shared-library loader: a test registers libraries by file name, each
// with the symbols it exports, and reads back which files were asked for.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/SharedLibrary.h"

namespace fakes {

class FakeLibraryLoader final : public platform::LibraryLoader {
public:
    struct Library {
        std::map<std::string, void*> symbols;
    };

    std::unique_ptr<platform::SharedLibrary> Open(const std::string& fileName) override {
        requested.push_back(fileName);
        auto it = libraries.find(fileName);
        if (it == libraries.end()) return nullptr;
        return std::make_unique<Loaded>(it->second);
    }

    std::map<std::string, Library> libraries;  // what can be loaded, by file name
    std::vector<std::string> requested;        // every file name asked for, in order

private:
    class Loaded final : public platform::SharedLibrary {
    public:
        explicit Loaded(Library lib) : mLib(std::move(lib)) {}
        void* Symbol(const std::string& name) override {
            auto it = mLib.symbols.find(name);
            return it == mLib.symbols.end() ? nullptr : it->second;
        }

    private:
        Library mLib;
    };
};

}  // namespace fakes
