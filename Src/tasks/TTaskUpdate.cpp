#include "tasks/TTaskUpdate.h"

#include "KovClient.h"
#include "QelGlobals.h"
#include "tasks/TUpdateEnvelope.h"
#include "utils/QelLog.h"
#include "utils/sha256.h"

namespace qel {

namespace {

// Longest update text that is written to the log in full.
const size_t kLoggedUpdateSize = 255;

}  // namespace

TTaskUpdate::TTaskUpdate(uint32_t version, TRulesetVersion::Policy policy)
    : version(version),
      signedFloor(0),
      policy(policy),
      database(new TQelDatabase(true)),
      refusedVersion(0) {
    id = 0;
}

TTaskUpdate::~TTaskUpdate() {}

int TTaskUpdate::run(Json::Value&, TErrorList&) {
    if (!database) {
        return -1;
    }
    QEL_DEBUG("Call for update");
    const Outcome outcome = update(database);
    if (outcome == kStored) {
        QEL_INFO("Rule-set update. Restart code " << kRestartCode);
        return kRestartCode;
    }
    if (outcome == kNothingDelivered) {
        QEL_DEBUG("Cannot update");
    } else {
        QEL_WARN("Error parsing update");
    }
    return -1;
}

TTaskUpdate::Outcome TTaskUpdate::update(const TQelDatabasePtr& db) {
    QEL_DEBUG("Fetching for updates...");
    bool levelChanged = false;
    boost::shared_ptr<KovClient> client;
    if (observer) {
        client = observer->getKovClient();
    }
    // The delivered version is the service's word, covered by no
    // signature: `version` takes it only with a stored rule set, so that a
    // refused text cannot make the device ask about a version it does not
    // hold (and miss the real next one).
    uint32_t delivered = version;
    std::string text;
    if (!getUpdate(client, delivered, text, levelChanged)) {
        QEL_DEBUG("No updates available");
        if (levelChanged && !db->storeSecurityLevel(currentSecurityLevel)) {
            QEL_WARN("Cannot store security level");
        }
        return kNothingDelivered;
    }
    QEL_DEBUG("\nReceived update\nVersion: "
              << delivered << "\nData: " << (text.size() <= kLoggedUpdateSize ? text : "(skipped)"));
    const Outcome outcome = take(db, client, delivered, text);
    // A service that keeps offering a refused text would otherwise keep a
    // new level from ever being stored: no pass would be without an update.
    if (outcome == kRefused && levelChanged && !db->storeSecurityLevel(currentSecurityLevel)) {
        QEL_WARN("Cannot store security level");
    }
    return outcome;
}

TTaskUpdate::Outcome TTaskUpdate::take(const TQelDatabasePtr& db,
                                       const boost::shared_ptr<KovClient>& client,
                                       uint32_t delivered, std::string& text) {
    // Too large to be worth even hashing; refusing it is as cheap.
    if (!TUpdateEnvelope::checkSize(text)) {
        return refuse(client, delivered, std::vector<unsigned char>(), true);
    }
    // While the service keeps offering a refused text for the version the
    // device holds, it arrives at every pass: the verdict cannot change
    // until a rule set is stored, so it is not worked out again.
    std::vector<unsigned char> digest;
    if (!genSha256(text, digest)) {
        digest.clear();
    }
    if (!digest.empty() && digest == refusedDigest && delivered == refusedVersion) {
        QEL_DEBUG("Same update text as refused before (version " << delivered
                                                                 << "): refused without a check");
        return refuse(client, delivered, digest, true);
    }
    if (!verifySignature(text)) {
        QEL_WARN("Bad signature :(");
        return refuse(client, delivered, digest, false);
    }
    TTaskList newTasks;
    TRulesetVersion signedVersion;
    const bool parsed = TUpdateEnvelope::parseUpdate(text, delivered, newTasks, signedVersion);
    std::string().swap(text);
    if (!parsed) {
        const Outcome refused = refuse(client, delivered, digest, true);
        QEL_WARN("Can't parse update!");
        return refused;
    }
    std::string refusal;
    if (!signedVersion.admits(policy, delivered, signedFloor, refusal)) {
        QEL_WARN("Rule-set update refused: " << refusal);
        return refuse(client, delivered, digest, true);
    }
    const uint32_t raisedFloor = signedVersion.raisedFloor(signedFloor);
    const bool stored = db->writeTasks(newTasks, delivered, currentSecurityLevel, raisedFloor);
    if (stored) {
        version = delivered;
        signedFloor = raisedFloor;
        refusedDigest.clear();
    } else {
        QEL_WARN("Can't write tasks to database.");
    }
    // Only now: "accepted" tells the service that the device keeps the
    // rule set.
    if (!sendFeedback(client, delivered, stored)) {
        QEL_WARN("KOV problem");
    }
    return stored ? kStored : kNotStored;
}

TTaskUpdate::Outcome TTaskUpdate::refuse(const boost::shared_ptr<KovClient>& client,
                                         uint32_t delivered,
                                         const std::vector<unsigned char>& digest,
                                         bool askAcknowledged) {
    if (!digest.empty()) {
        refusedDigest = digest;
        refusedVersion = delivered;
    }
    if (!sendFeedback(client, delivered, false) && askAcknowledged) {
        QEL_WARN("KOV problem");
    }
    return kRefused;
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
