/*
 * Unregisters a client and then deletes it; a null pointer is only logged.
 */
#include "executor/KovClientDeleter.h"

#include "KovClient.h"
#include "utils/QelLog.h"

namespace qel {

void KovClientDeleter::operator()(KovClient* client) const {
    QEL_DEBUG("Delete KovClient");
    if (client != nullptr) {
        client->unregisterClient();
        delete client;
    }
}

}  // namespace qel
