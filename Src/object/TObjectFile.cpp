#include "object/TObjectFile.h"

#include <exception>

#include "executor/TServiceTexts.h"
#include "observer/TObserver.h"
#include "utils/QelLog.h"

namespace qel {

TObjectFile::TObjectFile(int32_t taskId, const std::list<std::string>* files)
    : TObject(kCode, "check_file", joinList(*files), taskId), files(files), hashOnly(false) {}

TObjectFile::~TObjectFile() {}

bool TObjectFile::check(TObserverPtr& observer, TErrorList& errors) {
    if (files->empty() || !observer) {
        return false;
    }
    names.clear();
    results.clear();
    std::vector<std::string> texts;
    bool checked = false;
    observer->takeLongTextCount();
    // Whatever the check meets (a client that throws, an allocation
    // failure) fails this run only; the cycle and its report go on.
    try {
        checked = observer->checkFiles(*files, texts, names, results, taskId, errors);
    } catch (const std::exception& e) {
        QEL_WARN("Exception " << e.what() << " while reading " << type);
    }
    const size_t longTexts = observer->takeLongTextCount();
    if (longTexts > 0) {
        QEL_WARN("Service texts longer than " << TServiceTexts::kMaxTextBytes
                                              << " bytes replaced by their SHA-256: "
                                              << longTexts);
    }
    if (!checked) {
        // Whatever a failed check left would pair files with wrong verdicts.
        names.clear();
        results.clear();
        return false;
    }
    QEL_DEBUG("checked");
    bool cut = false;
    std::string joined = TServiceTexts::join(texts, cut);
    if (cut) {
        QEL_WARN("File texts of task #" << taskId << " cut at " << TServiceTexts::kMaxJoinedBytes
                                        << " bytes");
    }
    fileHashes.swap(joined);
    hashOnly = false;
    return true;
}

bool TObjectFile::isChanged() {
    return !names.empty();
}

bool TObjectFile::sendData(TObserverPtr&, TErrorList&) {
    return true;
}

std::string TObjectFile::getHash() {
    return hashOnly ? hash : fileHashes;
}

void TObjectFile::keepHashOnly() {
    if (hashOnly) {
        return;
    }
    setHash(fileHashes);
    std::string().swap(fileHashes);
    hashOnly = true;
}

const std::string& TObjectFile::getData() {
    pathsText = joinList(*files);
    return pathsText;
}

}  // namespace qel
