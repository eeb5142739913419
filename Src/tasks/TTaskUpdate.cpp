/*
 * Carries out one update pass from request to feedback. run() calls update(), which asks the
 * service through the observer's client and then checks size, signature, content and version, in
 * that order, before the tasks are written. `version` is what the next request asks about and also
 * moves past an update refused for its size, signature or content, while `storedVersion` moves
 * only with a successful write.
 */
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

TTaskUpdate::TTaskUpdate(uint32_t version, TRulesetVersion::Policy policy)
    : version(version),
      storedVersion(version),
      policy(policy),
      database(boost::make_shared<TQelDatabase>(true)) {
    id = 0;
}

TTaskUpdate::~TTaskUpdate() {}

int TTaskUpdate::run(Json::Value&, TErrorList&) {
    if (!database) {
        return -1;
    }
    // update() can move `version` without storing anything, so the old value picks the message
    // below: unchanged covers no update, a refused version or a failed write; changed means the
    // text itself was refused.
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
    bool levelChanged = false;
    boost::shared_ptr<KovClient> client;
    // Without an observer the client stays null; getUpdate then returns false with `levelChanged`
    // still false, and the pass ends with nothing written.
    if (observer) {
        client = observer->getKovClient();
    }
    // `version` moves to the delivered version only once the update is
    // stored or refused for what it holds; after a failed write the next
    // pass asks for the same update again.
    uint32_t delivered = version;
    std::string text;
    if (!getUpdate(client, delivered, text, levelChanged)) {
        QEL_DEBUG("No updates available");
        if (levelChanged && !db->storeSecurityLevel(currentSecurityLevel)) {
            QEL_WARN("Cannot store security level");
        }
        return 0;
    }
    QEL_DEBUG("\nReceived update\nVersion: "
              << delivered << "\nData: " << (text.size() <= kLoggedUpdateSize ? text : "(skipped)"));
    // Comes before any hashing or parsing. Moving `version` on makes the next pass ask for
    // something after this update instead of the same text again.
    if (!TUpdateEnvelope::checkSize(text)) {
        version = delivered;
        if (!sendFeedback(client, delivered, false)) {
            QEL_WARN("KOV problem");
        }
        return 0;
    }
    if (!verifySignature(text)) {
        QEL_WARN("Bad signature :(");
        version = delivered;
        sendFeedback(client, delivered, false);
        return 0;
    }
    TTaskList newTasks;
    TRulesetVersion signedVersion;
    const bool parsed = TUpdateEnvelope::parseUpdate(text, delivered, newTasks, signedVersion);
    // The swap releases the text's buffer, which can be up to 16 MiB, before the database write;
    // clear() would usually keep the capacity.
    std::string().swap(text);
    if (!parsed) {
        version = delivered;
        if (!sendFeedback(client, delivered, false)) {
            QEL_WARN("KOV problem");
        }
        QEL_WARN("Can't parse update!");
        return 0;
    }
    // A replayed or older rule set leaves `version` where it was, so that
    // the next pass asks about the rule set the device really holds.
    std::string refusal;
    // Measured against `storedVersion`, because `version` may have moved past refused updates:
    // holding 5, a badly signed 7 sets `version` to 7, yet the next signed rule set is still
    // compared with 5.
    if (!signedVersion.admits(policy, delivered, storedVersion, refusal)) {
        QEL_WARN("Rule-set update refused: " << refusal);
        if (!sendFeedback(client, delivered, false)) {
            QEL_WARN("KOV problem");
        }
        return 0;
    }
    const bool stored = db->writeTasks(newTasks, delivered, currentSecurityLevel);
    if (stored) {
        version = delivered;
        storedVersion = delivered;
    } else {
        QEL_WARN("Can't write tasks to database.");
    }
    // Only now: "accepted" tells the service that the device keeps the
    // rule set.
    if (!sendFeedback(client, delivered, stored)) {
        QEL_WARN("KOV problem");
    }
    return stored ? 1 : 0;
}

bool TTaskUpdate::getUpdate(const boost::shared_ptr<KovClient>& client, uint32_t& delivered,
                            std::string& text, bool& levelChanged) {
    if (!client) {
        return false;
    }
    levelChanged = false;
    QEL_DEBUG("Checking current security level");
    const int level = client->getSecurityLevel();
    QEL_DEBUG("Returned " << level);
    // A negative result is not taken as a level: the current one stays, and the update is still
    // requested.
    if (level >= 0 && level != currentSecurityLevel) {
        currentSecurityLevel = level;
        levelChanged = true;
    }
    // Goes in as the version to ask about and comes back as the delivered one; the caller's value
    // changes only on success.
    unsigned int asked = delivered;
    if (client->getUpdate(kUpdateKind, asked, text) != 0) {
        return false;
    }
    delivered = asked;
    return true;
}

bool TTaskUpdate::sendFeedback(const boost::shared_ptr<KovClient>& client, uint32_t delivered,
                               bool accepted) {
    if (!client) {
        return false;
    }
    // The client's int carries the version's 32 bits.
    return client->updateFeedback(kUpdateKind, static_cast<int>(delivered), accepted) == 0;
}

bool TTaskUpdate::verifySignature(const std::string& text) {
    return TUpdateEnvelope::verifySignature(text);
}

// Drops the version the body carries, so no policy is applied here; update() calls the envelope's
// longer overload to get it.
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

// A false argument is dropped, and isEnabled() does not look at the stored flag either.
void TTaskUpdate::setEnabled(bool) {
    TTask::setEnabled(true);
}

}  // namespace qel
