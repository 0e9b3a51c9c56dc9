#include "traversal/registry.h"

#include <nlohmann/json.hpp>

#include <string>

#include "base/debug_str.h"

namespace qv {

namespace {
// Constant-initialised, so they are null before any static constructor pushes an entry, whatever
// the order in which translation units are initialised.
constinit const KernelEntry* g_kernels = nullptr;
constinit const TypedKernelEntry* g_typed_kernels = nullptr;
}  // namespace

KernelEntry::KernelEntry(std::string_view name, KernelBuilder build)
    : name(name), build(build), next(g_kernels) {
  g_kernels = this;
}

TypedKernelEntry::TypedKernelEntry(std::string_view name, TypedKernelBuilder build)
    : name(name), build(build), next(g_typed_kernels) {
  g_typed_kernels = this;
}

const KernelEntry* kernel_entries() { return g_kernels; }
const TypedKernelEntry* typed_kernel_entries() { return g_typed_kernels; }

Result<std::unique_ptr<RunKernel>> try_build_kernel(std::string_view name,
                                                    const nlohmann::json& params) {
  for (const KernelEntry* entry = g_kernels; entry != nullptr; entry = entry->next) {
    if (entry->name == name) return entry->build(params);
  }
  return std::unique_ptr<RunKernel>();
}

namespace {

bool has_plain_kernel(std::string_view name) {
  for (const KernelEntry* entry = g_kernels; entry != nullptr; entry = entry->next) {
    if (entry->name == name) return true;
  }
  return false;
}

Error unknown_kernel(std::string_view name, UnknownKernelWording wording) {
  std::string message = "unknown kernel " + debug_str(name);
  if (wording == UnknownKernelWording::Search) {
    message += "; no legacy or typed native kernel is registered with that name";
  }
  return Error(std::move(message), ErrorKind::MissingKey);
}

}  // namespace

Result<ChosenRunner> choose_runner(std::string_view name, const nlohmann::json& params,
                                   bool file_backed, UnknownKernelWording wording) {
  ChosenRunner chosen;
  for (const TypedKernelEntry* entry = g_typed_kernels; entry != nullptr; entry = entry->next) {
    if (entry->name == name) {
      QV_ASSIGN_OR_RETURN(chosen.typed, entry->build(params));
      return chosen;
    }
  }
  // A name registered nowhere is unknown whatever the graph; only a kernel that exists in its
  // plain form alone is refused for being unable to read the files.
  if (!has_plain_kernel(name)) return unknown_kernel(name, wording);
  if (file_backed) {
    return Error("file-backed graph search requires a typed native kernel; " + debug_str(name) +
                 " is not registered as typed");
  }
  QV_ASSIGN_OR_RETURN(chosen.plain, try_build_kernel(name, params));
  if (!chosen.plain) return unknown_kernel(name, wording);
  return chosen;
}

}  // namespace qv
