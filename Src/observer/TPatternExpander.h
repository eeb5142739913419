#ifndef QEL_OBSERVER_TPATTERNEXPANDER_H_
#define QEL_OBSERVER_TPATTERNEXPANDER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "observer/TError.h"
#include "fs/TFileSystem.h"
#include "observer/TListingBound.h"

namespace qel {

// Expands an absolute path pattern (fnmatch with FNM_PATHNAME, component by
// component) into the existing paths it matches, reading folders and
// statuses only through its file system.  Names read from the file system
// are taken literally, never as patterns.
//
// The walk keeps its own list of folders still to go through, so its stack
// does not grow with the pattern, and a device cannot make it run for long:
// it never enters a folder (device and inode, links followed) that is
// already on the path of the match it builds, and it stops, with a console
// record naming the pattern (also at WARN), after kMaxMatches matches or
// kMaxFolders folders read for one pattern ("Too many matches for ",
// "Too many folders for "), or when a folder before the last component
// gives more than kMaxMatches matching names or the names held would pass
// kMaxNameBytes ("Too many names for ").  A device thus cannot make the
// expansion hold more than a few MiB, whatever its folders hold.  One expander serves one caller at a time.
class TPatternExpander {
public:
    // A test on a path; never throws, and answers false for a path whose
    // status cannot be read.
    typedef bool (*PathPredicate)(const std::string& path);

    // What a match must be, its status taken through links.
    enum class Want { kDirectory, kRegularFile };

    // Most matches one pattern yields; the rest is left out.
    static constexpr size_t kMaxMatches = 10000;
    // Most folders read for one pattern.
    static constexpr size_t kMaxFolders = 20000;
    // Most bytes of names one pattern holds at once: the names read at its
    // wildcard components before the last, still to be entered.  Names
    // that do not match are never held, and the last component's matches
    // are tested as the folder is read.
    static constexpr size_t kMaxNameBytes = 1u << 20;
    // Most lines of the growing pattern logged for one pattern; one line
    // then tells how many more were left out.
    static constexpr size_t kMaxProgressLines = 300;
    // Most INFO lines (folders entered, matches) logged for one pattern;
    // one INFO line then tells how many more were left out.
    static constexpr size_t kMaxInfoLines = 300;

    // Records go to `errors` with `taskId`, those naming a path that cannot
    // be read through `bound` when one is given; `fs`, `errors` and `bound`
    // must outlive the expander.
    TPatternExpander(TFileSystem& fs, int32_t taskId, TErrorList& errors,
                     TListingBound* bound = nullptr);

    // Appends to `matches` the paths that `pattern` matches and that are
    // what `want` asks for, in the order the folders give their entries.
    // A folder or a status that cannot be had costs only its own branch:
    // in silence when its path is gone (ReadOutcome), else with a console
    // record "Cannot read " + path.
    // False when a bound cut the expansion (the matches found before it
    // stay, and a console record says so).
    bool expand(const std::string& pattern, Want want, std::vector<std::string>& matches);
    // The same with `predicate` as the test on each last component.
    bool expand(const std::string& pattern, PathPredicate predicate,
                std::vector<std::string>& matches);

    // Whether `path` holds one of the wildcard characters * ? \ [ ].
    static bool hasWildcard(const std::string& path);

private:
    bool run(const std::string& pattern, Want want, PathPredicate predicate,
             std::vector<std::string>& matches);

    TFileSystem& fs;
    int32_t taskId;
    TErrorList& errors;
    TListingBound* bound;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TPATTERNEXPANDER_H_
