/*
 * Builds the "weighted_budget" kernel from JSON parameters, decodes the typed form's edge records,
 * and registers a builder for each form through static entry objects. Both builders go through
 * from_params, so the two forms accept and reject the same parameters with the same messages. The
 * plain builder boxes the kernel with a state encoder; the typed builder wraps it in
 * WeightedBudgetTyped first.
 */
#include "examples/kernels.h"

#include <nlohmann/json.hpp>

#include "traversal/registry.h"

namespace qv::examples {

Result<BudgetEdge> BudgetEdge::decode(const ArrowRow& row) {
  // edge_fields asks for exactly the weight column, so any other count means the row was not built
  // for this kernel.
  if (row.column_count() != 1) {
    return Error("weighted_budget decodes one edge column, got " +
                     std::to_string(row.column_count()),
                 ErrorKind::Internal);
  }
  QV_ASSIGN_OR_RETURN(std::optional<std::uint64_t> weight,
                      read_u64(*row.column_at(0), row.index(), row.batch().schema()->field(0)->name()));
  return BudgetEdge{weight.value_or(0)};
}

Result<std::vector<BudgetEdge>> BudgetEdge::decode_batch(const arrow::RecordBatch& batch) {
  std::vector<BudgetEdge> records;
  // A zero-row batch returns before the column check, so it succeeds whatever its column count.
  if (batch.num_rows() == 0) return records;
  if (batch.num_columns() != 1) {
    return Error("weighted_budget decodes one edge column, got " +
                     std::to_string(batch.num_columns()),
                 ErrorKind::Internal);
  }
  records.reserve(static_cast<std::size_t>(batch.num_rows()));
  // The advice is given after reserve so that it covers the whole buffer the records will fill.
  advise_huge_pages(records.data(), records.capacity() * sizeof(BudgetEdge));
  QV_TRY(each_u64(*batch.column(0), batch.schema()->field(0)->name(),
                  [&](std::optional<std::uint64_t> weight) {
                    records.push_back(BudgetEdge{weight.value_or(0)});
                  }));
  return records;
}

Result<WeightedBudget> WeightedBudget::from_params(const nlohmann::json& params) {
  // For non-object params every lookup yields null, so the weight_col error is the one reported.
  const bool object = params.is_object();
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!object) return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
  };
  const nlohmann::json* weight_col = member("weight_col");
  if (weight_col == nullptr || !weight_col->is_string()) {
    return Error("weighted_budget: missing string param 'weight_col'");
  }
  // nlohmann keeps non-negative integers as unsigned and negative ones as signed; floats (even
  // whole ones) are neither.
  auto as_u64 = [](const nlohmann::json& v) -> std::optional<std::uint64_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Catches non-negative values held as signed, e.g. a json made from an int64 in code; -3 gives
    // nullopt.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::nullopt;
  };
  const nlohmann::json* budget = member("budget");
  // An absent budget, a float such as 2.0 and a negative number all end in the same error.
  std::optional<std::uint64_t> budget_value = budget ? as_u64(*budget) : std::nullopt;
  if (!budget_value) return Error("weighted_budget: missing u64 param 'budget'");
  const nlohmann::json* target = member("target");
  std::optional<OwnedGraphId> target_id;
  // A numeric target that is not a u64 (2.5, -1) gets its own message; bool, null or absent fall
  // to the general one.
  if (target != nullptr && target->is_string()) {
    target_id = OwnedGraphId::str(target->get<std::string>());
  } else if (target != nullptr && target->is_number()) {
    std::optional<std::uint64_t> id = as_u64(*target);
    if (!id) return Error("weighted_budget: 'target' number must be a u64");
    target_id = OwnedGraphId::u64(*id);
  } else {
    return Error("weighted_budget: 'target' must be a u64 or string node id");
  }
  // Every path that reaches here has set target_id, so dereferencing it is sound.
  return WeightedBudget(weight_col->get<std::string>(), std::move(*target_id), *budget_value);
}

namespace {

Result<std::unique_ptr<RunKernel>> build_weighted_budget(const nlohmann::json& params) {
  QV_ASSIGN_OR_RETURN(WeightedBudget kernel, WeightedBudget::from_params(params));
  return boxed_run_with_state_encoder::make(std::move(kernel));
}

Result<std::unique_ptr<RunTypedKernel>> build_weighted_budget_typed(const nlohmann::json& params) {
  QV_ASSIGN_OR_RETURN(WeightedBudget kernel, WeightedBudget::from_params(params));
  return boxed_typed_run::make(WeightedBudgetTyped(std::move(kernel)));
}

// These objects register the builders during static initialisation, which happens only when this
// file is linked.
const KernelEntry weighted_budget_entry("weighted_budget", &build_weighted_budget);
const TypedKernelEntry weighted_budget_typed_entry("weighted_budget",
                                                   &build_weighted_budget_typed);

}  // namespace

void link_example_kernels() {}

}  // namespace qv::examples
