// The text of a system error number, safe to build on several threads at
// once (strerror may share one buffer between threads).
#ifndef PLATFORM_KOVCLIENT_KOVERRORTEXT_H_
#define PLATFORM_KOVCLIENT_KOVERRORTEXT_H_

#include <string>

namespace kov {

// strerror's text of `error`, or "error N" when the system has none.
std::string errorText(int error);

}  // namespace kov

#endif  // PLATFORM_KOVCLIENT_KOVERRORTEXT_H_
