// One command of "kov-sim ctl": turns the words of the command line into
// the requests to send and the service's replies into the text to print.
// It does no input or output itself (the caller reads the update file of
// "publish", the rules and key files of "publish-rules", and talks to the
// socket), so it is tested on literal texts.  One thread uses an instance.
#ifndef TOOLS_KOV_SIM_CTLCOMMAND_H_
#define TOOLS_KOV_SIM_CTLCOMMAND_H_

#include <json/value.h>

#include <string>
#include <vector>

namespace kovsim {

class CtlCommand {
public:
    CtlCommand();
    CtlCommand(const CtlCommand&) = delete;
    CtlCommand& operator=(const CtlCommand&) = delete;

    // Parses COMMAND [ARGUMENT...].  Returns false with a one-line usage
    // error in `error`.
    bool parse(const std::vector<std::string>& words, std::string& error);

    // The file whose content is the update text of "publish", or the rules
    // of "publish-rules" (else empty); the caller reads it and hands the
    // content to setText, or with the key to signRules, once checkFileText
    // has taken it.
    const std::string& fileToRead() const { return file_; }
    // Takes `text` as the update text; a signed version inside it that is
    // not the version it is published under gives a warning.
    void setText(const std::string& text);
    // Whether `text`, the content of fileToRead(), is something to publish:
    // false, with a one-line reason in `error`, when it is empty or only
    // whitespace, which is neither an update nor rules.
    static bool checkFileText(const std::string& text, std::string& error);

    // The private key file of "publish-rules" (else empty).
    const std::string& keyFileToRead() const { return keyFile_; }
    // Signs `rules` with the PEM private key `keyPem` as qel-ruleset sign
    // --version does, with the version it is published under, but without
    // checking the rules, and takes the signed text as the update text.
    // Rules that carry another version, or none can be written into, are
    // signed as they are, with a warning.  False with a one-line reason in
    // `error`.
    bool signRules(const std::string& rules, const std::string& keyPem, std::string& error);

    // What the user should know before the update is published (a device
    // will refuse it); empty when nothing.
    const std::string& warning() const { return warning_; }

    // The next request to send.
    const Json::Value& request() const { return request_; }

    // Takes the ok reply to request(), appending what to print to `out`.
    // Returns true when another request (the next page of a listing) is to
    // be sent; false when the command is complete.
    bool takeReply(const Json::Value& reply, std::string& out);

    // The printed form of a record listing and of the service's state.
    // Each record is one line of tab-separated fields; within a field, line
    // feeds, carriage returns, tabs and backslashes are written as \n, \r,
    // \t and \\.
    static std::string formatRows(const std::string& table, const Json::Value& rows);
    static std::string formatState(const Json::Value& state);

private:
    Json::Value request_;
    std::string file_;
    std::string keyFile_;
    std::string table_;  // of a listing, else empty
    std::string warning_;
};

// The text of "kov-sim ctl --help".
extern const char kCtlUsage[];

}  // namespace kovsim

#endif  // TOOLS_KOV_SIM_CTLCOMMAND_H_
