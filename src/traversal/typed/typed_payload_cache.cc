#include "traversal/typed/typed_payload_cache.h"

namespace qv {

Error unexpected_payload_type() {
  return Error("typed payload cache stored an unexpected payload type");
}

}  // namespace qv
