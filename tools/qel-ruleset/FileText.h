// Whole-file reading and writing for the tools: bytes in and out unchanged,
// every failure reported as a one-line reason.
#ifndef TOOLS_QEL_RULESET_FILETEXT_H_
#define TOOLS_QEL_RULESET_FILETEXT_H_

#include <string>

namespace qelruleset {

// Reads the whole regular file at `path`.
bool readFileText(const std::string& path, std::string& text, std::string& error);

// Replaces the file at `path` with `text`: written beside it under a
// temporary name and renamed over it, so that readers see the old file or
// the whole new one, and a failed write leaves no partial file.
bool writeFileText(const std::string& path, const std::string& text, std::string& error);

// Writes `text` to standard output and flushes it.
bool writeStdout(const std::string& text, std::string& error);

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_FILETEXT_H_
