// kov-sim: a simulated remote inspection service for development and tests
// on one machine.  "serve" runs it on a Unix socket for the development
// client (libKovClient.so.0); "ctl" reads and changes it while it runs.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CtlCommand.h"
#include "KovChannel.h"
#include "KovWire.h"
#include "Server.h"
#include "Service.h"

namespace {

const char kUsage[] =
    "Usage: kov-sim serve [--socket PATH] --db PATH\n"
    "       kov-sim ctl [--socket PATH] [--timeout MS] COMMAND [ARGUMENT...]\n"
    "       kov-sim --help | serve --help | ctl --help\n"
    "A simulated remote inspection service on a Unix socket, for the\n"
    "development client libKovClient.so.0 (which finds the socket through\n"
    "KOV_SIM_SOCKET).  It answers from a configuration that \"ctl\" changes\n"
    "(security level, rule-set updates, file verdicts, batch size, faults) and\n"
    "records every call, report, log entry, update feedback, checked content\n"
    "and checked file in an SQLite file.\n"
    "The socket defaults to $KOV_SIM_SOCKET, else /tmp/kov-sim.sock.\n";

const char kServeUsage[] =
    "Usage: kov-sim serve [--socket PATH] --db PATH\n"
    "Runs the service in the foreground until SIGTERM or SIGINT, then removes\n"
    "its socket.  Prints \"kov-sim: listening on PATH\" once it accepts\n"
    "connections.\n"
    "\n"
    "Options:\n"
    "  --socket PATH   the socket (default: $KOV_SIM_SOCKET, else /tmp/kov-sim.sock);\n"
    "                  a socket file left by a service that is gone is replaced,\n"
    "                  one with a live service behind it is an error\n"
    "  --db PATH       the SQLite file of the records, created when missing; rows\n"
    "                  already in it are kept (\"kov-sim ctl reset\" clears them).\n"
    "                  Tables: calls, reports, log_entries, feedback, contents,\n"
    "                  file_checks\n"
    "  --help          show this text\n"
    "\n"
    "The configuration starts from the defaults on every start: level 0, batch\n"
    "size 8, no updates, no verdicts, no faults.\n"
    "Exit status: 0 after a signal, 1 when the service cannot start, 2 on a\n"
    "usage error.\n";

// Both usage texts above spell this path out, so they must change together with it.
const char kDefaultSocket[] = "/tmp/kov-sim.sock";

std::string defaultSocket() {
    const char* value = std::getenv("KOV_SIM_SOCKET");
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0' ? value : kDefaultSocket;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "kov-sim: %s\n", message.c_str());
    // Status 2 means the command line was wrong; fail() returns 1 for everything that goes wrong
    // after that.
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "kov-sim: %s\n", message.c_str());
    return 1;
}

// Reads a whole file as bytes.  Returns false with the reason in `error`.
bool readFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Only a real read error counts. Inserting an empty file sets the fail bit of `content`, not
    // of `in`, so an empty file is read successfully as an empty text.
    if (in.bad()) {
        error = "read error";
        return false;
    }
    text = content.str();
    return true;
}

// Parses the options, then starts in a fixed order: signal handling, socket, database, ready line,
// accept loop. Each failed step returns at once, and the destructors of the locals undo what was
// set up before it.
int serve(const std::vector<std::string>& args) {
    std::string socketPath = defaultSocket();
    std::string dbPath;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help") {
            std::fputs(kServeUsage, stdout);
            return 0;
        }
        // An option given last, without its value, fails the bound check and ends up in the usage
        // error below. When an option is repeated, the last value wins.
        if ((args[i] == "--socket" || args[i] == "--db") && i + 1 < args.size()) {
            (args[i] == "--socket" ? socketPath : dbPath) = args[i + 1];
            ++i;
        } else {
            return usageError("serve: unknown or incomplete option " + args[i] +
                              " (see kov-sim serve --help)");
        }
    }
    if (dbPath.empty()) {
        return usageError("serve needs --db PATH (see kov-sim serve --help)");
    }
    // A client that goes away must not end the service; sends also pass
    // MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the server, which is built on it: locals are destroyed in reverse order, so
    // the service outlives the server.
    kovsim::Service service;
    // Blocks SIGTERM and SIGINT before anything else, so that a signal sent
    // right after the ready line still ends the service cleanly.
    kovsim::Server server(service);
    // The socket first: a path in use must not leave a new database file
    // behind.  Nothing is accepted before run(), and on failure the
    // server's destructor removes the socket again.
    std::string error;
    if (!server.listen(socketPath, error)) {
        return fail(error);
    }
    if (!service.open(dbPath, error)) {
        return fail("cannot open database " + dbPath + ": " + error);
    }
    std::printf("kov-sim: listening on %s\n", socketPath.c_str());
    // Into a pipe or file stdout is buffered in blocks, so without the flush a script waiting for
    // the ready line would not see it while run() is busy.
    std::fflush(stdout);
    if (!server.run(error)) {
        return fail(error);
    }
    return 0;
}

// Runs in three stages: parse the options and the command, read and prepare any files the command
// names, then talk to the service. Bad arguments or unreadable files are therefore reported
// without a connection being made.
int ctl(const std::vector<std::string>& args) {
    std::string socketPath = defaultSocket();
    long timeoutMs = 5000;
    std::size_t i = 0;
    // Stops at the first argument that does not start with "--" and leaves `i` on it. That
    // argument is the command name, used in the messages below, and whatever follows it goes to
    // the command's own parser, even if it looks like an option.
    for (; i < args.size() && args[i].compare(0, 2, "--") == 0; ++i) {
        if (args[i] == "--help") {
            std::fputs(kovsim::kCtlUsage, stdout);
            return 0;
        }
        if (args[i] == "--socket" && i + 1 < args.size()) {
            socketPath = args[++i];
        } else if (args[i] == "--timeout" && i + 1 < args.size()) {
            char* end = nullptr;
            timeoutMs = std::strtol(args[++i].c_str(), &end, 10);
            // Refuses trailing characters and values outside 1 to 600000: "5s" stops at the "s",
            // and an empty text gives 0, which is below the range.
            if (*end != '\0' || timeoutMs < 1 || timeoutMs > 600000) {
                return usageError("ctl: bad --timeout " + args[i]);
            }
        } else {
            return usageError("ctl: unknown or incomplete option " + args[i] +
                              " (see kov-sim ctl --help)");
        }
    }
    kovsim::CtlCommand command;
    std::string error;
    // The code after this reads args[i] as the command name, so it relies on parse() refusing an
    // empty list.
    if (!command.parse(std::vector<std::string>(args.begin() + i, args.end()), error)) {
        return usageError("ctl: " + error);
    }
    if (!command.fileToRead().empty()) {
        std::string text;
        if (!readFile(command.fileToRead(), text, error)) {
            return fail("cannot read " + command.fileToRead() + ": " + error);
        }
        if (!kovsim::CtlCommand::checkFileText(text, error)) {
            return fail(args[i] + ": " + command.fileToRead() + ": " + error);
        }
        // Without a key file the text is handed over as read; with one, signRules() gets both the
        // text and the key.
        if (command.keyFileToRead().empty()) {
            command.setText(text);
        } else {
            std::string key;
            if (!readFile(command.keyFileToRead(), key, error)) {
                return fail("cannot read " + command.keyFileToRead() + ": " + error);
            }
            if (!command.signRules(text, key, error)) {
                return fail(args[i] + ": " + command.keyFileToRead() + ": " + error);
            }
        }
        if (!command.warning().empty()) {
            // Goes to stderr so that stdout carries only the command's output, and the command
            // still runs.
            std::fprintf(stderr, "kov-sim: %s: warning: %s\n", args[i].c_str(),
                         command.warning().c_str());
        }
    }

    kov::Channel channel;
    if (channel.connect(socketPath, kov::deadlineAfter(timeoutMs), error) != kov::Channel::kOk) {
        return fail("cannot connect to " + socketPath + ": " + error +
                    " (is kov-sim serve running?)");
    }
    const std::string name = args[i];
    // One request and one reply per round, until takeReply() returns false. The request is built
    // anew each round, after the command has taken the previous reply.
    for (;;) {
        std::string body;
        Json::Value reply;
        // Sending and receiving share this deadline, but each round gets a new one, as does
        // connecting. The timeout therefore limits a step, not the whole command: with 5000 ms, a
        // command of three rounds may take up to about 20 seconds.
        kov::Deadline deadline = kov::deadlineAfter(timeoutMs);
        if (!kov::writeMessage(command.request(), body)) {
            return fail(name + ": request too large for one frame");
        }
        // The order matters because `body` is reused: it holds the request until it is sent, then
        // the received reply. The first step that fails skips the rest, so `error` is the reason
        // of that step.
        if (channel.sendFrame(body, deadline, error) != kov::Channel::kOk ||
            channel.receiveFrame(body, deadline, error) != kov::Channel::kOk ||
            !kov::parseMessage(body, reply, error)) {
            return fail(name + ": " + error);
        }
        // A refusal from the service ends the command with status 1; output of earlier rounds may
        // already have been written.
        if (!kov::isOkReply(reply, error)) {
            return fail(name + ": " + error);
        }
        std::string out;
        bool more = command.takeReply(reply, out);
        // Written by length, so output containing zero bytes is not cut short.
        if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
            return fail(name + ": cannot write the output");
        }
        if (!more) {
            break;
        }
    }
    // Buffered output may fail only when it is flushed, for example on a full disk; without this
    // check the command would report success although its output was lost.
    if (std::fflush(stdout) != 0) {
        return fail(name + ": cannot write the output");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        // A missing mode is a usage error, so the text goes to stderr with status 2; when help is
        // asked for, the same text goes to stdout with status 0.
        std::fputs(kUsage, stderr);
        return 2;
    }
    try {
        // Has to be a copy, since the erase below removes the element. The modes then see only
        // their own arguments, starting at index 0.
        const std::string mode = args[0];
        args.erase(args.begin());
        if (mode == "--help" || mode == "-h" || mode == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (mode == "serve") {
            return serve(args);
        }
        if (mode == "ctl") {
            return ctl(args);
        }
        return usageError("unknown mode " + mode + " (see kov-sim --help)");
    } catch (const std::exception& e) {
        // Turns an exception from either mode into a message and status 1, where it would
        // otherwise abort the program.
        return fail(std::string("unexpected error: ") + e.what());
    }
}
