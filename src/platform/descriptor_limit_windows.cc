/*
 * Windows has no such limit, so the result says it does not apply, with every figure 0.
 */
#include "platform/descriptor_limit.h"

namespace pelto::platform {

Result<DescriptorLimits> raiseDescriptorLimit() { return DescriptorLimits{}; }

}  // namespace pelto::platform
