// The command line of qel-ruleset: COMMAND [OPTION...] FILE, with the
// options each command takes.  Only parses; the commands are in main.cpp.
#ifndef TOOLS_QEL_RULESET_COMMANDLINE_H_
#define TOOLS_QEL_RULESET_COMMANDLINE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qelruleset {

class CommandLine {
public:
    CommandLine();

    // Parses the words after the program name.  False with a one-line
    // usage error in `error`.
    bool parse(const std::vector<std::string>& args, std::string& error);

    // "sign", "verify", "show", or empty for the tool's own --help.
    const std::string& command() const { return command_; }
    bool help() const { return help_; }
    bool verbose() const { return verbose_; }
    const std::string& key() const { return key_; }
    bool builtinKey() const { return builtinKey_; }
    // Empty: standard output.
    const std::string& output() const { return output_; }
    const std::string& file() const { return file_; }
    // sign --version N: the version to write into the body.
    bool hasVersion() const { return hasVersion_; }
    std::uint32_t version() const { return version_; }
    // verify --delivered N, --floor N, --require-version: how a device
    // would judge the version.
    bool hasDelivered() const { return hasDelivered_; }
    std::uint32_t delivered() const { return delivered_; }
    bool hasFloor() const { return hasFloor_; }
    std::uint32_t floor() const { return floor_; }
    bool requireVersion() const { return requireVersion_; }

    // The --help text of `command`, or of the tool for an empty one.
    static const char* usage(const std::string& command);

private:
    std::string command_;
    bool help_;
    bool verbose_;
    std::string key_;
    bool builtinKey_;
    std::string output_;
    std::string file_;
    bool hasVersion_;
    std::uint32_t version_;
    bool hasDelivered_;
    std::uint32_t delivered_;
    bool hasFloor_;
    std::uint32_t floor_;
    bool requireVersion_;
};

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_COMMANDLINE_H_
