#ifndef QEL_TASKS_TSCHEDSTAT_H_
#define QEL_TASKS_TSCHEDSTAT_H_

#include <stdint.h>

namespace qel {

// Start and end of a task's last run, in seconds since the Unix epoch.
// Part of its task; not shared.
class TSchedStat {
public:
    TSchedStat() : startTime(0), endTime(0) {}
    virtual ~TSchedStat();

    int32_t startTime;
    int32_t endTime;
};

}  // namespace qel

#endif  // QEL_TASKS_TSCHEDSTAT_H_
