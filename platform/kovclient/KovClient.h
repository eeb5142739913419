// Client of the remote inspection service.  The inspection library is built
// against this declaration only, so any library that implements it (the
// device's, the development client, a test double) can be used unchanged:
// the calls, their parameter types and the size of the class (one pointer)
// are fixed.
#ifndef PLATFORM_KOVCLIENT_KOVCLIENT_H_
#define PLATFORM_KOVCLIENT_KOVCLIENT_H_

#include <string>
#include <vector>

enum { KOV_HS_ERROR = -2, KOV_HS_NOT_FOUND = -1, KOV_HS_MALICIOUS = 1 };

class KovClient {
public:
    KovClient();
    ~KovClient();
    int registerClient(int clientId);
    void unregisterClient();
    int getSecurityLevel();
    int getUpdate(int kind, unsigned int& version, std::string& update);
    int updateFeedback(int kind, int version, bool accepted);
    int checkFile(const std::string& path, int& detail, std::string& text);
    int getHeuristicPackSize();
    int checkFiles(const std::vector<std::string>& paths, std::vector<int>& statuses,
                   std::vector<int>& details, std::vector<std::string>& texts);
    int checkContent(const std::string& data, const std::string& type,
                     const std::string& description, const std::string& extra,
                     int flags, int& status, std::string& hash);
    int sendReportString(const std::string& report, int kind);
    int addToLog(int code, int taskId, const std::string& message);
private:
    KovClient(const KovClient&);
    KovClient& operator=(const KovClient&);
    struct Impl;
    Impl* impl;
};

#endif  // PLATFORM_KOVCLIENT_KOVCLIENT_H_
