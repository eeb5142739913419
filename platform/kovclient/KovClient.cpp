// Development client without a service behind it: every call fails the way
// an unreachable service does (registration refused, no level, no update,
// nothing accepted).  It lets the library be linked and run on a machine
// that has no remote service.
#include "KovClient.h"

struct KovClient::Impl {};

KovClient::KovClient() : impl(nullptr) {}
KovClient::~KovClient() {}
int KovClient::registerClient(int) { return 0; }
void KovClient::unregisterClient() {}
int KovClient::getSecurityLevel() { return -1; }
int KovClient::getUpdate(int, unsigned int&, std::string&) { return -1; }
int KovClient::updateFeedback(int, int, bool) { return -1; }
int KovClient::checkFile(const std::string&, int&, std::string&) { return KOV_HS_ERROR; }
int KovClient::getHeuristicPackSize() { return 0; }
int KovClient::checkFiles(const std::vector<std::string>&, std::vector<int>&,
                          std::vector<int>&, std::vector<std::string>&) {
    return 0;
}
int KovClient::checkContent(const std::string&, const std::string&, const std::string&,
                            const std::string&, int, int&, std::string&) {
    return -1;
}
int KovClient::sendReportString(const std::string&, int) { return 0; }
int KovClient::addToLog(int, int, const std::string&) { return 0; }
