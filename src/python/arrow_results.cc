/*
 * Turns a search result into Arrow record batches through PathArrowBuilder and hands them to
 * Python as PyCapsules named as the Arrow PyCapsule interface names them. result_to_batches fixes
 * the columns from the result and its first data. stream_capsule exports the batches through a
 * reader into a capsule-owned ArrowArrayStream, and to_arrow and to_polars read that stream back
 * through pyarrow. Each capsule is created before the export fills it, so its destructor frees the
 * C structure whether the export fails, a consumer takes it, or nobody does.
 */
#include "python/arrow_results.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

#include <span>
#include <type_traits>
#include <utility>

#include "arrow/arrow_status.h"
#include "python/errors.h"
#include "traversal/arrow_paths.h"

namespace qv::py {

namespace pyb = pybind11;

namespace {

template <class Part>
ArrowBatches convert(PathArrowBuilder& builder, std::span<const Part> parts) {
  // Owned paths and compact batches share this one builder; any conversion failure raises with the
  // same context under Surface::Search.
  auto batches = paths_to_batches(builder, parts);
  if (!batches.ok()) {
    raise_error(Error(batches.error()).context("failed to convert the paths to Arrow"),
                Surface::Search);
  }
  return ArrowBatches{builder.schema(), std::move(batches).value()};
}

// The capsule name of each C structure, as the Arrow PyCapsule interface names them.
template <class T>
constexpr const char* capsule_name() {
  if constexpr (std::is_same_v<T, ArrowArrayStream>) {
    return "arrow_array_stream";
  } else if constexpr (std::is_same_v<T, ArrowSchema>) {
    return "arrow_schema";
  } else {
    // Any other type fails to compile, so a capsule can only carry one of the three C structures.
    static_assert(std::is_same_v<T, ArrowArray>);
    return "arrow_array";
  }
}

// The capsules own their C structures: a consumer moves the content out (leaving it released),
// and whatever was never consumed is released when the capsule goes.
template <class T>
void delete_capsule(PyObject* capsule) {
  auto* content = static_cast<T*>(PyCapsule_GetPointer(capsule, capsule_name<T>()));
  // A name mismatch makes PyCapsule_GetPointer return null with an error set; a destructor cannot
  // raise, so the error is cleared and nothing is freed.
  if (content == nullptr) {
    PyErr_Clear();
    return;
  }
  // A consumer that imported the content leaves release null, so only the heap block is freed
  // then.
  if (content->release != nullptr) content->release(content);
  delete content;
}

// A capsule over a new, still empty C structure.
template <class T>
pyb::object capsule(T* pointer) {
  PyObject* out = PyCapsule_New(pointer, capsule_name<T>(), &delete_capsule<T>);
  if (out == nullptr) {
    delete pointer;
    throw pyb::error_already_set();
  }
  return pyb::reinterpret_steal<pyb::object>(out);
}

void raise_arrow(const arrow::Status& status) {
  raise_error(from_arrow(status).context("failed to export the paths to Arrow"), Surface::Search);
}

pyb::object table_of(const pyb::object& result) {
  // The capsule comes from the object's own __arrow_c_stream__, so to_arrow reads exactly what any
  // other consumer would; read_all gathers the batches into one Table.
  pyb::object reader = pyb::module_::import("pyarrow").attr("RecordBatchReader");
  return reader.attr("_import_from_c_capsule")(result.attr("__arrow_c_stream__")()).attr("read_all")();
}

}  // namespace

ArrowBatches result_to_batches(const PySearchResult& result) {
  // With paths, their ids and steps say what the columns are; without, the result does.
  IdKind ids = result.id_kind;
  bool steps = result.intermediate_states;
  if (!result.owned_paths.empty()) {
    const OwnedGraphPath& first = result.owned_paths.front();
    // The first node of the first path decides between u64 and str ids; an empty first path keeps
    // the result's id kind.
    if (!first.nodes.empty()) ids = first.nodes.front().is_u64() ? IdKind::U64 : IdKind::Str;
    steps = steps || first.intermediate_states.has_value();
  } else {
    for (const auto& batch : result.compact_batches) {
      // Empty batches are skipped, and the first non-empty one decides both the id kind and
      // whether step columns are needed.
      if (batch->size() == 0) continue;
      ids = batch->id_kind();
      steps = steps || batch->has_steps();
      break;
    }
  }
  std::vector<std::string> names;
  if (result.state_names) names = *result.state_names;
  PathArrowBuilder builder(ids, std::move(names), steps);
  if (!result.owned_paths.empty()) {
    // The owned paths go in as a single part: a span holding one span over all of them.
    const std::span<const OwnedGraphPath> parts[] = {result.owned_paths};
    return convert(builder, std::span<const std::span<const OwnedGraphPath>>(parts));
  }
  std::vector<CompactSlice> parts;
  parts.reserve(result.compact_batches.size());
  for (const auto& batch : result.compact_batches) parts.emplace_back(*batch);
  return convert(builder, std::span<const CompactSlice>(parts));
}

pyb::object stream_capsule(ArrowBatches batches) {
  auto reader = arrow::RecordBatchReader::Make(std::move(batches.batches), batches.schema);
  if (!reader.ok()) raise_arrow(reader.status());
  auto* stream = new ArrowArrayStream{};
  // The zero-initialized stream has a null release, so if the export below fails, the capsule's
  // destructor only deletes it.
  pyb::object out = capsule(stream);
  if (auto status = arrow::ExportRecordBatchReader(*reader, stream); !status.ok()) {
    raise_arrow(status);
  }
  return out;
}

pyb::object to_pyarrow_batch(const std::shared_ptr<arrow::RecordBatch>& batch) {
  auto* schema = new ArrowSchema{};
  pyb::object schema_capsule = capsule(schema);
  auto* array = new ArrowArray{};
  // Both capsules own their structures before the export fills them; the pyarrow import then moves
  // the contents out.
  pyb::object array_capsule = capsule(array);
  if (auto status = arrow::ExportRecordBatch(*batch, array, schema); !status.ok()) {
    raise_arrow(status);
  }
  return pyb::module_::import("pyarrow")
      .attr("RecordBatch")
      .attr("_import_from_c_capsule")(schema_capsule, array_capsule);
}

void register_result_arrow(pyb::module_& m) {
  // SearchResult must already be registered on `m`; its class object is borrowed so methods can be
  // added to it.
  auto cls = pyb::reinterpret_borrow<pyb::class_<PySearchResult>>(m.attr("SearchResult"));
  cls.def(
      "__arrow_c_stream__",
      [](const PySearchResult& self, const pyb::object& requested_schema) {
        // The schema is the result's own: a requested one is not applied (the interface leaves
        // casting to the consumer), and nothing is read from it.
        (void)requested_schema;
        return stream_capsule(result_to_batches(self));
      },
      pyb::arg("requested_schema") = pyb::none(),
      "__arrow_c_stream__(self, requested_schema=None)\n--\n\n"
      "The paths as an Arrow C stream (a PyCapsule named 'arrow_array_stream'), so that\n"
      "pyarrow.table(result), polars.DataFrame(result) and DuckDB read the result directly.\n"
      "requested_schema is not applied: the stream has the schema to_arrow() documents.");
  cls.def(
      "to_arrow",
      [](pyb::object self) { return table_of(self); },
      "to_arrow(self)\n--\n\n"
      "The paths as a pyarrow.Table, built without a Python object per path. Columns: start,\n"
      "nodes (list of ids), edges (list of ids), one column per state variable, and\n"
      "intermediate_states (list of structs) when the search was asked for them.");
  cls.def(
      "to_polars",
      [](pyb::object self) {
        pyb::object polars;
        try {
          polars = pyb::module_::import("polars");
        } catch (pyb::error_already_set& e) {
          // Only a failed import is replaced with the install hint; any other error raised while
          // importing Polars propagates unchanged.
          if (!e.matches(PyExc_ImportError)) throw;
          PyErr_SetString(PyExc_ImportError,
                          "SearchResult.to_polars needs Polars, which is not installed "
                          "(pip install polars)");
          throw pyb::error_already_set();
        }
        return polars.attr("from_arrow")(table_of(self));
      },
      "to_polars(self)\n--\n\n"
      "The paths as a polars.DataFrame with the columns of to_arrow(). Polars is imported when\n"
      "this is called; ImportError when it is not installed.");
}

}  // namespace qv::py
