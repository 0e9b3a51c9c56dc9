#include "traversal/typed/typed_payload_cache.h"

namespace qv {

std::string typed_cache_key(const std::vector<PayloadField>& node_fields,
                            const std::vector<PayloadField>& edge_fields) {
  // Every name with its length in front, so that no two field lists give the same text.
  std::string key = "typed payloads";
  auto put = [&key](const std::vector<PayloadField>& fields) {
    key += ' ';
    key += std::to_string(fields.size());
    for (const PayloadField& field : fields) {
      for (const std::string* name : {&field.source, &field.output}) {
        key += ' ';
        key += std::to_string(name->size());
        key += ':';
        key += *name;
      }
    }
  };
  put(node_fields);
  put(edge_fields);
  return key;
}

}  // namespace qv
