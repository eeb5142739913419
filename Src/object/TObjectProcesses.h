#ifndef QEL_OBJECT_TOBJECTPROCESSES_H_
#define QEL_OBJECT_TOBJECTPROCESSES_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "object/TObjectDataBuffer.h"

namespace qel {

class TProcFileReader;

// The running processes as collected data: one JSON record per process
// directory of the proc root, with the attributes that the filter selects,
// and a table of the distinct environments that the records point into.
// Keeps its own copies of the task's filter and sort order.  Used on the
// worker only.
class TObjectProcesses : public TObjectDataBuffer {
public:
    // Report kinds of all processes and of root's processes.
    static constexpr uint32_t kCode = 1;
    static constexpr uint32_t kRootCode = 2;

    // Filter bits: the attributes a record carries.
    static constexpr uint32_t kName = 0x1;
    static constexpr uint32_t kExe = 0x2;
    static constexpr uint32_t kCmd = 0x4;
    static constexpr uint32_t kParent = 0x8;
    static constexpr uint32_t kUid = 0x10;
    static constexpr uint32_t kEnv = 0x20;
    static constexpr uint32_t kPid = 0x40;
    static constexpr uint32_t kPpid = 0x80;
    static constexpr uint32_t kThreads = 0x100;

    // Sort orders; any other value keeps the order of enumeration.
    static constexpr int32_t kSortAsText = 1;
    static constexpr int32_t kSortByPid = 2;

    // `root` lists only processes whose real user id is 0.
    TObjectProcesses(int32_t taskId, bool root, uint32_t filter, int32_t sort);
    ~TObjectProcesses() override;

    // Replaces the buffer with the process list text.  False, leaving the
    // buffer, without an observer or when no process could be listed.
    // Raises what the observer raises for a proc root that is no directory.
    bool readIntoBuffer(TObserverPtr& observer, TErrorList& errors) override;

    // Fills `texts` with the process records in the object's order and
    // `envTable` with the environments they point into (both are cleared
    // first), within the bounds of TProcessListBounds, with one warning
    // naming how many fields were cut.  A process whose status cannot be
    // read gets a console record, unless its folder went meanwhile (it
    // ended).  False, with a service-log record, when no record was made.
    bool listProcesses(TObserver& observer, std::vector<std::string>& texts,
                       std::vector<std::string>& envTable, TErrorList& errors);

    // The process name in the stat file of `dir`, with its pid, parent pid
    // and (if `readThreads`, else 0) thread count.  "" when the file cannot
    // be read or parsed; `readOk`, when given, tells that apart from an
    // empty name.
    static std::string readStatProcFile(const std::string& dir, int32_t& pid, int32_t& ppid,
                                        int64_t& threads, bool readThreads,
                                        bool* readOk = nullptr);
    // The same through `reader`, from the stat file of the directory it has
    // open (`dir` names it in the log).  The file's bytes stay in the
    // reader until its next read.
    static std::string readStatProcFile(TProcFileReader& reader, const std::string& dir,
                                        int32_t& pid, int32_t& ppid, int64_t& threads,
                                        bool readThreads, bool* readOk = nullptr);

    // Parses the text of a stat file.  The name is what lies between the
    // first "(" and the last ")", so it may hold blanks and parentheses.
    // False, with the outputs unspecified, when a field is missing or not a
    // number.
    static bool parseStat(std::string_view text, std::string& name, int32_t& pid,
                          int32_t& ppid, int64_t& threads, bool readThreads);

    // The real user id: the first number of the status text's "Uid:" line.
    // False when there is none.
    static bool parseStatusUid(std::string_view text, uint32_t& uid);

    // The buffer text made of the records and the environment table, which
    // are released one by one as they are copied, so that the list is held
    // about once, not twice, while the text is built.
    static std::string processListText(std::vector<std::string> texts,
                                       std::vector<std::string> envTable);

    // Whether the files are read on a reader thread that the caller
    // supervises, with every read under its deadline (the default), or on
    // the caller's thread without any: for measuring what the deadlines
    // cost, never for a cycle.
    void setSupervised(bool on) { supervised = on; }

    bool isRoot() const { return root; }
    uint32_t getFilter() const { return filter; }
    int32_t getSort() const { return sort; }

private:
    bool root;
    uint32_t filter;
    int32_t sort;
    bool supervised;
};

typedef boost::shared_ptr<TObjectProcesses> TObjectProcessesPtr;

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECTPROCESSES_H_
