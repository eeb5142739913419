#include "object/TObjectMounts.h"

#include <ctype.h>

#include <vector>

#include "observer/TErrorKovLogMsg.h"
#include "utils/QelLog.h"
#include "utils/TextWords.h"

namespace qel {

namespace {

const char* tablePath(bool ns) {
    return ns ? "/proc/1/mounts" : "/proc/mounts";
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

TObjectMounts::TObjectMounts(int32_t taskId, bool ns)
    : TObjectDataBuffer(kCode, "list_mounts", tablePath(ns), taskId), ns(ns) {
    QEL_DEBUG(tablePath(ns));
}

TObjectMounts::~TObjectMounts() {}

bool TObjectMounts::readIntoBuffer(TObserverPtr& observer, TErrorList& errors) {
    buffer.clear();
    std::vector<std::string> lines;
    if (!observer || !observer->readMounts(ns, lines)) {
        TErrorKovLogMsg::add(errors, taskId, kCode, "Failed read mounts info");
        return false;
    }
    bool accepted = false;
    std::string output;
    for (const std::string& line : lines) {
        if (filterMountLine(line, output)) {
            buffer += output;
            buffer += '\n';
            accepted = true;
        }
    }
    if (!accepted) {
        TErrorKovLogMsg::add(errors, taskId, kCode, "No permanent mount points");
        return false;
    }
    return true;
}

bool TObjectMounts::filterMountLine(const std::string& line, std::string& output) {
    if (line.empty()) {
        return false;
    }
    output = line;
    std::string device;
    std::string mountPoint;
    size_t next = 0;
    if (nextWord(line, next, device)) {
        nextWord(line, next, mountPoint);
    }
    if (startsWith(device, "/dev/sd") && startsWith(mountPoint, "/dtv/usb/sd")) {
        return false;
    }
    static constexpr char kUsedMemory[] = "used memory=";
    const size_t at = output.find(kUsedMemory);
    if (at != std::string::npos) {
        size_t pos = at + sizeof(kUsedMemory) - 1;
        if (pos < output.size()) {
            output[pos] = 'X';
            size_t end = pos + 1;
            while (end < output.size() && isdigit(static_cast<unsigned char>(output[end]))) {
                ++end;
            }
            output.erase(pos + 1, end - pos - 1);
        }
    }
    return true;
}

}  // namespace qel
