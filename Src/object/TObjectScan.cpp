#include "object/TObjectScan.h"

#include "utils/EscapeText.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

std::string describe(const std::list<std::string>* files) {
    return TObject::joinList(files != nullptr ? *files : std::list<std::string>());
}

}  // namespace

TObjectScan::TObjectScan(int32_t taskId, const std::list<std::string>* files)
    : TObjectDataBuffer(kCode, "scan", describe(files), taskId), files(files) {}

TObjectScan::~TObjectScan() {}

bool TObjectScan::readIntoBuffer(TObserverPtr& observer, TErrorList& errors) {
    if (!observer || files == nullptr) {
        return false;
    }
    std::list<std::string> names;
    std::list<uint32_t> results;
    if (!observer->scanFiles(*files, names, results, taskId, errors)) {
        return false;
    }
    std::string text;
    auto name = names.begin();
    auto result = results.begin();
    for (; name != names.end() && result != results.end(); ++name, ++result) {
        appendEscaped(text, *name);
        text += ' ';
        text += std::to_string(*result);
        text += '\n';
    }
    buffer.swap(text);
    QEL_DEBUG(buffer);
    return true;
}

}  // namespace qel
