#include "Service.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "KovClient.h"
#include "KovSha256.h"
#include "KovWire.h"

namespace kovsim {

namespace {

// Longer strings are summarised by their size in the calls table; their
// full text is in the table of their own (reports, contents, ...).
const std::size_t kSummaryText = 80;
// Upper limit for ctl.delay: ten minutes.
const int kMaxDelayMs = 600000;
// Upper limit for ctl.fail, low enough for the later cast to int.
const int kMaxFailures = 1000000;

// The member `key` of `object`, or null when it has none or is no object.
const Json::Value* findMember(const Json::Value& object, const char* key) {
    // The pointer leads into the object itself, so it is good only as long as the object lives
    // unchanged.
    return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

// "key=value ..." of a request's arguments, for the calls table.
std::string summarize(const Json::Value& request) {
    // jsoncpp lists members sorted by name, not as sent: an updateFeedback request might give
    // "accepted=true kind=2 version=7". The call is left out because it has a column of its own.
    std::string text;
    for (const std::string& key : request.getMemberNames()) {
        if (key == "call") {
            continue;
        }
        const Json::Value& value = request[key];
        std::string shown;
        if (value.isString()) {
            std::string s = value.asString();
            // A string of 80 bytes is still shown whole; one of 81 becomes "<81 bytes>".
            shown = s.size() <= kSummaryText ? s : "<" + std::to_string(s.size()) + " bytes>";
        } else if (value.isArray()) {
            shown = "[" + std::to_string(value.size()) + " items]";
        } else if (value.isObject()) {
            // A file of checkFile: its path and hash are what matter.
            const Json::Value* path = findMember(value, "path");
            shown = path != nullptr && path->isString() ? "{" + path->asString() + "}" : "{...}";
        } else if (value.isBool()) {
            shown = value.asBool() ? "true" : "false";
        } else if (value.isInt64()) {
            shown = std::to_string(value.asInt64());
        } else {
            // Reached by null, by fractions and by integers beyond 64 signed bits.
            shown = "?";
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += key + "=" + shown;
    }
    return text;
}

// A file entry of checkFile or checkFiles (see KovWire.h).
struct FileEntry {
    std::string path;
    std::string sha256;  // upper case; empty when the device could not read it
    // Filled only when the entry has no hash.
    std::string error;
};

// An entry needs a path and either a hash or an error. If both are sent the hash wins and the
// error is not read; a malformed hash makes the whole entry invalid even if an error is present.
bool parseFile(const Json::Value& file, FileEntry& entry) {
    if (!kov::getString(file, "path", entry.path)) {
        return false;
    }
    if (kov::getString(file, "sha256", entry.sha256)) {
        if (!isSha256Text(entry.sha256)) {
            return false;
        }
        for (char& c : entry.sha256) {
            // Brings hashes to one spelling for the lookup and the table: 'c' - 'a' + 'A' is 'C',
            // while digits and capitals pass unchanged.
            c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        }
        return true;
    }
    return kov::getString(file, "error", entry.error);
}

}  // namespace

Service::Service() : lastConnection_(0) {}

bool Service::open(const std::string& dbPath, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorder_.open(dbPath, error) && recorder_.lastConnection(lastConnection_, error);
}

// Adds one before returning, so with 41 as the highest recorded number the first new connection is
// 42.
std::int64_t Service::newConnection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++lastConnection_;
}

// Expects the caller to hold mutex_. The fields only point to their texts, so these must live
// until it returns.
void Service::record(Recorder::Table table, const Session& session,
                     const std::vector<Recorder::Field>& fields) {
    Recorder::Origin origin{session.connection, session.registered, session.client};
    std::string error;
    if (!recorder_.record(table, origin, fields, error)) {
        // The device still gets its answer; the operator learns of the gap.
        std::fprintf(stderr, "kov-sim: cannot record: %s\n", error.c_str());
    }
}

void Service::noteBadFrame(const Session& session, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Named variables, because a field keeps the address of its string; a temporary made inside
    // the braces would be easy to get wrong.
    std::string name = "(bad frame)";
    std::string none;
    record(Recorder::kCalls, session,
           {Recorder::Field::string(name), Recorder::Field::string(none),
            Recorder::Field::string(reason)});
}

// Holds the lock for the whole request, recording included, so the rows of one request are not
// mixed with those of another. An exception becomes an error reply and does not end the
// connection's thread.
Answer Service::handle(Session& session, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        return handleLocked(session, body);
    } catch (const std::exception& e) {
        // jsoncpp or the standard library; the connection stays usable.
        Answer answer;
        answer.reply = kov::makeErrorReply(std::string("internal error: ") + e.what());
        return answer;
    }
}

// Expects mutex_ to be held. Exceptions are left to handle().
Answer Service::handleLocked(Session& session, const std::string& body) {
    Answer answer;
    Json::Value request;
    std::string error;
    std::string call;
    if (!kov::parseMessage(body, request, error) || !kov::getString(request, "call", call)) {
        // An empty error means that the message was parsed but has no usable "call"; otherwise the
        // parser's own reason is kept.
        if (error.empty()) {
            error = "no \"call\"";
        }
        std::string name = "(bad request)";
        std::string size = "<" + std::to_string(body.size()) + " bytes>";
        record(Recorder::kCalls, session,
               {Recorder::Field::string(name), Recorder::Field::string(size),
                Recorder::Field::string(error)});
        answer.reply = kov::makeErrorReply("bad request: " + error);
        return answer;
    }
    // Control calls need no registration, leave no row in the calls table and return before the
    // delay is set, so they can be used to lift a delay or a failure.
    if (call.compare(0, 4, "ctl.") == 0) {
        answer.reply = answerControl(call, request);
        return answer;
    }

    // Taken before the call is carried out, so a call that is refused below is recorded with its
    // arguments too.
    std::string arguments = summarize(request);
    std::string result;
    // A call is recorded under the client it was made by: unregisterClient
    // under the one it ends, registerClient under the one it starts.
    Session origin = session;
    // The order of the tests matters: an injected failure is looked up only for a known call from
    // a client that is registered or registering, so a call refused earlier does not touch it.
    if (!kov::isClientCall(call)) {
        result = "unknown call";
        answer.reply = kov::makeErrorReply("unknown call");
        if (call.size() > kSummaryText) {
            // Shortens a made-up name to 80 bytes and three dots for the calls row; the reply
            // above does not repeat the name.
            call = call.substr(0, kSummaryText) + "...";
        }
    } else if (call != "registerClient" && !session.registered) {
        result = "not registered";
        answer.reply = kov::makeErrorReply("not registered");
    } else if (state_.takeFailure(call)) {
        result = "failed (injected)";
        answer.reply = kov::makeErrorReply("injected failure");
    } else {
        answer.reply = answerClient(session, call, request, result);
    }
    // After registerClient the session holds the new client, which is taken over here. After
    // unregisterClient the session is no longer registered, so the copy made earlier still names
    // the client that left, say 5.
    if (session.registered) {
        origin = session;
    }
    // Written after the call was handled, because the result is part of the row; rows in the other
    // tables therefore come before it.
    record(Recorder::kCalls, origin,
           {Recorder::Field::string(call), Recorder::Field::string(arguments),
            Recorder::Field::string(result)});
    // Only passed on here. The connection's thread does the waiting, without the lock.
    answer.delayMs = state_.delayMs();
    return answer;
}

bool Service::checkOneFile(const Session& session, const std::string& call,
                           const Json::Value& file, Json::Value& result) {
    FileEntry entry;
    if (!parseFile(file, entry)) {
        return false;
    }
    SimState::Verdict verdict{KOV_HS_NOT_FOUND, 0};
    if (!entry.sha256.empty()) {
        verdict = state_.verdict(entry.sha256);
    }
    result["status"] = verdict.status;
    result["detail"] = verdict.detail;
    result["text"] = state_.fileText(entry.sha256);
    record(Recorder::kFileChecks, session,
           {Recorder::Field::string(call), Recorder::Field::string(entry.path),
            Recorder::Field::string(entry.sha256), Recorder::Field::string(entry.error),
            Recorder::Field::number(verdict.status), Recorder::Field::number(verdict.detail)});
    return true;
}

struct Service::Exchange {
    Session& session;
    const std::string& call;
    const Json::Value& request;
    Json::Value& reply;   // the ok reply to fill in, or an error in its place
    std::string& result;  // "ok" unless the handler says more
};

const Service::ClientCall Service::kClientCalls[] = {
    {"registerClient", &Service::answerRegisterClient},
    {"unregisterClient", &Service::answerUnregisterClient},
    {"getSecurityLevel", &Service::answerGetSecurityLevel},
    {"getUpdate", &Service::answerGetUpdate},
    {"updateFeedback", &Service::answerUpdateFeedback},
    {"checkFile", &Service::answerCheckFile},
    {"getHeuristicPackSize", &Service::answerGetHeuristicPackSize},
    {"checkFiles", &Service::answerCheckFiles},
    {"checkContent", &Service::answerCheckContent},
    {"sendReportString", &Service::answerSendReportString},
    {"addToLog", &Service::answerAddToLog},
};

Json::Value Service::answerClient(Session& session, const std::string& call,
                                  const Json::Value& request, std::string& result) {
    Json::Value reply = kov::makeOkReply();
    result = "ok";
    for (const ClientCall& client : kClientCalls) {
        if (call == client.name) {
            Exchange exchange{session, call, request, reply, result};
            if (!(this->*client.answer)(exchange)) {
                result = "bad arguments";
                return kov::makeErrorReply("bad arguments for " + call);
            }
            break;
        }
    }
    return reply;
}

bool Service::answerRegisterClient(Exchange& exchange) {
    int client = 0;
    std::int64_t protocol = 0;
    if (!kov::getInt(exchange.request, "client", client) ||
        !kov::getInt(exchange.request, "protocol", INT64_MIN, INT64_MAX, protocol)) {
        return false;
    }
    if (protocol != kov::kProtocolVersion) {
        exchange.result = "unsupported protocol";
        exchange.reply = kov::makeErrorReply("unsupported protocol version " +
                                             std::to_string(protocol) + " (this service speaks " +
                                             std::to_string(kov::kProtocolVersion) + ")");
        return true;
    }
    if (state_.refuseRegistration()) {
        exchange.result = "refused";
        exchange.reply = kov::makeErrorReply("registration refused");
        return true;
    }
    exchange.session.registered = true;
    exchange.session.client = client;
    return true;
}

bool Service::answerUnregisterClient(Exchange& exchange) {
    exchange.session.registered = false;
    return true;
}

bool Service::answerGetSecurityLevel(Exchange& exchange) {
    exchange.reply["level"] = state_.level();
    exchange.result = "level=" + std::to_string(state_.level());
    return true;
}

bool Service::answerGetUpdate(Exchange& exchange) {
    int kind = 0;
    std::int64_t asked = 0;
    if (!kov::getInt(exchange.request, "kind", kind) ||
        !kov::getInt(exchange.request, "version", 0, UINT32_MAX, asked)) {
        return false;
    }
    std::uint32_t version = 0;
    const std::string* text = state_.findUpdate(static_cast<std::uint32_t>(asked), version);
    exchange.reply["update"] = text != nullptr;
    if (text != nullptr) {
        exchange.reply["version"] = version;
        exchange.reply["text"] = *text;
        exchange.result =
            "version=" + std::to_string(version) + " bytes=" + std::to_string(text->size());
    } else {
        exchange.result = "no update";
    }
    return true;
}

bool Service::answerUpdateFeedback(Exchange& exchange) {
    int kind = 0;
    int version = 0;
    bool accepted = false;
    if (!kov::getInt(exchange.request, "kind", kind) ||
        !kov::getInt(exchange.request, "version", version) ||
        !kov::getBool(exchange.request, "accepted", accepted)) {
        return false;
    }
    record(Recorder::kFeedback, exchange.session,
           {Recorder::Field::number(kind), Recorder::Field::number(version),
            Recorder::Field::number(accepted ? 1 : 0)});
    return true;
}

bool Service::answerCheckFile(Exchange& exchange) {
    const Json::Value* file = findMember(exchange.request, "file");
    if (file == nullptr || !checkOneFile(exchange.session, exchange.call, *file, exchange.reply)) {
        return false;
    }
    exchange.result = "status=" + std::to_string(exchange.reply["status"].asInt()) +
                      " detail=" + std::to_string(exchange.reply["detail"].asInt());
    return true;
}

bool Service::answerGetHeuristicPackSize(Exchange& exchange) {
    exchange.reply["size"] = state_.packSize();
    exchange.result = "size=" + std::to_string(state_.packSize());
    return true;
}

bool Service::answerCheckFiles(Exchange& exchange) {
    const Json::Value* files = findMember(exchange.request, "files");
    if (files == nullptr || !files->isArray()) {
        return false;
    }
    // Every entry is checked before any is recorded, so that a bad request
    // leaves no partial trace.
    for (const Json::Value& file : *files) {
        FileEntry entry;
        if (!parseFile(file, entry)) {
            return false;
        }
    }
    Json::Value& results = exchange.reply["results"];
    results = Json::Value(Json::arrayValue);
    for (const Json::Value& file : *files) {
        Json::Value one(Json::objectValue);
        checkOneFile(exchange.session, exchange.call, file, one);
        results.append(one);
    }
    exchange.result = "files=" + std::to_string(files->size());
    return true;
}

bool Service::answerCheckContent(Exchange& exchange) {
    const Json::Value& request = exchange.request;
    std::string data, type, description, extra;
    int flags = 0;
    if (!kov::getString(request, "data", data) || !kov::getString(request, "type", type) ||
        !kov::getString(request, "description", description) ||
        !kov::getString(request, "extra", extra) || !kov::getInt(request, "flags", flags)) {
        return false;
    }
    std::string sha256;
    if (!kov::sha256Hex(data, sha256)) {
        exchange.result = "SHA-256 failed";
        exchange.reply = kov::makeErrorReply("SHA-256 failed");
        return true;
    }
    std::string answered = sha256;
    // A wrong answer: the digest of the data with one zero byte added.
    if (state_.wrongHash() && !kov::sha256Hex(data + '\0', answered)) {
        exchange.result = "SHA-256 failed";
        exchange.reply = kov::makeErrorReply("SHA-256 failed");
        return true;
    }
    exchange.reply["status"] = 0;
    exchange.reply["sha256"] = answered;
    exchange.result = "sha256=" + answered + (answered != sha256 ? " (wrong hash injected)" : "");
    record(Recorder::kContents, exchange.session,
           {Recorder::Field::string(type), Recorder::Field::string(description),
            Recorder::Field::string(extra), Recorder::Field::number(flags),
            Recorder::Field::string(sha256), Recorder::Field::string(data)});
    return true;
}

bool Service::answerSendReportString(Exchange& exchange) {
    int kind = 0;
    std::string text;
    if (!kov::getInt(exchange.request, "kind", kind) ||
        !kov::getString(exchange.request, "text", text)) {
        return false;
    }
    record(Recorder::kReports, exchange.session,
           {Recorder::Field::number(kind), Recorder::Field::string(text)});
    return true;
}

bool Service::answerAddToLog(Exchange& exchange) {
    int code = 0;
    int taskId = 0;
    std::string message;
    if (!kov::getInt(exchange.request, "code", code) ||
        !kov::getInt(exchange.request, "taskId", taskId) ||
        !kov::getString(exchange.request, "message", message)) {
        return false;
    }
    record(Recorder::kLogEntries, exchange.session,
           {Recorder::Field::number(code), Recorder::Field::number(taskId),
            Recorder::Field::string(message)});
    return true;
}

Json::Value Service::answerControl(const std::string& call, const Json::Value& request) {
    Json::Value reply = kov::makeOkReply();
    bool valid = true;
    std::string error;
    if (call == "ctl.status") {
        reply["state"] = state_.describe();
    } else if (call == "ctl.level") {
        int level = 0;
        valid = kov::getInt(request, "level", level);
        if (valid) {
            state_.setLevel(level);
        }
    } else if (call == "ctl.publish") {
        std::int64_t version = 0;
        std::string text;
        valid = kov::getInt(request, "version", 1, UINT32_MAX, version) &&
                kov::getString(request, "text", text);
        if (valid) {
            state_.publish(static_cast<std::uint32_t>(version), text);
        }
    } else if (call == "ctl.unpublish" || call == "ctl.replay") {
        std::int64_t version = 0;
        // Replay 0 ends a replay; only a published update can be replayed
        // or unpublished.
        const std::int64_t lowest = call == "ctl.replay" ? 0 : 1;
        valid = kov::getInt(request, "version", lowest, UINT32_MAX, version);
        const std::uint32_t v = static_cast<std::uint32_t>(version);
        if (valid && v != 0 && !state_.isPublished(v)) {
            return kov::makeErrorReply("no update " + std::to_string(v) + " is published");
        }
        if (valid && call == "ctl.unpublish") {
            state_.unpublish(v);
        } else if (valid) {
            state_.setReplay(v);
        }
    } else if (call == "ctl.verdict") {
        std::string sha256;
        SimState::Verdict verdict{0, 0};
        valid = kov::getString(request, "sha256", sha256) && isSha256Text(sha256) &&
                kov::getInt(request, "status", verdict.status) &&
                kov::getInt(request, "detail", verdict.detail);
        if (valid) {
            state_.setVerdict(sha256, verdict);
        }
    } else if (call == "ctl.packSize") {
        int size = 0;
        valid = kov::getInt(request, "size", size);
        if (valid) {
            state_.setPackSize(size);
        }
    } else if (call == "ctl.textSize") {
        std::int64_t bytes = 0;
        valid = kov::getInt(request, "bytes", 0, SimState::kMaxTextBytes, bytes);
        if (valid) {
            state_.setTextBytes(static_cast<int>(bytes));
        }
    } else if (call == "ctl.fail") {
        std::string name;
        std::int64_t count = 0;
        valid = kov::getString(request, "name", name) && kov::isClientCall(name) &&
                kov::getInt(request, "count", 0, kMaxFailures, count);
        if (valid) {
            state_.setFailures(name, static_cast<int>(count));
        }
    } else if (call == "ctl.refuseRegistration" || call == "ctl.wrongHash") {
        bool on = false;
        valid = kov::getBool(request, "on", on);
        if (valid && call == "ctl.wrongHash") {
            state_.setWrongHash(on);
        } else if (valid) {
            state_.setRefuseRegistration(on);
        }
    } else if (call == "ctl.delay") {
        std::int64_t ms = 0;
        valid = kov::getInt(request, "ms", 0, kMaxDelayMs, ms);
        if (valid) {
            state_.setDelayMs(static_cast<int>(ms));
        }
    } else if (call == "ctl.records") {
        std::string name;
        std::int64_t after = 0;
        Recorder::Table table = Recorder::kCalls;
        valid = kov::getString(request, "table", name) && Recorder::tableByName(name, table) &&
                kov::getInt(request, "after", 0, INT64_MAX, after);
        bool more = false;
        if (valid && !recorder_.list(table, after, reply["rows"], more, error)) {
            return kov::makeErrorReply(error);
        }
        reply["more"] = more;
    } else if (call == "ctl.reset") {
        state_.reset();
        if (!recorder_.clear(error)) {
            return kov::makeErrorReply(error);
        }
    } else {
        return kov::makeErrorReply("unknown control call " + call.substr(0, kSummaryText));
    }
    if (!valid) {
        return kov::makeErrorReply("bad arguments for " + call);
    }
    return reply;
}

}  // namespace kovsim
