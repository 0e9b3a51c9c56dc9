# The fuzz targets (tests/fuzz/<name>_fuzz.cc, each defining LLVMFuzzerTestOneInput).
include_guard(GLOBAL)

set(QUARVEL_FUZZ_NAMES expr parquet)

# For the unit build: each target with a plain driver, replaying its saved crash inputs as a test.
function(quarvel_fuzz_replays)
  foreach(_name IN LISTS QUARVEL_FUZZ_NAMES)
    add_executable(fuzz_${_name}_replay tests/fuzz/${_name}_fuzz.cc tests/fuzz/replay_main.cc)
    target_link_libraries(fuzz_${_name}_replay PRIVATE quarvel_traversal)
    set_target_properties(fuzz_${_name}_replay PROPERTIES BUILD_RPATH "${PYARROW_LIBDIR}")
    quarvel_warnings(fuzz_${_name}_replay)
    add_test(NAME fuzz_replay_${_name}
      COMMAND fuzz_${_name}_replay "${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/regressions/${_name}")
  endforeach()
endfunction()

# For the fuzzing build (clang, every library compiled with -fsanitize=fuzzer-no-link): the
# libFuzzer programs fuzz_<name>.
function(quarvel_fuzz_targets)
  foreach(_name IN LISTS QUARVEL_FUZZ_NAMES)
    add_executable(fuzz_${_name} tests/fuzz/${_name}_fuzz.cc)
    target_link_libraries(fuzz_${_name} PRIVATE quarvel_traversal)
    target_link_options(fuzz_${_name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${_name} PROPERTIES BUILD_RPATH "${PYARROW_LIBDIR}")
  endforeach()
endfunction()
