#include "platform/tls.h"

namespace pelto::platform {

// Holds the place of the Windows sessions (SChannel) until they come: an
// output with "tls" fails with a clear message instead of writing in clear.
Result<std::shared_ptr<TlsContext>> TlsContext::create(const TlsSettings&) {
  return Error("TLS: not available in this build", ErrorCode::kTlsFailed);
}

}  // namespace pelto::platform
