/*
 * Collects the distinct memory regions that per-row evaluation of expressions reads, as targets of
 * base pointer, offset, shift and scope. add walks an expression tree to each column reference and
 * turns each payload column into a target for its validity bitmap and one for its values buffer. A
 * column that a memo read covers is skipped, and that memo's one-bit-per-row bitmap is added
 * instead. add_target keeps targets_ free of duplicates, so a column read by several expressions
 * is listed once.
 */
#include "dsl/payload_prefetch.h"

#include <algorithm>

namespace qv {

namespace {

// log2 of the element width of the buffer `values` points at, or -1 when it is not an array of
// fixed-width elements (Boolean bits, views, nested kinds).
int log2_width(ReaderKind kind) {
  // For example, Int32 gives 2 (4-byte elements). Utf8 and LargeUtf8 give the width of their
  // offsets buffer, not of the string bytes.
  switch (kind) {
    case ReaderKind::Int8: case ReaderKind::UInt8: return 0;
    case ReaderKind::Int16: case ReaderKind::UInt16: return 1;
    case ReaderKind::Int32: case ReaderKind::UInt32: case ReaderKind::Float32:
    case ReaderKind::Utf8: return 2;  // 32-bit offsets
    case ReaderKind::Int64: case ReaderKind::UInt64: case ReaderKind::Float64:
    case ReaderKind::LargeUtf8: return 3;  // 64-bit offsets
    default: return -1;
  }
}

// Visits every column reference in the tree, repeats included, in child order. Element and Literal
// reach no column.
template <class F>
void for_each_column(const BoundExpr& e, F& f) {
  switch (e.kind()) {
    case ExprKind::Column: f(e.as_column()); return;
    case ExprKind::Alias: for_each_column(*e.as_alias().expr, f); return;
    case ExprKind::Ternary: {
      const auto& t = e.as_ternary();
      for_each_column(*t.predicate, f);
      for_each_column(*t.truthy, f);
      for_each_column(*t.falsy, f);
      return;
    }
    case ExprKind::Scalar: for (const auto& a : e.as_scalar().args) for_each_column(a, f); return;
    case ExprKind::String: for (const auto& a : e.as_string().args) for_each_column(a, f); return;
    case ExprKind::List: for (const auto& a : e.as_list().args) for_each_column(a, f); return;
    case ExprKind::Struct: for (const auto& a : e.as_struct().args) for_each_column(a, f); return;
    case ExprKind::Element:
    case ExprKind::Literal: return;
  }
}

}  // namespace

void PayloadPrefetch::add(const BoundExpr& expr) { add(expr, {}); }

void PayloadPrefetch::add(const BoundExpr& expr, const std::vector<compiled::MemoRead>& memo_reads) {
  // Matches by column address. A memo-read column is left out because its memo bitmap is added in
  // its place.
  auto f = [&](const BoundColumn& c) {
    const bool by_memo = std::any_of(memo_reads.begin(), memo_reads.end(),
                                     [&](const compiled::MemoRead& m) { return m.column == &c; });
    if (!by_memo) add_column(c);
  };
  for_each_column(expr, f);
  for (const compiled::MemoRead& m : memo_reads) {
    // One bit per row: the byte of `row` is base + row / 8.
    add_target({m.memo->byte_of(0), 0, 0, static_cast<std::uint8_t>(m.scope)});
  }
}

void PayloadPrefetch::add_column(const BoundColumn& column) {
  if (!column.is_payload()) return;
  // Src maps to 0, Dest to 1, and any other payload kind to 2.
  const std::uint8_t scope = column.kind == BoundColumn::Kind::Src ? 0 : column.kind == BoundColumn::Kind::Dest ? 1 : 2;
  const RawColumn raw = column.reader.raw();
  const auto offset = static_cast<std::uint64_t>(raw.offset);
  // A validity bitmap has one bit per row, so its shift is 0, and the array offset is carried with
  // it.
  if (raw.validity != nullptr) add_target({raw.validity, offset, 0, scope});
  if (raw.values == nullptr) return;
  // Boolean values are bit-packed like validity and take the same form.
  if (raw.kind == ReaderKind::Boolean) {
    add_target({raw.values, offset, 0, scope});
  } else if (const int lw = log2_width(raw.kind); lw >= 0) {
    // The shift is log2 of the element width in bits: Int64 gives 3 + 3 = 6, which is 64 bits per
    // row.
    add_target({raw.values, 0, static_cast<std::uint8_t>(3 + lw), scope});
  }
}

void PayloadPrefetch::add_target(Target t) {
  // A linear search by Target equality, keeping first-insertion order. The cost grows
  // quadratically with the number of targets.
  if (std::find(targets_.begin(), targets_.end(), t) == targets_.end()) targets_.push_back(t);
}

}  // namespace qv
