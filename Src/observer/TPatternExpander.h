#ifndef QEL_OBSERVER_TPATTERNEXPANDER_H_
#define QEL_OBSERVER_TPATTERNEXPANDER_H_

#include <string>
#include <vector>

namespace qel {

// Expands an absolute path pattern (fnmatch with FNM_PATHNAME, component by
// component) into the existing paths it matches.  Names read from the file
// system are taken literally, never as patterns.  Holds no state: any
// thread may call it.
class TPatternExpander {
public:
    // A test on a path; never throws, and answers false for a path whose
    // status cannot be read.
    typedef bool (*PathPredicate)(const std::string& path);

    // Appends to `matches` the paths that `pattern` matches and for which
    // `predicate` holds, in the order the directories give their entries.
    static void expand(const std::string& pattern, std::vector<std::string>& matches,
                       PathPredicate predicate);

    // Whether `path` holds one of the wildcard characters * ? \ [ ].
    static bool hasWildcard(const std::string& path);
};

}  // namespace qel

#endif  // QEL_OBSERVER_TPATTERNEXPANDER_H_
