#include "executor/TExecutor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "KovClient.h"
#include "executor/KovClientDeleter.h"
#include "executor/TServiceTexts.h"
#include "object/TObject.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "utils/QelLog.h"
#include "utils/TThreadWait.h"
#include "utils/ThreadName.h"

namespace qel {

namespace {

void addConsoleRecord(TErrorList& errors, int32_t taskId, const std::string& message) {
    TErrorSimpleConsoleMsg::add(errors, taskId, message);
}

// Client calls left stuck, in the whole process.
std::atomic<int> stuckCalls(0);

// What one file check of the helper answers; it belongs to the call.
struct CheckAnswer {
    int result = 0;
    std::vector<int> statuses;
    std::vector<int> values;
    std::vector<std::string> texts;
};

void appendNotChecked(size_t n, std::vector<int>& statuses, std::vector<int>& values,
                      std::vector<std::string>& texts) {
    statuses.insert(statuses.end(), n, TExecutor::kNotChecked);
    values.insert(values.end(), n, 0);
    texts.insert(texts.end(), n, std::string());
}

}  // namespace

TExecutor::TExecutor()
    : hashList(new THashList(kHashListCapacity)),
      ceilingRecorded(false),
      registrationPaused(false),
      longTexts(0) {}

TExecutor::~TExecutor() {
    client.reset();
    hashList.reset();
}

int TExecutor::stuckClientCalls() {
    return stuckCalls;
}

// Returns a reference to the member itself, empty when there is no registered client, so a later
// reset shows through it.
boost::shared_ptr<KovClient>& TExecutor::getKovClient() {
    if (client) {
        return client;
    }
    if (registrationPaused) {
        return client;
    }
    QEL_WARN("new KovClient");
    // The deleter is bound here, so dropping the last holder also unregisters the client.
    client.reset(new KovClient(), KovClientDeleter());
    if (client->registerClient(kClientId) == 0) {
        QEL_WARN("Cannot register");
        client.reset();
        // While this is set, later calls return the empty pointer at once instead of trying to
        // register again.
        registrationPaused = true;
    }
    return client;
}

// The next getKovClient call makes and registers a new client, unless registrationPaused is set.
void TExecutor::releaseClient() {
    client.reset();
}

// An unknown server number yields false without adding a record to `errors`.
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
    // A hash already confirmed succeeds without a client, so this works even when the service
    // cannot be reached.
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
        // Only a negative result is a failed call; zero and above go on to the hash comparison.
        addConsoleRecord(errors, object->getTaskId(), "KOV [checkContent] error");
        return false;
    }
    if (answer == hash) {
        // Only a matching hash is remembered, so content with a mismatch is sent again next time.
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
    // Here 0 means failure, unlike checkContent, which signals it with a negative number.
    if (callForSendReport(text, static_cast<int>(object->getCode())) == 0) {
        addConsoleRecord(errors, object->getTaskId(), "KOV [sendReport] error");
        return false;
    }
    return true;
}

// Returns 0 both when there is no client and when the call fails; neither case leaves an error
// record.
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

// Returns 0 when the entry did not reach the service, otherwise the nonzero result of addToLog.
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
                                     std::vector<std::string>& texts, int32_t taskId,
                                     TErrorList& errors) {
    if (!getKovClient()) {
        QEL_ERROR("KOV-connect-error");
        return false;
    }
    QEL_DEBUG("Use KOV-3 interface");
    if (callForSendFilesToHeuristic3(paths, statuses, values, texts, taskId, errors)) {
        return true;
    }
    QEL_WARN("KOV-error");
    return false;
}

bool TExecutor::callForSendFilesToHeuristic3(const std::vector<std::string>& paths,
                                             std::vector<int>& statuses, std::vector<int>& values,
                                             std::vector<std::string>& texts, int32_t taskId,
                                             TErrorList& errors) {
    const size_t n = paths.size();
    if (n == 0) {
        return false;
    }
    if (n == 1) {
        return callForSendFilesToHeuristic2(paths, statuses, values, texts, taskId, errors);
    }
    const int pack = client->getHeuristicPackSize();
    if (pack <= 0) {
        return false;
    }
    const size_t packSize = static_cast<size_t>(pack);
    if (packSize >= n) {
        return checkOnHelper(paths, false, statuses, values, texts, taskId, errors);
    }
    for (size_t start = 0; start < n; start += packSize) {
        const size_t count = std::min(packSize, n - start);
        QEL_DEBUG("Check " << count << " hashes starting from " << start);
        const std::vector<std::string> batch(paths.begin() + start, paths.begin() + start + count);
        if (!checkOnHelper(batch, false, statuses, values, texts, taskId, errors)) {
            return false;
        }
    }
    return true;
}

bool TExecutor::callForSendFilesToHeuristic2(const std::vector<std::string>& paths,
                                             std::vector<int>& statuses, std::vector<int>& values,
                                             std::vector<std::string>& texts, int32_t taskId,
                                             TErrorList& errors) {
    if (paths.empty()) {
        return false;
    }
    for (const std::string& path : paths) {
        const size_t before = statuses.size();
        if (!checkOnHelper({path}, true, statuses, values, texts, taskId, errors)) {
            return false;
        }
        if (statuses[before] == KOV_HS_ERROR) {
            statuses.resize(before);
            values.resize(before);
            texts.resize(before);
            QEL_INFO("KOV_HS_ERROR on processing file " << path);
            return false;
        }
        if (statuses[before] != kNotChecked) {
            QEL_INFO("File " << path << " checked. Result is " << statuses[before]);
        }
    }
    return true;
}

bool TExecutor::checkOnHelper(const std::vector<std::string>& paths, bool single,
                              std::vector<int>& statuses, std::vector<int>& values,
                              std::vector<std::string>& texts, int32_t taskId,
                              TErrorList& errors) {
    const int stuckNow = stuckCalls;
    if (stuckNow >= kMaxStuckClientCalls) {
        if (!ceilingRecorded) {
            ceilingRecorded = true;
            addConsoleRecord(errors, taskId,
                             "Stuck calls at their ceiling: client calls (" +
                                 std::to_string(stuckNow) + ")");
        }
        appendNotChecked(paths.size(), statuses, values, texts);
        return true;
    }
    // After a stuck call, the fresh client of the rest of the cycle.
    if (!getKovClient()) {
        return false;
    }
    if (!checker) {
        checker.reset(new THelperThread(kClientThreadName));
    }
    // What the call touches is its own: it may outlive this wait.
    auto answer = std::make_shared<CheckAnswer>();
    const boost::shared_ptr<KovClient> held = client;
    const auto asked = std::make_shared<const std::vector<std::string>>(paths);
    const THelperThread::Outcome outcome = checker->run(
        [held, asked, answer, single] {
            if (single) {
                int value = 0;
                std::string text;
                answer->result = held->checkFile(asked->front(), value, text);
                answer->statuses.push_back(answer->result);
                answer->values.push_back(value);
                answer->texts.push_back(std::move(text));
            } else {
                answer->result = held->checkFiles(*asked, answer->statuses, answer->values,
                                                  answer->texts);
            }
        },
        &TThreadWait::waitsOnFile);
    if (outcome == THelperThread::Outcome::kNoThread) {
        return false;
    }
    if (outcome == THelperThread::Outcome::kStuck) {
        ++stuckCalls;
        if (!checker->deferUntilReturned([] { --stuckCalls; })) {
            --stuckCalls;
        }
        QEL_WARN("A file check is stuck: a fresh client serves on");
        checker.reset();
        client.reset();
        appendNotChecked(paths.size(), statuses, values, texts);
        return true;
    }
    // Each text is bounded as it arrives.
    for (std::string& text : answer->texts) {
        if (TServiceTexts::bound(text)) {
            ++longTexts;
        }
    }
    if (single) {
        statuses.push_back(answer->statuses.front());
        values.push_back(answer->values.front());
        texts.push_back(std::move(answer->texts.front()));
        return true;
    }
    // Appended only when the service answered every path exactly once: an
    // answer of another length would pair every later verdict with the
    // wrong file.
    const size_t n = paths.size();
    if (answer->result == 0 || answer->statuses.size() != n || answer->values.size() != n ||
        answer->texts.size() != n) {
        return false;
    }
    statuses.insert(statuses.end(), answer->statuses.begin(), answer->statuses.end());
    values.insert(values.end(), answer->values.begin(), answer->values.end());
    for (std::string& text : answer->texts) {
        texts.push_back(std::move(text));
    }
    return true;
}

}  // namespace qel
