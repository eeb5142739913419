#include "tasks/TSchedStat.h"

namespace qel {

TSchedStat::~TSchedStat() {}

}  // namespace qel
