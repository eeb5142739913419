// One-line JSON writer: compact text without blanks, object members in
// ascending key order, no final line feed.  Stateless; each thread may use
// its own instance.
#ifndef QEL_OBSERVER_FASTWRITER2_H_
#define QEL_OBSERVER_FASTWRITER2_H_

#include <string>

#include <json/value.h>

namespace Json {

class FastWriter2 {
public:
    FastWriter2() {}
    virtual ~FastWriter2();

    // The compact text of `root`, without a line feed at the end.
    virtual std::string write(const Value& root);
};

}  // namespace Json

#endif  // QEL_OBSERVER_FASTWRITER2_H_
