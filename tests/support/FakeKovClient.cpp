#include "FakeKovClient.h"

#include <gtest/gtest.h>

#include "KovClient.h"

namespace qeltest {

FakeKovService& FakeKovService::instance() {
    static FakeKovService service;
    return service;
}

void FakeKovService::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_.clear();
    calls_.clear();
    reports_.clear();
    logEntries_.clear();
    registerResult = 1;
    sendReportResult = 1;
    addToLogResult = 1;
}

void FakeKovService::allow(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_.insert(call);
}

std::vector<std::string> FakeKovService::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<SentReport> FakeKovService::reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

std::vector<LogEntry> FakeKovService::logEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logEntries_;
}

int FakeKovService::liveClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

void FakeKovService::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

bool FakeKovService::allowed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allowed_.count(name) != 0;
}

void FakeKovService::addReport(const SentReport& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
}

void FakeKovService::addLogEntry(const LogEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    logEntries_.push_back(entry);
}

void FakeKovService::changeLive(int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ += delta;
}

}  // namespace qeltest

using qeltest::FakeKovService;

namespace {

FakeKovService& service() {
    return FakeKovService::instance();
}

// Records a call that only some tests expect; fails the others.
bool expected(const char* name) {
    service().record(name);
    if (!service().allowed(name)) {
        ADD_FAILURE() << "unexpected KovClient call " << name;
        return false;
    }
    return true;
}

}  // namespace

struct KovClient::Impl {};

KovClient::KovClient() : impl(nullptr) {
    service().record("ctor");
    service().changeLive(1);
}

KovClient::~KovClient() {
    service().record("dtor");
    service().changeLive(-1);
}

int KovClient::registerClient(int clientId) {
    service().record("registerClient(" + std::to_string(clientId) + ")");
    return service().registerResult;
}

void KovClient::unregisterClient() {
    service().record("unregisterClient");
}

int KovClient::getSecurityLevel() {
    return expected("getSecurityLevel") ? 0 : -1;
}

int KovClient::getUpdate(int, unsigned int&, std::string&) {
    expected("getUpdate");
    return -1;
}

int KovClient::updateFeedback(int, int, bool) {
    expected("updateFeedback");
    return -1;
}

int KovClient::checkFile(const std::string&, int&, std::string&) {
    expected("checkFile");
    return KOV_HS_ERROR;
}

int KovClient::getHeuristicPackSize() {
    expected("getHeuristicPackSize");
    return 0;
}

int KovClient::checkFiles(const std::vector<std::string>&, std::vector<int>&,
                          std::vector<int>&, std::vector<std::string>&) {
    expected("checkFiles");
    return 0;
}

int KovClient::checkContent(const std::string&, const std::string&, const std::string&,
                            const std::string&, int, int&, std::string&) {
    expected("checkContent");
    return -1;
}

int KovClient::sendReportString(const std::string& report, int kind) {
    if (!expected("sendReportString")) {
        return 0;
    }
    service().addReport(qeltest::SentReport{report, kind});
    return service().sendReportResult;
}

int KovClient::addToLog(int code, int taskId, const std::string& message) {
    if (!expected("addToLog")) {
        return 0;
    }
    service().addLogEntry(qeltest::LogEntry{code, taskId, message});
    return service().addToLogResult;
}
