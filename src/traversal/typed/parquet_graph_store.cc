/*
 * Adds the read counters of a graph's node and edge payload files to a search's statistics;
 * ParquetGraphStore::add_payload_stats calls it after its own materialised-record counts.
 */
#include "traversal/typed/parquet_graph_store.h"

namespace qv {

void add_payload_file_stats(const ParquetPayloadFile& nodes, const ParquetPayloadFile& edges,
                            SearchStats& stats) {
  for (const ParquetPayloadFile* file : {&nodes, &edges}) {
    // Each file's counters are taken as a snapshot and added once.
    const PayloadReadCounters counters = file->counters();
    stats.lazy_payload_read_calls += counters.read_calls;
    stats.lazy_payload_requested_rows += counters.requested_rows;
    stats.lazy_payload_selected_rows += counters.selected_rows;
    stats.lazy_payload_row_groups += counters.row_groups;
  }
}

}  // namespace qv
