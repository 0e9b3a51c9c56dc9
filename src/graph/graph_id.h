// External node and edge ids: unsigned 64-bit integers or strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/debug_str.h"

namespace qv {

enum class IdKind { U64, Str };

class OwnedGraphId;

// A borrowed external id. `Str` views text owned by the repository (or by an OwnedGraphId).
class GraphId {
 public:
  static GraphId u64(std::uint64_t id) { return GraphId(id); }
  static GraphId str(std::string_view id) { return GraphId(id); }

  bool is_u64() const { return v_.index() == 0; }
  bool is_str() const { return v_.index() == 1; }
  std::uint64_t as_u64() const { return std::get<0>(v_); }
  std::string_view as_str() const { return std::get<1>(v_); }

  // Decimal number, or the quoted, escaped string.
  std::string display() const {
    return is_u64() ? std::to_string(as_u64()) : debug_str(as_str());
  }
  OwnedGraphId to_owned() const;

  friend bool operator==(const GraphId& a, const GraphId& b) { return a.v_ == b.v_; }

 private:
  explicit GraphId(std::uint64_t id) : v_(id) {}
  explicit GraphId(std::string_view id) : v_(id) {}
  std::variant<std::uint64_t, std::string_view> v_;
};

// An external id that owns its text.
class OwnedGraphId {
 public:
  static OwnedGraphId u64(std::uint64_t id) { return OwnedGraphId(id); }
  static OwnedGraphId str(std::string id) { return OwnedGraphId(std::move(id)); }

  bool is_u64() const { return v_.index() == 0; }
  bool is_str() const { return v_.index() == 1; }
  std::uint64_t as_u64() const { return std::get<0>(v_); }
  const std::string& as_str() const { return std::get<1>(v_); }

  GraphId borrow() const { return is_u64() ? GraphId::u64(as_u64()) : GraphId::str(as_str()); }
  std::string display() const { return borrow().display(); }

  friend bool operator==(const OwnedGraphId& a, const OwnedGraphId& b) { return a.v_ == b.v_; }

 private:
  explicit OwnedGraphId(std::uint64_t id) : v_(id) {}
  explicit OwnedGraphId(std::string id) : v_(std::move(id)) {}
  std::variant<std::uint64_t, std::string> v_;
};

inline OwnedGraphId GraphId::to_owned() const {
  return is_u64() ? OwnedGraphId::u64(as_u64()) : OwnedGraphId::str(std::string(as_str()));
}

}  // namespace qv
