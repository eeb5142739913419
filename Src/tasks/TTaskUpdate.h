#ifndef QEL_TASKS_TTASKUPDATE_H_
#define QEL_TASKS_TTASKUPDATE_H_

#include <stdint.h>

#include <string>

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
// Always active, always enabled, always id 0.  Runs on the worker only.
class TTaskUpdate : public TTask {
public:
    // Result of run when a new rule set was stored.
    static constexpr int kRestartCode = -371489;
    // Kind of update requests and feedback in the service protocol.
    static constexpr int kUpdateKind = 604;

    // `version` is the version of the rule set the library holds, the one
    // to ask the service about.  `policy` says whether a rule set must carry
    // a signed version; the library's tasks take the build's default.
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

    // Whether the update text's signature verifies with the rule-set key.
    static bool verifySignature(const std::string& text);
    // Parses a verified update text into `list`; false leaves it unchanged.
    static bool parseUpdate(const std::string& text, uint32_t version, TTaskList& list);

    uint32_t getVersion() const { return version; }
    // The version of the rule set the library holds: a signed version below
    // it is a replay.  Unlike getVersion, it moves only with a stored rule
    // set.
    uint32_t getStoredVersion() const { return storedVersion; }
    // The writable task database; tests point it elsewhere.
    const TQelDatabasePtr& getDatabase() const { return database; }

private:
    // Non-zero only when new tasks were stored.
    int update(const TQelDatabasePtr& db);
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
    uint32_t storedVersion;
    TRulesetVersion::Policy policy;
    TQelDatabasePtr database;
};

typedef boost::shared_ptr<TTaskUpdate> TTaskUpdatePtr;

}  // namespace qel

#endif  // QEL_TASKS_TTASKUPDATE_H_
