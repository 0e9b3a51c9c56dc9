/*
 * Builds the cache key from a fixed prefix and both field lists, each written with length
 * prefixes.
 */
#include "traversal/typed/typed_payload_cache.h"

namespace qv {

std::string typed_cache_key(const std::vector<PayloadField>& node_fields,
                            const std::vector<PayloadField>& edge_fields) {
  std::string key = "typed payloads";
  // Node fields come first, so swapping the two lists gives a different key.
  append_field_names(key, node_fields);
  append_field_names(key, edge_fields);
  return key;
}

}  // namespace qv
