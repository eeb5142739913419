#ifndef QEL_OBJECT_TOBJECTFILE_H_
#define QEL_OBJECT_TOBJECTFILE_H_

#include <stdint.h>

#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "object/TObject.h"

namespace qel {

// The outcome of having the remote service check a task's files: the files
// it flagged, with their statuses, and the service's per-file texts, which
// take the place of a hash in the task's report fragment.  The check itself
// is the exchange with the service, so there is never anything left to send.
// Reads the owning task's path list at every check.  Used on the worker only.
class TObjectFile : public TObject {
public:
    // Report kind of file checks.
    static constexpr uint32_t kCode = 4;

    // `files` belongs to the owning task, which owns this object and so
    // outlives it; it must not be null.
    TObjectFile(int32_t taskId, const std::list<std::string>* files);
    ~TObjectFile() override;

    // Has the observer check the current files.  False when there is no
    // file or no observer, when the check failed (the observer appends the
    // records) or raised an exception; the flagged files are then cleared
    // and the texts of the last successful check kept.
    bool check(TObserverPtr& observer, TErrorList& errors) override;
    // Whether the last check flagged a file.
    bool isChanged() override;
    // Nothing to send: always true.
    bool sendData(TObserverPtr& observer, TErrorList& errors) override;
    // The service's texts of the last successful check, joined with ":"
    // within TServiceTexts' bound; once keepHashOnly dropped them, their
    // SHA-256 text.
    std::string getHash() override;
    // Drops the joined texts, keeping their SHA-256 text: what lasts from
    // one cycle to the next.
    void keepHashOnly();
    // The current paths, each followed by a blank.
    const std::string& getData() override;

    // The files the last check flagged, and for each its status (-2 or -1)
    // or, for a malicious file, the service's detail number.
    const std::vector<std::string>& getNames() const { return names; }
    const std::vector<int>& getResults() const { return results; }

private:
    const std::list<std::string>* files;
    std::vector<std::string> names;
    std::vector<int> results;
    std::string fileHashes;
    // Whether fileHashes was dropped for its SHA-256 (held in `hash`).
    bool hashOnly;
    // What getData returned last.
    std::string pathsText;
};

typedef boost::shared_ptr<TObjectFile> TObjectFilePtr;

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECTFILE_H_
