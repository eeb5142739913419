#include "executor/TExecutor.h"

#include <algorithm>
#include <utility>

#include <boost/make_shared.hpp>

#include "KovClient.h"
#include "executor/KovClientDeleter.h"
#include "executor/TServiceTexts.h"
#include "object/TObject.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

void addConsoleRecord(TErrorList& errors, int32_t taskId, const std::string& message) {
    errors.push_back(boost::make_shared<TErrorSimpleConsoleMsg>(taskId, message));
}

// One checkFiles call for `paths`, whose answers are appended to the three
// vectors only when the service answered every path exactly once: an answer
// of another length would pair every later verdict with the wrong file.
// False, leaving the vectors as they were, when the call failed or answered
// another number of entries.  Each text is bounded as it arrives
// (TServiceTexts); `longTexts` counts those replaced.
bool checkBatch(KovClient& client, const std::vector<std::string>& paths,
                std::vector<int>& statuses, std::vector<int>& values,
                std::vector<std::string>& texts, size_t& longTexts) {
    std::vector<int> batchStatuses;
    std::vector<int> batchValues;
    std::vector<std::string> batchTexts;
    if (client.checkFiles(paths, batchStatuses, batchValues, batchTexts) == 0) {
        return false;
    }
    for (std::string& text : batchTexts) {
        if (TServiceTexts::bound(text)) {
            ++longTexts;
        }
    }
    const size_t n = paths.size();
    if (batchStatuses.size() != n || batchValues.size() != n || batchTexts.size() != n) {
        return false;
    }
    statuses.insert(statuses.end(), batchStatuses.begin(), batchStatuses.end());
    values.insert(values.end(), batchValues.begin(), batchValues.end());
    for (std::string& text : batchTexts) {
        texts.push_back(std::move(text));
    }
    return true;
}

}  // namespace

TExecutor::TExecutor()
    : hashList(boost::make_shared<THashList>(kHashListCapacity)),
      registrationPaused(false),
      longTexts(0) {}

TExecutor::~TExecutor() {
    client.reset();
    hashList.reset();
}

boost::shared_ptr<KovClient>& TExecutor::getKovClient() {
    if (client) {
        return client;
    }
    if (registrationPaused) {
        return client;
    }
    QEL_WARN("new KovClient");
    client.reset(new KovClient(), KovClientDeleter());
    if (client->registerClient(kClientId) == 0) {
        QEL_WARN("Cannot register");
        client.reset();
        registrationPaused = true;
    }
    return client;
}

void TExecutor::releaseClient() {
    client.reset();
}

bool TExecutor::send(TObject* object, TErrorList& errors, uint32_t server) {
    switch (server) {
        case 0:
            QEL_DEBUG("Send to Heuristic");
            return sendToHeuristic(object, errors);
        case 1:
            QEL_DEBUG("Send to Report");
            return sendToReport(object, errors);
        default:
            QEL_WARN("Invalid Server specified");
            return false;
    }
}

bool TExecutor::sendToHeuristic(TObject* object, TErrorList& errors) {
    const std::string& hash = object->hashRef();
    if (hashList->contains(hash)) {
        return true;
    }
    if (!getKovClient()) {
        addConsoleRecord(errors, object->getTaskId(), "KOV connect error");
        return false;
    }
    int status = 0;
    std::string answer;
    // The text is read where the object holds it; it may be many megabytes.
    if (client->checkContent(object->getData(), object->getType(), object->getDescription(),
                             std::string(), 0, status, answer) < 0) {
        addConsoleRecord(errors, object->getTaskId(), "KOV [checkContent] error");
        return false;
    }
    if (answer == hash) {
        hashList->add(answer);
        return true;
    }
    addConsoleRecord(errors, object->getTaskId(), "Incompatible hashes " + answer + " " + hash);
    return false;
}

bool TExecutor::sendToReport(TObject* object, TErrorList& errors) {
    const std::string& text = object->getData();
    if (!getKovClient()) {
        addConsoleRecord(errors, object->getTaskId(), "KOV connect error");
        return false;
    }
    if (callForSendReport(text, static_cast<int>(object->getCode())) == 0) {
        addConsoleRecord(errors, object->getTaskId(), "KOV [sendReport] error");
        return false;
    }
    return true;
}

int TExecutor::sendReport(const std::string& text, int kind) {
    if (!getKovClient()) {
        return 0;
    }
    return callForSendReport(text, kind);
}

int TExecutor::callForSendReport(const std::string& text, int kind) {
    QEL_DEBUG("Use KOV-3 interface");
    int r = client->sendReportString(text, kind);
    if (r != 0) {
        QEL_INFO("Reported " << text.size() << " bytes");
    } else {
        QEL_WARN("KOV-error");
    }
    return r;
}

int TExecutor::logError(int code, int taskId, const std::string& message) {
    if (!getKovClient()) {
        QEL_ERROR("KOV-connect-error");
        return 0;
    }
    int r = client->addToLog(code, taskId, message);
    if (r == 0) {
        QEL_WARN("KOV-error");
        return 0;
    }
    QEL_WARN("logged error for " << code << ":" << taskId << " " << message);
    return r;
}

bool TExecutor::sendFilesToHeuristic(const std::vector<std::string>& paths,
                                     std::vector<int>& statuses, std::vector<int>& values,
                                     std::vector<std::string>& texts) {
    if (!getKovClient()) {
        QEL_ERROR("KOV-connect-error");
        return false;
    }
    QEL_DEBUG("Use KOV-3 interface");
    if (callForSendFilesToHeuristic3(paths, statuses, values, texts)) {
        return true;
    }
    QEL_WARN("KOV-error");
    return false;
}

bool TExecutor::callForSendFilesToHeuristic3(const std::vector<std::string>& paths,
                                             std::vector<int>& statuses, std::vector<int>& values,
                                             std::vector<std::string>& texts) {
    const size_t n = paths.size();
    if (n == 0) {
        return false;
    }
    if (n == 1) {
        return callForSendFilesToHeuristic2(paths, statuses, values, texts);
    }
    const int pack = client->getHeuristicPackSize();
    if (pack <= 0) {
        return false;
    }
    const size_t packSize = static_cast<size_t>(pack);
    if (packSize >= n) {
        return checkBatch(*client, paths, statuses, values, texts, longTexts);
    }
    for (size_t start = 0; start < n; start += packSize) {
        const size_t count = std::min(packSize, n - start);
        QEL_DEBUG("Check " << count << " hashes starting from " << start);
        const std::vector<std::string> batch(paths.begin() + start, paths.begin() + start + count);
        if (!checkBatch(*client, batch, statuses, values, texts, longTexts)) {
            return false;
        }
    }
    return true;
}

bool TExecutor::callForSendFilesToHeuristic2(const std::vector<std::string>& paths,
                                             std::vector<int>& statuses, std::vector<int>& values,
                                             std::vector<std::string>& texts) {
    if (paths.empty()) {
        return false;
    }
    for (const std::string& path : paths) {
        int value = 0;
        std::string text;
        const int status = client->checkFile(path, value, text);
        if (TServiceTexts::bound(text)) {
            ++longTexts;
        }
        if (status == KOV_HS_ERROR) {
            QEL_INFO("KOV_HS_ERROR on processing file " << path);
            return false;
        }
        statuses.push_back(status);
        values.push_back(value);
        texts.push_back(std::move(text));
        QEL_INFO("File " << path << " checked. Result is " << status);
    }
    return true;
}

}  // namespace qel
