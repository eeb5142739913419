#include "observer/TObserver.h"

namespace qel {

TObserver::TObserver() {}

TObserver::~TObserver() {}

}  // namespace qel
