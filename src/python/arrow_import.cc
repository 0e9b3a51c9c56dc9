#include "python/arrow_import.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <vector>

#include "arrow/arrow_status.h"
#include "python/args.h"
#include "python/errors.h"

namespace qv::py {

namespace pyb = pybind11;

std::shared_ptr<arrow::RecordBatch> import_single_batch(const pyb::handle& obj,
                                                        const std::string& name) {
  auto type_error = [&](const std::string& why) { argument_error(name.c_str(), why); };
  if (!pyb::hasattr(obj, "__arrow_c_stream__")) {
    type_error("expected an object exporting an Arrow table through __arrow_c_stream__ (got " +
               std::string(pyb::str(pyb::type::of(obj).attr("__name__"))) + ")");
  }
  pyb::object capsule = obj.attr("__arrow_c_stream__")();
  if (!PyCapsule_IsValid(capsule.ptr(), "arrow_array_stream")) {
    type_error("__arrow_c_stream__ did not return an 'arrow_array_stream' capsule");
  }
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  // Importing moves the stream out of the capsule; the capsule's destructor then finds it
  // released and does nothing.
  auto reader = arrow::ImportRecordBatchReader(stream);
  if (!reader.ok()) type_error("invalid Arrow stream: " + reader.status().message());

  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto status = (*reader)->ReadNext(&batch);
    if (!status.ok()) raise_error(from_arrow(status).context("failed to read " + name));
    if (!batch) break;
    batches.push_back(std::move(batch));
  }
  // pyarrow exports a table without rows as a stream of no batches; that is still one (empty)
  // table, so it becomes an empty batch of the stream's schema rather than an error.
  if (batches.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty((*reader)->schema());
    if (!empty.ok()) raise_error(Error(name + " must be a single Arrow record batch"));
    return *empty;
  }
  if (batches.size() != 1) raise_error(Error(name + " must be a single Arrow record batch"));
  return std::move(batches.front());
}

}  // namespace qv::py
