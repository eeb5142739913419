#ifndef QEL_TASKS_TTASKUPDATE_H_
#define QEL_TASKS_TTASKUPDATE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "database/TQelDatabase.h"
#include "observer/TError.h"
#include "tasks/TRulesetVersion.h"
#include "tasks/TTask.h"

class KovClient;

namespace qel {

// The task of type "update".  Each cycle it takes the service's security
// level and asks for a rule-set update; a signed update is checked, turned
// into tasks and stored in the writable task database, and the worker then
// rebuilds the task list.  It collects nothing and never reports a fragment.
// Only a stored rule set moves the version it asks about and the signed
// floor a replay is judged by: no number outside a signature steers it.
// Always active, always enabled, always id 0.  Runs on the worker only.
class TTaskUpdate : public TTask {
public:
    // Result of run when a new rule set was stored.
    static constexpr int kRestartCode = -371489;
    // Kind of update requests and feedback in the service protocol.
    static constexpr int kUpdateKind = 604;

    // `version` is the version of the rule set the library holds, the one
    // to ask the service about; the signed floor starts at 0 (see
    // setSignedFloor).  `policy` says whether a rule set must carry a
    // signed version; the library's tasks take the build's default.
    explicit TTaskUpdate(uint32_t version,
                         TRulesetVersion::Policy policy = TRulesetVersion::defaultPolicy());
    ~TTaskUpdate() override;

    // One update pass.  Returns kRestartCode when a new rule set was stored,
    // -1 otherwise; `fragment` and `errors` are left untouched.
    int run(Json::Value& fragment, TErrorList& errors) override;
    const char* type() override;
    bool isActive() override;
    bool isEnabled() override;
    void setId(int id) override;
    void createObject() override;
    bool setup(const Json::Value& settings) override;
    void setEnabled(bool value) override;
    Kind kind() const override { return kUpdateTask; }

    // Whether the update text's signature verifies with the rule-set key.
    static bool verifySignature(const std::string& text);
    // Parses a verified update text into `list`; false leaves it unchanged.
    static bool parseUpdate(const std::string& text, uint32_t version, TTaskList& list);

    // The version of the rule set the library holds, the one asked about.
    uint32_t getVersion() const { return version; }
    // The highest signed version of a rule set the device stored: a signed
    // version below it is a replay, and once it is above 0 a rule set
    // without one is refused.  The task manager sets it from the database.
    uint32_t getSignedFloor() const { return signedFloor; }
    void setSignedFloor(uint32_t floor) { signedFloor = floor; }
    // The writable task database; tests point it elsewhere.
    const TQelDatabasePtr& getDatabase() const { return database; }

private:
    // How an update pass ended.
    enum Outcome {
        kNothingDelivered,
        // Refused for its size, signature, form or version.
        kRefused,
        // Taken, but the write failed; asked for again at the next pass.
        kNotStored,
        kStored,
    };
    Outcome update(const TQelDatabasePtr& db);
    // Checks the update `text` delivered under `delivered` and stores it in
    // `db` unless it is refused; `text` is released on the way.
    Outcome take(const TQelDatabasePtr& db, const boost::shared_ptr<KovClient>& client,
                 uint32_t delivered, std::string& text);
    // Refuses the update text with SHA-256 `digest` delivered under
    // `delivered`: negative feedback, and the text is remembered so that
    // it is refused unchecked when it comes again under that version.
    // `askAcknowledged` tells whether an unacknowledged feedback is worth a
    // warning.
    Outcome refuse(const boost::shared_ptr<KovClient>& client, uint32_t delivered,
                   const std::vector<unsigned char>& digest, bool askAcknowledged);
    // Takes the service's level and asks for an update of a version after
    // `delivered`.  True when `text` holds one; `delivered` is then its
    // version.  `levelChanged` tells whether the library's level moved.
    bool getUpdate(const boost::shared_ptr<KovClient>& client, uint32_t& delivered,
                   std::string& text, bool& levelChanged);
    // Feedback on the update of version `delivered`.  True when the service
    // acknowledged it.
    bool sendFeedback(const boost::shared_ptr<KovClient>& client, uint32_t delivered,
                      bool accepted);

    uint32_t version;
    uint32_t signedFloor;
    TRulesetVersion::Policy policy;
    TQelDatabasePtr database;
    // The last text refused, by its SHA-256 (empty: none), and the version
    // it was delivered under.
    std::vector<unsigned char> refusedDigest;
    uint32_t refusedVersion;
};

typedef boost::shared_ptr<TTaskUpdate> TTaskUpdatePtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKUPDATE_H_
