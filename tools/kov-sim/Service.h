// The simulated remote service: answers the requests of every connection
// (client calls and control commands, see KovWire.h) from its SimState and
// writes what the devices sent through its Recorder.  Thread-safe: one lock
// guards the state and the records, so the connections' threads may call
// handle() at the same time.
#ifndef TOOLS_KOV_SIM_SERVICE_H_
#define TOOLS_KOV_SIM_SERVICE_H_

#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Recorder.h"
#include "SimState.h"

namespace kovsim {

// What the service knows about one connection; owned by its thread.
struct Session {
    std::int64_t connection = 0;
    bool registered = false;
    int client = 0;
};

// The answer to one request.
struct Answer {
    Json::Value reply;
    // How long to hold the reply back (the "delay" fault), in milliseconds.
    int delayMs = 0;
};

class Service {
public:
    Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the database of records.  Returns false with a reason.
    bool open(const std::string& dbPath, std::string& error);

    // A number for a new connection, unique in the database.
    std::int64_t newConnection();

    // Answers one request body.  Never throws: a body that is not a valid
    // request gets an error reply and is recorded as a call.
    Answer handle(Session& session, const std::string& body);

    // Records a frame whose header could not be read, before the connection
    // is dropped.
    void noteBadFrame(const Session& session, const std::string& reason);

private:
    // The parts of handle(), run with the lock held.
    Answer handleLocked(Session& session, const std::string& body);
    // `result` gets the summary of the answer for the calls table.
    Json::Value answerClient(Session& session, const std::string& call,
                             const Json::Value& request, std::string& result);

    // One client call being answered: its handler reads the request and
    // fills in the ok reply and the summary, or replaces the reply with an
    // error of its own.
    struct Exchange;
    // Answers one client call; false when the request's arguments are bad.
    using ClientHandler = bool (Service::*)(Exchange& exchange);
    struct ClientCall {
        const char* name;
        ClientHandler answer;
    };
    // A handler for each call of KovWire.h.
    static const ClientCall kClientCalls[];
    bool answerRegisterClient(Exchange& exchange);
    bool answerUnregisterClient(Exchange& exchange);
    bool answerGetSecurityLevel(Exchange& exchange);
    bool answerGetUpdate(Exchange& exchange);
    bool answerUpdateFeedback(Exchange& exchange);
    bool answerCheckFile(Exchange& exchange);
    bool answerGetHeuristicPackSize(Exchange& exchange);
    bool answerCheckFiles(Exchange& exchange);
    bool answerCheckContent(Exchange& exchange);
    bool answerSendReportString(Exchange& exchange);
    bool answerAddToLog(Exchange& exchange);

    Json::Value answerControl(const std::string& call, const Json::Value& request);
    // Checks one file of checkFile or checkFiles and records it.
    bool checkOneFile(const Session& session, const std::string& call, const Json::Value& file,
                      Json::Value& result);

    void record(Recorder::Table table, const Session& session,
                const std::vector<Recorder::Field>& fields);

    std::mutex mutex_;
    SimState state_;
    Recorder recorder_;
    std::int64_t lastConnection_;
};

}  // namespace kovsim

#endif  // TOOLS_KOV_SIM_SERVICE_H_
