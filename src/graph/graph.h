// The shared, read-only graph object: the repository plus its loaders and queries.
//
// A Graph is held through std::shared_ptr; the Python object, running searches and open streams
// each hold a share, and the graph goes with the last one.
#pragma once

#include <memory>

#include "graph/repo.h"

namespace qv {

class Graph {
 public:
  explicit Graph(Repo repo) : repo_(std::move(repo)) {}

  const Repo& repo() const { return repo_; }
  // Only for set_payloads, which the caller may do only while it holds the sole share.
  Repo& mutable_repo() { return repo_; }

 private:
  Repo repo_;
};

}  // namespace qv
