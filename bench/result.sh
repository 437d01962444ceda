# Sourced by the benchmarks. `result OPERATION SIZE OURS BASELINE BASELINE_TIME GOAL`
# appends one tab-separated line "RESULT op size ours baseline baseline_time
# ratio goal" to the file named by BENCH_RESULTS, when bench/run set it; the
# ratio is ours / baseline_time. Run on their own, the benchmarks only print
# their own report.
result() {
  [ -n "${BENCH_RESULTS:-}" ] || return 0
  local ratio
  ratio=$(echo "$3 / $5" | bc -l)
  printf 'RESULT\t%s\t%s\t%.3f\t%s\t%.3f\t%.2f\t%s\n' "$1" "$2" "$3" "$4" "$5" "$ratio" "$6" >> "$BENCH_RESULTS"
}
