// Error records of a check cycle, and the JSON parse helper shared across the
// library.
#ifndef QEL_OBSERVER_TERROR_H_
#define QEL_OBSERVER_TERROR_H_

#include <stdint.h>

#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <json/reader.h>
#include <json/value.h>

namespace qel {

class TErrorSimpleConsoleMsg;
class TObserver;

// One problem met during a check cycle.  After the tasks have run, each
// record reports itself once: it writes a report fragment and logs itself.
// Records are created and reported on the worker thread; not shared.
class TError {
public:
    TError(int32_t taskId, int32_t code);
    virtual ~TError();

    // Writes the record's fragment into `fragment` and reports it.  `observer`
    // is not owned and may be null.  Returns whether the report was accepted.
    virtual bool onError(TObserver* observer, Json::Value& fragment) = 0;

    // Writes "5", "84", "4", "0" and "41" (the time is taken once).
    virtual void generateReport(Json::Value& fragment);
    // The record as a console message, null when it is another kind: the
    // shipped library has no run-time type information.
    virtual const TErrorSimpleConsoleMsg* asConsoleMsg() const { return nullptr; }

    int32_t getTaskId() const { return taskId; }
    int32_t getCode() const { return code; }

protected:
    int32_t taskId;
    int32_t code;

private:
    TError(const TError&) = delete;
    TError& operator=(const TError&) = delete;
};

typedef boost::shared_ptr<TError> TErrorPtr;
typedef std::list<TErrorPtr> TErrorList;

// Deepest nesting of arrays and objects that the library parses.  Deeper
// texts are refused, so that parsing never runs out of the worker's small
// stack.
extern const unsigned kJsonNestingLimit;

// A reader with the library's settings: what the classic jsoncpp reader
// accepts (comments allowed, no trailing commas, trailing text ignored),
// nesting limited to kJsonNestingLimit.  `collectComments` keeps comments in
// the parsed values; `failIfExtra` refuses text after the value, which the
// library itself ignores (tools use it to be stricter than the device).  The
// caller owns the reader; one thread at a time.
std::unique_ptr<Json::CharReader> newJsonReader(bool collectComments, bool failIfExtra = false);

// Parses `text`.  An empty text gives a null value.  A text that is not valid
// JSON (or nests too deeply) is logged and raises std::exception.
boost::shared_ptr<Json::Value> strToJson(const std::string& text);

}  // namespace qel

#endif  // QEL_OBSERVER_TERROR_H_
