// What the simulated service answers and which faults it injects: the
// security level, the published rule-set updates, the file verdicts, the
// batch size and the fault settings.  Kept in memory only; a restart starts
// from the defaults.  Not thread-safe: Service guards it with its lock.
#ifndef TOOLS_KOV_SIM_SIMSTATE_H_
#define TOOLS_KOV_SIM_SIMSTATE_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

namespace kovsim {

class SimState {
public:
    struct Verdict {
        int status;
        int detail;
    };

    static const int kDefaultPackSize = 8;

    SimState();
    SimState(const SimState&) = delete;
    SimState& operator=(const SimState&) = delete;

    // Back to the defaults: level 0, batch size 8, no updates, no replay,
    // no verdicts, no faults.
    void reset();

    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    int packSize() const { return packSize_; }
    void setPackSize(int size) { packSize_ = size; }

    // Stores the signed text of `version` as given, replacing an earlier one
    // of the same version.
    void publish(std::uint32_t version, const std::string& text);
    // Forgets the update of `version`.  False when none is published.
    bool unpublish(std::uint32_t version);
    // The newest update with a version above `above`; null when there is
    // none.  While a replay is set, the replayed update instead, whatever
    // is asked (null once it is unpublished).  The text stays owned by this
    // object.
    const std::string* findUpdate(std::uint32_t above, std::uint32_t& version) const;
    // Makes findUpdate deliver the update of `version` to every request, as
    // a replaying service would; 0 ends the replay.
    void setReplay(std::uint32_t version) { replay_ = version; }
    std::uint32_t replay() const { return replay_; }
    bool isPublished(std::uint32_t version) const { return updates_.count(version) != 0; }

    // `sha256` is 64 hexadecimal digits in either case.
    void setVerdict(const std::string& sha256, const Verdict& verdict);
    // The verdict for a file's SHA-256 text; {0, 0} for an unknown one.
    Verdict verdict(const std::string& sha256) const;

    // Makes the next `count` calls of the client call `name` fail (0 clears).
    void setFailures(const std::string& name, int count);
    // Whether this call of `name` is to fail; each true uses one up.
    bool takeFailure(const std::string& name);

    bool refuseRegistration() const { return refuseRegistration_; }
    void setRefuseRegistration(bool on) { refuseRegistration_ = on; }
    bool wrongHash() const { return wrongHash_; }
    void setWrongHash(bool on) { wrongHash_ = on; }
    int delayMs() const { return delayMs_; }
    void setDelayMs(int ms) { delayMs_ = ms; }

    // The text a file check answers for a file with this SHA-256 text: the
    // SHA-256 itself, or, once setTextBytes made it so, that many bytes of
    // it repeated, as a broken or hostile service might send.
    static constexpr int kMaxTextBytes = 31 << 20;
    void setTextBytes(int bytes) { textBytes_ = bytes; }
    std::string fileText(const std::string& sha256) const;

    // Everything above as one JSON object, for "kov-sim ctl status".
    Json::Value describe() const;

private:
    int level_;
    int packSize_;
    std::map<std::uint32_t, std::string> updates_;
    std::uint32_t replay_;  // 0: none
    std::map<std::string, Verdict> verdicts_;  // keyed by upper-case hex
    std::map<std::string, int> failures_;
    bool refuseRegistration_;
    bool wrongHash_;
    int delayMs_;
    int textBytes_;  // 0: the SHA-256 text
};

// Whether `text` is a SHA-256 text: 64 hexadecimal digits, either case.
bool isSha256Text(const std::string& text);

}  // namespace kovsim

#endif  // TOOLS_KOV_SIM_SIMSTATE_H_
