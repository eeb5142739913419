#include "tasks/TTaskUpdate.h"

#include <boost/make_shared.hpp>

#include "KovClient.h"
#include "QelGlobals.h"
#include "tasks/TUpdateEnvelope.h"
#include "utils/QelLog.h"

namespace qel {

namespace {

// Longest update text that is written to the log in full.
const size_t kLoggedUpdateSize = 255;

}  // namespace

TTaskUpdate::TTaskUpdate(uint32_t version)
    : version(version), database(boost::make_shared<TQelDatabase>(true)) {
    id = 0;
}

TTaskUpdate::~TTaskUpdate() {}

int TTaskUpdate::run(Json::Value&, TErrorList&) {
    if (!database) {
        return -1;
    }
    const uint32_t oldVersion = version;
    QEL_DEBUG("Call for update");
    if (update(database) != 0) {
        QEL_INFO("Rule-set update. Restart code " << kRestartCode);
        return kRestartCode;
    }
    if (version == oldVersion) {
        QEL_DEBUG("Cannot update");
    } else {
        QEL_WARN("Error parsing update");
    }
    return -1;
}

int TTaskUpdate::update(const TQelDatabasePtr& db) {
    QEL_DEBUG("Fetching for updates...");
    TTaskList newTasks;
    bool levelChanged = false;
    boost::shared_ptr<KovClient> client;
    if (observer) {
        client = observer->getKovClient();
    }
    std::string text;
    if (!getUpdate(client, text, levelChanged)) {
        QEL_DEBUG("No updates available");
        if (levelChanged && !db->storeSecurityLevel(currentSecurityLevel)) {
            QEL_WARN("Cannot store security level");
        }
        return 0;
    }
    QEL_DEBUG("\nReceived update\nVersion: "
              << version << "\nData: " << (text.size() <= kLoggedUpdateSize ? text : "(skipped)"));
    if (!verifySignature(text)) {
        QEL_WARN("Bad signature :(");
        sendFeedback(client, false);
        return 0;
    }
    const bool parsed = parseUpdate(text, version, newTasks);
    std::string().swap(text);
    if (!sendFeedback(client, parsed)) {
        QEL_WARN("KOV problem");
    }
    if (!parsed) {
        QEL_WARN("Can't parse update!");
        return 0;
    }
    if (!db->writeTasks(newTasks, version, levelChanged, currentSecurityLevel)) {
        QEL_WARN("Can't write tasks to database.");
        return 0;
    }
    return 1;
}

bool TTaskUpdate::getUpdate(const boost::shared_ptr<KovClient>& client, std::string& text,
                            bool& levelChanged) {
    if (!client) {
        return false;
    }
    levelChanged = false;
    QEL_DEBUG("Checking current security level");
    const int level = client->getSecurityLevel();
    QEL_DEBUG("Returned " << level);
    if (level >= 0 && level != currentSecurityLevel) {
        currentSecurityLevel = level;
        levelChanged = true;
    }
    return client->getUpdate(kUpdateKind, version, text) == 0;
}

bool TTaskUpdate::sendFeedback(const boost::shared_ptr<KovClient>& client, bool accepted) {
    if (!client) {
        return false;
    }
    return client->updateFeedback(kUpdateKind, static_cast<int>(version), accepted) == 0;
}

bool TTaskUpdate::verifySignature(const std::string& text) {
    return TUpdateEnvelope::verifySignature(text);
}

bool TTaskUpdate::parseUpdate(const std::string& text, uint32_t version, TTaskList& list) {
    return TUpdateEnvelope::parseUpdate(text, version, list);
}

const char* TTaskUpdate::type() {
    return "update";
}

bool TTaskUpdate::isActive() {
    return true;
}

bool TTaskUpdate::isEnabled() {
    return true;
}

void TTaskUpdate::setId(int) {
    TTask::setId(0);
}

void TTaskUpdate::createObject() {}

bool TTaskUpdate::setup(const Json::Value&) {
    return true;
}

void TTaskUpdate::setEnabled(bool) {
    TTask::setEnabled(true);
}

}  // namespace qel
