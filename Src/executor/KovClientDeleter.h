#ifndef QEL_EXECUTOR_KOVCLIENTDELETER_H_
#define QEL_EXECUTOR_KOVCLIENTDELETER_H_

class KovClient;

namespace qel {

// Deleter of the executor's client: unregisters the client from the service
// before destroying it, whether or not its registration had succeeded.
struct KovClientDeleter {
    void operator()(KovClient* client) const;
};

}  // namespace qel

#endif  // QEL_EXECUTOR_KOVCLIENTDELETER_H_
