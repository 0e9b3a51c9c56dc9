/*
 * Converts the borrowed Python arguments of one call into RunOptions, reading them one at a time
 * so that the first argument that fails to read is the one reported.
 */
#include "python/run_option_args.h"

#include "python/args.h"
#include "python/errors.h"

namespace qv::py {

RunOptions read_run_options(const RunOptionArgs& args) {
  RunOptions options;
  options.start_nodes = read_start_nodes(args.start_nodes);
  options.max_depth = read_optional_count(args.max_depth, "max_depth");
  options.max_paths = read_optional_count(args.max_paths, "max_paths");
  options.strategy = parse_strategy(read_str(args.strategy, "strategy"));
  options.parallel = read_flag(args.parallel, "parallel");
  options.intermediate_states = read_flag(args.intermediate_states, "intermediate_states");
  options.progress = read_flag(args.progress, "progress");
  options.max_visits_per_node = read_count(args.max_visits_per_node, "max_visits_per_node");
  // check_options runs only after every argument has been read, so a wrongly typed option is
  // reported before any value the shared check refuses.
  value_or_raise(check_options(options));
  return options;
}

}  // namespace qv::py
