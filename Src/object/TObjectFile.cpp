#include "object/TObjectFile.h"

#include <exception>

#include "utils/QelLog.h"

namespace qel {

TObjectFile::TObjectFile(int32_t taskId, const std::list<std::string>* files)
    : TObject(kCode, "check_file", joinList(*files), taskId), files(files) {}

TObjectFile::~TObjectFile() {}

bool TObjectFile::check(TObserverPtr& observer, TErrorList& errors) {
    if (files->empty() || !observer) {
        return false;
    }
    names.clear();
    results.clear();
    std::vector<std::string> texts;
    bool checked = false;
    // Whatever the check meets (a client that throws, an allocation
    // failure) fails this run only; the cycle and its report go on.
    try {
        checked = observer->checkFiles(*files, texts, names, results, taskId, errors);
    } catch (const std::exception& e) {
        QEL_WARN("Exception " << e.what() << " while reading " << type);
    }
    if (!checked) {
        // Whatever a failed check left would pair files with wrong verdicts.
        names.clear();
        results.clear();
        return false;
    }
    QEL_DEBUG("checked");
    std::string joined;
    for (const std::string& text : texts) {
        joined += text;
        joined += ':';
    }
    if (!joined.empty()) {
        joined.erase(joined.size() - 1);
    }
    fileHashes.swap(joined);
    return true;
}

bool TObjectFile::isChanged() {
    return !names.empty();
}

bool TObjectFile::sendData(TObserverPtr&, TErrorList&) {
    return true;
}

std::string TObjectFile::getHash() {
    return fileHashes;
}

const std::string& TObjectFile::getData() {
    pathsText = joinList(*files);
    return pathsText;
}

}  // namespace qel
