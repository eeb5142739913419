#include "executor/TExecutor.h"

#include "KovClient.h"
#include "executor/KovClientDeleter.h"
#include "utils/QelLog.h"

namespace qel {

TExecutor::TExecutor() {}

TExecutor::~TExecutor() {}

boost::shared_ptr<KovClient>& TExecutor::getKovClient() {
    if (client) {
        return client;
    }
    QEL_WARN("new KovClient");
    client.reset(new KovClient(), KovClientDeleter());
    if (client->registerClient(kClientId) == 0) {
        QEL_WARN("Cannot register");
        client.reset();
    }
    return client;
}

void TExecutor::releaseClient() {
    client.reset();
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

}  // namespace qel
