#include "observer/TObserver.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace qel {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

TObserver::TObserver() : procRoot("/proc") {}

TObserver::~TObserver() {}

std::string TObserver::procPath() const {
    if (!isDirectory(procRoot)) {
        throw std::runtime_error(procRoot + " is not a directory");
    }
    return procRoot;
}

bool TObserver::readLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::ifstream in(path.c_str());
    if (!in.is_open()) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return true;
}

bool TObserver::readMounts(bool ofProcess1, std::vector<std::string>& lines) {
    const std::string path = procPath() + (ofProcess1 ? "/1/mounts" : "/mounts");
    if (!isRegularFile(path)) {
        return false;
    }
    return readLines(path, lines);
}

}  // namespace qel
